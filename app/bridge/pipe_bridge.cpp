// The runtime's headers come before Qt's, whose `emit` keyword is a macro.
#include "base/runtime.h"
#include "platform/adapters.h"
#include "platform/pipe.h"
#include "platform/service_control.h"
#include "service/frame_io.h"

#include "app/bridge/pipe_bridge.h"

#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QVariantMap>

namespace zelmio::app {
namespace {

namespace asio = boost::asio;
using service::AppMsg;
using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultPipePath = "/run/zelmio/zelmio_service_pipe";
constexpr auto kPipeRetryStep = std::chrono::milliseconds(50);
constexpr auto kStopPollStep = std::chrono::milliseconds(20);

BridgeAnswer failure(const char* code, const QString& message) {
  return std::unexpected(BridgeError{QString::fromLatin1(code), message});
}

QString qtext(const std::string& s) { return QString::fromStdString(s); }

// What a broken pipe means, in words the log and the user can read.
QString describeBreak(const base::IoError& e) {
  if (e.kind() == base::IoErrorKind::UnexpectedEof) return QStringLiteral("the service closed its control pipe");
  if (e.kind() == base::IoErrorKind::InvalidData) {
    return QStringLiteral("the service sent a malformed message on its control pipe (") + qtext(e.display()) +
           QStringLiteral(")");
  }
  return QStringLiteral("the control pipe to the service broke: ") + qtext(e.display());
}

// The device id for the backend: derived from the machine id, so that the
// machine's own id never leaves it.
std::optional<QString> deviceId() {
  const std::string id = platform::machine_id();
  if (id.empty()) return std::nullopt;
  QByteArray digest = QCryptographicHash::hash(QByteArray("zelmio-device:") + QByteArray::fromStdString(id),
                                               QCryptographicHash::Sha256);
  return QString::fromLatin1(digest.toHex().left(32));
}

// The adapter the default route leaves through, by the address the system
// would send from.
std::optional<QString> defaultRouteAdapter() {
  auto adapters = platform::list_adapters();
  if (!adapters) return std::nullopt;
  auto probe = platform::probe_local_address(asio::ip::make_address_v4("10.254.254.254"), 1);
  if (!probe) return std::nullopt;
  for (const auto& a : *adapters) {
    for (const auto& addr : a.unicast) {
      if (addr == *probe && a.type != platform::AdapterType::SoftwareLoopback) return qtext(a.name);
    }
  }
  return std::nullopt;
}

}  // namespace

PipeBridgeOptions PipeBridgeOptions::fromSettings(const QString& program, const QString& serviceSettings,
                                                  const QString& serviceOutput) {
  PipeBridgeOptions o;
  o.serviceProgram = program.isEmpty()
                         ? QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("zelmio_service"))
                         : program;
  o.serviceSettings = serviceSettings;
  o.serviceOutput = serviceOutput;
  o.pipePath = QString::fromLatin1(kDefaultPipePath);
  QFile f(serviceSettings);
  if (!serviceSettings.isEmpty() && f.open(QIODevice::ReadOnly)) {
    const QJsonValue p = QJsonDocument::fromJson(f.read(1 << 20)).object().value(QLatin1String("pipe_path"));
    if (p.isString() && !p.toString().isEmpty()) o.pipePath = p.toString();
  }
  return o;
}

// Everything below runs on the pipe thread, except where it says otherwise.
struct PipeBridge::Worker {
  struct Session {
    explicit Session(platform::PipeStream s) : stream(std::move(s)) {}
    platform::PipeStream stream;
    bool quiet = false;  // ended on purpose: nothing to report
    bool ended = false;
  };
  using Op = std::function<base::Task<void>()>;

  Worker(PipeBridge* o, PipeBridgeOptions opt) : owner(o), options(std::move(opt)) {
    thread = std::thread([this] { io.run(); });
  }
  ~Worker() {
    io.stop();
    thread.join();
    current.reset();
  }

  // From the bridge's thread: queue one operation behind the others.
  void enqueue(Op op) {
    asio::post(io, [this, op = std::move(op)]() mutable {
      queue.push_back(std::move(op));
      if (draining) return;
      draining = true;
      asio::co_spawn(io, drain(), [](std::exception_ptr) {});
    });
  }

  base::Task<void> drain() {
    while (!queue.empty()) {
      Op op = std::move(queue.front());
      queue.pop_front();
      co_await op();
    }
    draining = false;
  }

  // Runs f on the bridge's thread; dropped when the bridge is gone.
  void toBridge(std::function<void()> f) { QMetaObject::invokeMethod(owner, std::move(f), Qt::QueuedConnection); }
  void reportError(const QString& text) {
    PipeBridge* o = owner;
    toBridge([o, text] { emit o->eventError(text); });
  }
  void reportEvent(const QString& text) {
    PipeBridge* o = owner;
    toBridge([o, text] { emit o->textEvent(text); });
  }

  base::Task<void> readEvents(std::shared_ptr<Session> s) {
    for (;;) {
      auto msg = co_await service::read_frame(s->stream);
      if (!msg) {
        s->ended = true;
        if (!s->quiet && current == s) {
          current.reset();
          boost::system::error_code ignored;
          s->stream.close(ignored);
          brokenSession(describeBreak(msg.error()));
        }
        co_return;
      }
      if (msg->kind != AppMsg::Kind::Event) continue;
      noteEngineState(msg->text);
      reportEvent(qtext(msg->text));
    }
  }

  void noteEngineState(std::string_view text) {
    while (!text.empty()) {
      auto bar = text.find('|');
      std::string_view piece = text.substr(0, bar);
      if (piece.starts_with("Started")) engineRunning = true;
      if (piece.starts_with("Terminal")) engineRunning = false;
      if (bar == std::string_view::npos) break;
      text.remove_prefix(bar + 1);
    }
  }

  // The application learns that the pipe is gone, and an engine it believed
  // running is shown stopped.
  void brokenSession(const QString& why) {
    reportError(why);
    if (engineRunning) {
      engineRunning = false;
      reportEvent(QStringLiteral("Terminal|"));
    }
  }

  // Opens the pipe, once or until `limit` passed; gives up early when the
  // service being waited for has ended.
  base::Task<base::VoidResult> connect(std::chrono::milliseconds limit, bool watchService = false) {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + limit;
    const std::string path = options.pipePath.toStdString();
    for (;;) {
      auto s = co_await platform::connect_pipe(ex, path);
      if (s) {
        // The peer must be the service of our own user (or the system's).
        if (!platform::peer_allowed(*s)) {
          co_return base::fail(base::IoErrorKind::PermissionDenied,
                               "the control pipe " + path + " belongs to another user");
        }
        auto session = std::make_shared<Session>(std::move(*s));
        current = session;
        asio::co_spawn(io, readEvents(session), [](std::exception_ptr) {});
        co_return base::VoidResult{};
      }
      if (Clock::now() >= deadline) {
        co_return base::fail(s.error().kind(), "the control pipe " + path + " does not open: " + s.error().display());
      }
      if (watchService && !service.running()) {
        co_return base::fail(base::IoErrorKind::UnexpectedEof, "the service ended at start-up");
      }
      co_await base::sleep_for(kPipeRetryStep);
    }
  }

  base::Task<base::VoidResult> send(const AppMsg& msg) {
    auto s = current;
    if (!s) co_return base::fail(base::IoErrorKind::NotConnected, "no connection to the service");
    auto w = co_await service::write_frame(s->stream, msg);
    if (!w && current == s) {
      current.reset();
      boost::system::error_code ignored;
      s->stream.close(ignored);
      brokenSession(describeBreak(w.error()));
    }
    co_return w;
  }

  // Tells a running service to end and waits (bounded) until it has.
  base::Task<base::VoidResult> stopRunningService() {
    if (!current) {
      auto c = co_await connect(std::chrono::milliseconds(0));
      if (!c && c.error().kind() == base::IoErrorKind::PermissionDenied) co_return c;
    }
    const auto deadline = Clock::now() + options.stopLimit;
    if (auto s = current) {
      current.reset();
      s->quiet = true;
      const AppMsg stop = AppMsg::stop_service();
      (void)co_await service::write_frame(s->stream, stop);
      while (!s->ended && Clock::now() < deadline) co_await base::sleep_for(kStopPollStep);
      boost::system::error_code ignored;
      s->stream.close(ignored);
    }
    // Ours, if it still runs, no longer listens: it cannot be told.
    while (service.running() && Clock::now() < deadline) co_await base::sleep_for(kStopPollStep);
    if (service.running()) service.kill();
    // Its engine ended with it, and the session was ended quietly: without
    // this the application would go on showing a dead engine as connected.
    if (engineRunning) {
      engineRunning = false;
      reportEvent(QStringLiteral("Terminal|"));
    }
    co_return base::VoidResult{};
  }

  base::Task<base::VoidResult> launch() {
    if (!setupArgs) co_return base::fail(base::IoErrorKind::NotConnected, "the service has not been set up");
    platform::ServiceLaunch l;
    l.program = options.serviceProgram.toStdString();
    l.arguments = {setupArgs->first, setupArgs->second};
    if (!options.serviceSettings.isEmpty()) l.environment.emplace_back("ZELMIO_SETTINGS", options.serviceSettings.toStdString());
    l.output_file = options.serviceOutput.toStdString();
    l.ready_limit = options.readyLimit;
    // A short blocking wait on this thread; no session runs meanwhile.
    auto p = platform::start_service(l);
    if (!p) co_return std::unexpected(p.error());
    service = *p;
    engineRunning = false;
    auto c = co_await connect(options.pipeLimit, true);
    if (!c) {
      service.kill();
      co_return c;
    }
    co_return base::VoidResult{};
  }

  // A connection to the service, made anew when the old one broke; with
  // `restart`, a service that no longer answers is started again.
  base::Task<base::VoidResult> ensureSession(bool restart) {
    if (current) co_return base::VoidResult{};
    auto c = co_await connect(std::chrono::milliseconds(0));
    if (c || c.error().kind() == base::IoErrorKind::PermissionDenied || !restart || !setupArgs) co_return c;
    if (service.running()) service.kill();
    co_return co_await launch();
  }

  // False when the service did not come up: the application then shows its
  // own notice and may try again; the reason goes to the event channel.
  base::Task<BridgeAnswer> setup(std::string env, std::string config) {
    setupArgs.emplace(std::move(env), std::move(config));
    auto done = co_await stopRunningService();
    if (done) done = co_await launch();
    if (!done) {
      reportError(QStringLiteral("the service could not be set up: ") + qtext(done.error().display()));
      co_return QVariant(false);
    }
    co_return QVariant(true);
  }

  // A request that needs the service: false when it could not be handed over.
  base::Task<BridgeAnswer> request(AppMsg msg, bool restart) {
    auto ready = co_await ensureSession(restart);
    if (!ready) {
      reportError(QStringLiteral("no connection to the service: ") + qtext(ready.error().display()));
      co_return QVariant(false);
    }
    auto sent = co_await send(msg);
    if (!sent && restart) {
      // The service went away before its pipe said so: once more, anew.
      auto again = co_await ensureSession(true);
      if (again) sent = co_await send(msg);
    }
    co_return QVariant(sent.has_value());
  }

  base::Task<BridgeAnswer> stopEngine() {
    // Nothing to stop without a service; the answer carries nothing either way.
    auto ready = co_await ensureSession(false);
    if (ready) {
      engineRunning = false;
      const AppMsg stop = AppMsg::stop_engine();
      (void)co_await send(stop);
    }
    co_return QVariant();
  }

  PipeBridge* owner;
  PipeBridgeOptions options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  std::shared_ptr<Session> current;
  bool engineRunning = false;
  std::optional<std::pair<std::string, std::string>> setupArgs;  // env, config
  platform::ServiceProcess service;
  std::deque<Op> queue;
  bool draining = false;
};

PipeBridge::PipeBridge(PipeBridgeOptions options, QObject* parent)
    : NativeBridge(parent), options_(std::move(options)), worker_(std::make_unique<Worker>(this, options_)) {}

PipeBridge::~PipeBridge() = default;

void PipeBridge::answerLater(BridgeReply reply, BridgeAnswer answer) {
  QMetaObject::invokeMethod(
      this, [reply = std::move(reply), answer = std::move(answer)] { reply(answer); }, Qt::QueuedConnection);
}

void PipeBridge::invokeMethod(const QString& method, const QVariant& argument, BridgeReply reply) {
  // Calls that need no service are answered from the platform here.
  if (method == QLatin1String(kDid)) {
    auto id = deviceId();
    return answerLater(std::move(reply), id ? QVariant(*id) : QVariant());
  }
  if (method == QLatin1String(kExtra)) {
    auto name = defaultRouteAdapter();
    return answerLater(std::move(reply), name ? QVariant(*name) : QVariant());
  }
  if (method == QLatin1String(kEcheck)) {
    // Whether this machine can run the service at all.
    const bool ok = QFileInfo(options_.serviceProgram).isExecutable();
    return answerLater(std::move(reply), QVariant(ok ? QStringLiteral("1") : QStringLiteral("0")));
  }

  using Job = std::function<base::Task<BridgeAnswer>(Worker&)>;
  Job job;
  if (method == QLatin1String(kSetup)) {
    const QVariantMap m = argument.toMap();
    std::string env = m.value(QStringLiteral("env")).toString().toStdString();
    std::string config = m.value(QStringLiteral("config")).toString().toStdString();
    if (env.empty() || config.empty()) {
      return answerLater(std::move(reply), failure("invalid_argument", QStringLiteral("setup needs env and config")));
    }
    job = [env, config](Worker& w) { return w.setup(env, config); };
  } else if (method == QLatin1String(kStartTun) || method == QLatin1String(kStartSystem)) {
    std::string outbound = argument.toMap().value(QStringLiteral("outbound")).toString().toStdString();
    AppMsg msg = method == QLatin1String(kStartTun) ? AppMsg::start_tun(outbound) : AppMsg::start_proxy(outbound);
    job = [msg](Worker& w) { return w.request(msg, true); };
  } else if (method == QLatin1String(kStop)) {
    job = [](Worker& w) { return w.stopEngine(); };
  } else if (method == QLatin1String(kSetProxyPolicy)) {
    bool ok = false;
    const int code = argument.toInt(&ok);
    if (!ok || code < 0 || code > 255) {
      return answerLater(std::move(reply), failure("invalid_argument", QStringLiteral("proxy mode out of range")));
    }
    AppMsg msg = AppMsg::set_proxy_mode(static_cast<std::uint8_t>(code));
    job = [msg](Worker& w) { return w.request(msg, false); };
  } else if (method == QLatin1String(kPing)) {
    AppMsg msg = AppMsg::ping_lines(argument.toStringList().join(QLatin1Char('|')).toStdString());
    job = [msg](Worker& w) { return w.request(msg, false); };
  } else {
    return answerLater(std::move(reply), failure("unimplemented", QStringLiteral("no such method: ") + method));
  }

  Worker* w = worker_.get();
  PipeBridge* self = this;
  w->enqueue([w, self, job = std::move(job), reply = std::move(reply)]() -> base::Task<void> {
    BridgeAnswer answer = co_await job(*w);
    self->answerLater(reply, std::move(answer));
  });
}

}  // namespace zelmio::app
