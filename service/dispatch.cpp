/*
 * Carries out the control requests. RequestHandler puts messages into a bounded channel, and one
 * control task takes them out and awaits handle_request for each, so queued requests do not
 * overlap. A start first stops the running engine, then parses its payload and builds the inbound
 * list for its mode. Pings and mode changes work on the shared engine runtime under its read lock.
 * Nothing is returned to the sender; a failed engine start in tun mode is written to the service
 * log.
 */
#include "service/dispatch.h"

#include "backend_link/payload.h"
#include "core/context/config.h"
#include "core/engine/engine.h"
#include "core/context/state.h"
#include "core/engine/tasks.h"
#include "core/proxy/ping.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "service/status.h"

namespace zelmio::service {

namespace engine = core::engine;

namespace {

// Once this many requests wait, dispatch_app_msg suspends in send until the control task takes
// one.
constexpr std::size_t kQueueCapacity = 64;
constexpr const char* kLoopback = "127.0.0.1";

// Parses and unwraps the line of a start request; nothing on failure.
std::optional<engine::Outbound> start_outbound(const std::string& payload) {
  auto out = engine::read_outbound(payload);
  if (!out) return std::nullopt;
  // A link that does not unwrap refuses the start here, whereas ping_lines keeps such a link and
  // lets it fail later.
  auto link = backend_link::unwrap_enc_link(out->settings);
  if (!link) return std::nullopt;
  out->settings = std::move(*link);
  return std::move(*out);
}

// A failed query counts as not running, and the result of the stop is dropped, so the start that
// follows goes ahead either way.
void stop_if_running() {
  auto running = engine::engine_is_running();
  if (running && *running) (void)engine::stop_engine();
}

base::Task<void> start_tun(const std::string& payload) {
  // Comes before parsing, so a start request with an unreadable payload still leaves the engine
  // stopped.
  stop_if_running();
  auto out = start_outbound(payload);
  if (!out) co_return;
  auto program = platform::program_path();
  if (!program) co_return;
  // Cut at the platform's separators: on Windows wintun.dll is looked for
  // beside the program, never under a bare relative name.
  auto r = co_await engine::start_engine(
      tun_inbounds(platform::join_path(platform::folder_of(*program), "wintun.dll")), std::move(*out));
  if (!r) append_service_log("create zelmio tun mode faile,err:" + engine::fmt_engine_error(r.error()));
}

// Same order as start_tun, but a failed engine start leaves no log entry.
base::Task<void> start_proxy(const std::string& payload) {
  stop_if_running();
  auto out = start_outbound(payload);
  if (!out) co_return;
  (void)co_await engine::start_engine(proxy_inbounds(), std::move(*out));
}

// Starts one latency test per line; answers an error text that nobody reads.
std::optional<std::string> ping_outbounds(std::vector<engine::Outbound> lines) {
  // The read lock is held to the end of the function, so no writer can swap the context, output or
  // runtime while the tests are being spawned.
  auto guard = engine::engine_runtime().read();
  if (!guard) return "runtime lock err";
  const auto& rt = **guard;
  if (!rt.context) return "ping in runtime ,but runtime not set context ";
  if (!rt.output) return "ping in runtime ,but runtime not set output ";
  if (!rt.runtime) return std::nullopt;
  for (auto& line : lines) {
    // A line whose link does not parse still gets a task, given its tag and the output, rather
    // than being skipped.
    auto settings = core::outbound::outbound_from_link(line.settings);
    if (settings) {
      (void)engine::spawn_on(*rt.runtime,
                             core::proxy::ping_outbound(line.tag, std::move(*settings), rt.context, rt.output));
    } else {
      (void)engine::spawn_on(*rt.runtime, engine::ping_failed_task(line.tag, rt.output));
    }
  }
  return std::nullopt;
}

void ping_lines(const std::string& payload) {
  std::vector<engine::Outbound> lines;
  std::size_t start = 0;
  for (;;) {
    // Splits the payload at each bar, so a line must not contain one itself: "a|b" gives the
    // pieces a and b, and an empty payload gives one empty piece. Pieces that read_outbound
    // refuses are dropped.
    std::size_t bar = payload.find('|', start);
    std::string piece = payload.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (auto out = engine::read_outbound(piece)) {
      // A link that does not unwrap stays as it is; it then fails as a link.
      if (auto link = backend_link::unwrap_enc_link(out->settings)) out->settings = std::move(*link);
      lines.push_back(std::move(*out));
    }
    // Tested after the piece is handled, because the last piece has no bar behind it.
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  (void)ping_outbounds(std::move(lines));
}

void set_proxy_mode(std::uint8_t mode) {
  auto guard = engine::engine_runtime().read();
  if (!guard) return;
  const auto& rt = **guard;
  // The read lock keeps the context in place during the store. Without a context the mode is
  // dropped, not kept for a later one.
  if (rt.context) rt.context->control->store_proxy_mode(mode);
}

// The receiver is taken by value so that the coroutine owns it; a reference would dangle once
// start returns. The loop ends when recv yields no message.
base::Task<void> control_loop(base::Receiver<AppMsg> queue) {
  while (auto msg = co_await queue.recv()) co_await handle_request(std::move(*msg));
}

}  // namespace

// The tun entry has neither address nor port; its path carries the driver's location instead.
std::vector<engine::InboundConfig> tun_inbounds(const std::string& driver_path) {
  return {
      {.tag = "dns", .listen = kLoopback, .path = std::nullopt,
       .port = engine::kLocalDnsPort, .transport = engine::kUdpOnly},
      {.tag = "tun", .listen = std::nullopt, .path = driver_path,
       .port = std::nullopt, .transport = engine::kTcpAndUdp},
  };
}

std::vector<engine::InboundConfig> proxy_inbounds() {
  return {
      {.tag = "dns", .listen = kLoopback, .path = std::nullopt,
       .port = engine::kLocalDnsPort, .transport = engine::kUdpOnly},
      {.tag = "socks", .listen = kLoopback, .path = std::nullopt,
       .port = engine::kSocksPort, .transport = engine::kTcpAndUdp},
      {.tag = "http", .listen = kLoopback, .path = std::nullopt,
       .port = engine::kHttpPort, .transport = engine::kTcpOnly},
  };
}

base::Task<void> handle_request(AppMsg msg) {
  switch (msg.kind) {
    // The start functions take the text by reference; msg lives in this coroutine's frame and so
    // outlasts the awaited call.
    case AppMsg::Kind::StartTun: co_await start_tun(msg.text); break;
    case AppMsg::Kind::StartProxy: co_await start_proxy(msg.text); break;
    case AppMsg::Kind::PingLines: ping_lines(msg.text); break;
    case AppMsg::Kind::SetProxyMode: set_proxy_mode(msg.mode); break;
    case AppMsg::Kind::StopEngine: (void)engine::stop_engine(); break;
    // dispatch_app_msg handles this kind before queueing, so this case serves direct callers of
    // handle_request.
    case AppMsg::Kind::StopService: report_service_stopped(); break;
    case AppMsg::Kind::Event: break;  // only the service sends events
  }
}

std::shared_ptr<RequestHandler> RequestHandler::start(const base::Executor& ex) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<RequestHandler> h(new RequestHandler());
  auto [tx, rx] = base::make_channel<AppMsg>(kQueueCapacity);
  h->queue_ = std::move(tx);
  h->task_ = base::spawn(ex, control_loop(std::move(rx)));
  return h;
}

// Without the abort the control task could outlive its handler.
RequestHandler::~RequestHandler() { task_.abort(); }

base::Task<void> RequestHandler::dispatch_app_msg(AppMsg msg) {
  if (msg.kind == AppMsg::Kind::Event) co_return;
  // Bypasses the queue, so a long start ahead of it cannot delay the report.
  if (msg.kind == AppMsg::Kind::StopService) {
    report_service_stopped();
    co_return;
  }
  (void)co_await queue_.send(std::move(msg));
}

void append_service_log(const std::string& message) {
  auto temp = platform::temp_dir();
  if (!temp) return;
  // Never through a link another user planted, and readable by us alone.
  (void)platform::append_private_file(platform::join_path(*temp, "zelmio.log"),
                                      "[" + platform::local_time_text() + "] " + message + "\n");
}

}  // namespace zelmio::service
