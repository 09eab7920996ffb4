// The pipe-backed bridge against a stand-in service (tests/fixtures/
// fake_service.py) that is started, spoken to and broken the way the real one
// can be: start arguments, frames of every call, restarts, a crash, services
// that never come up or send garbage, and a pipe held by another user.

#include <csignal>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include "app/bridge/pipe_bridge.h"
#include "app/core/state/connection_controller.h"

using namespace zelmio::app;
using namespace std::chrono_literals;

namespace {

const QString kFakeService = QStringLiteral(ZELMIO_FIXTURES_DIR "/fake_service.py");

// Frame kinds as the fixture logs them.
constexpr int kStartTun = 0, kStartProxy = 1, kPingLines = 2, kSetProxyMode = 3, kStopEngine = 4, kStopService = 5;

// Holds the result of one bridge call. The value stays empty until the callback has run, so a test
// can tell "not answered yet" from an answer that is an error or false.
template <class T>
struct Outcome {
  std::optional<BridgeResult<T>> value;
  // The callback keeps a pointer to this object, so an Outcome must stay in place, neither moved
  // nor destroyed, until its call has answered.
  auto sink() {
    return [this](BridgeResult<T> r) { value = std::move(r); };
  }
};

}  // namespace

// The tests share a temporary folder in which each options() call opens a new numbered subfolder.
// The helpers that read the log follow base_, which is always the latest of these, so a test that
// compares two bridges' services must give both the same options object.
class PipeBridgeTest : public QObject {
  Q_OBJECT

 private:
  // Lives as long as the test object, so the folders of earlier rounds stay on disk until the run
  // ends.
  QTemporaryDir dir_;
  int round_ = 0;
  QString base_;

  QString logPath() const { return base_ + QStringLiteral("/fake.log"); }
  // The pipe sits in a subfolder of its own that options() does not create. The test with another
  // user's listener creates it by hand.
  QString pipePath() const { return base_ + QStringLiteral("/pipe/zelmio_service_pipe"); }

  // A fresh folder and a settings file for the stand-in.
  PipeBridgeOptions options(const QString& mode, const QString& program = kFakeService) {
    // The increment comes first, so the folders are named 1, 2, 3 and so on, and no test meets the
    // log or pipe of a previous one.
    base_ = dir_.filePath(QString::number(++round_));
    QDir().mkpath(base_);
    QJsonObject s{{"pipe_path", pipePath()}, {"fake_mode", mode}, {"fake_log", logPath()}, {"fake_lifetime", 30}};
    QFile f(base_ + QStringLiteral("/service.json"));
    if (f.open(QIODevice::WriteOnly)) f.write(QJsonDocument(s).toJson());
    // Closing flushes the JSON to disk before the path is handed on. fileName() stays valid on a
    // closed file.
    f.close();
    PipeBridgeOptions o = PipeBridgeOptions::fromSettings(program, f.fileName(), base_ + QStringLiteral("/out.log"));
    // Short limits keep the failure tests quick: even all three used up in a row make 4.5 seconds,
    // below the 8 seconds those tests allow.
    o.readyLimit = 1500ms;
    o.pipeLimit = 1500ms;
    o.stopLimit = 1500ms;
    return o;
  }

  QList<QJsonObject> log() const {
    QList<QJsonObject> out;
    QFile f(logPath());
    // No log file means that no service has written anything, which reads as an empty list. Tests
    // use this to show that nothing was started.
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
      // The newline that ends the last entry leaves an empty piece after the split. A line that
      // does not parse becomes an object without keys, which pids() and frames() pass over.
      if (!line.isEmpty()) out << QJsonDocument::fromJson(line).object();
    }
    return out;
  }
  // Process ids in the order in which they were logged. Tests take the length of this list as the
  // number of service starts, and the first entry as the oldest service.
  QList<int> pids() const {
    QList<int> out;
    for (const auto& e : log()) {
      if (e.contains(QLatin1String("pid"))) out << e.value(QLatin1String("pid")).toInt();
    }
    return out;
  }
  QList<QJsonObject> frames() const {
    QList<QJsonObject> out;
    for (const auto& e : log()) {
      if (e.contains(QLatin1String("frame"))) out << e;
    }
    return out;
  }
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process still
  // counts until it has been reaped, so tests poll for its end with QTRY_VERIFY.
  static bool alive(int pid) { return ::kill(pid, 0) == 0; }

  // Takes the environment first and the configuration second, the reverse of bridgeSetup. The
  // result is true only for an answer in time that is no error and holds true; a timeout, an error
  // and a plain false all give false.
  bool setup(PipeBridge& b, const QString& env = QStringLiteral("ENV"), const QString& config = QStringLiteral("{}")) {
    Outcome<bool> r;
    b.bridgeSetup(config, env, r.sink());
    // Waiting this way keeps the event loop running, which a blocking sleep would not do, so the
    // bridge can work and answer meanwhile.
    if (!QTest::qWaitFor([&] { return r.value.has_value(); }, 10000)) return false;
    // The first star opens the optional, the second the bridge result inside it.
    return r.value->has_value() && **r.value;
  }
  // Unlike setup(), this keeps a refusal apart from a failed call: false is the bridge's own
  // answer, while nullopt means a timeout or an error result.
  static std::optional<bool> startSystem(PipeBridge& b, const QString& outbound) {
    Outcome<bool> r;
    b.bridgeStartSystem(outbound, r.sink());
    if (!QTest::qWaitFor([&] { return r.value.has_value(); }, 10000) || !r.value->has_value()) return std::nullopt;
    return **r.value;
  }

 private slots:
  void cleanup() {
    // No stand-in outlives its test.
    for (int pid : pids()) ::kill(pid, SIGKILL);
  }

  void setupStartsTheServiceWithItsArgumentsOnStandardInput() {
    PipeBridge b(options(QStringLiteral("normal")));
    QVERIFY(setup(b, QStringLiteral("c2VjcmV0|env"), QStringLiteral("{\"log\":{}}")));
    const auto entries = log();
    QVERIFY(!entries.isEmpty());
    QCOMPARE(entries.first().value(QLatin1String("args")).toArray(),
             (QJsonArray{QStringLiteral("c2VjcmV0|env"), QStringLiteral("{\"log\":{}}")}));
    // Never on the command line, where other users could read it.
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pids().first()));
    // The kernel separates the arguments in this file with zero bytes, so it is searched as raw
    // bytes rather than as text.
    QVERIFY(cmdline.open(QIODevice::ReadOnly));
    QVERIFY(!cmdline.readAll().contains("c2VjcmV0"));
    // The service is nobody's child: it outlives the application.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pids().first()));
    QVERIFY(stat.open(QIODevice::ReadOnly));
    // The fields run process id, name in parentheses, state, parent id, so the parent is at index
    // 3. This holds as long as the program's name has no space in it.
    const QList<QByteArray> fields = stat.readAll().split(' ');
    QVERIFY(fields.size() > 5);
    QVERIFY(fields[3].toInt() != ::getpid());
  }

  void callsBecomeFramesAndEventsComeBack() {
    PipeBridge b(options(QStringLiteral("normal")));
    QSignalSpy events(&b, &NativeBridge::textEvent);
    QVERIFY(setup(b));
    QCOMPARE(startSystem(b, QStringLiteral("{\"id\":1}")), std::optional<bool>(true));
    QTRY_COMPARE(events.size(), 1);
    QCOMPARE(events.at(0).at(0).toString(), QStringLiteral("Started|"));

    // The next four calls go out without waiting in between, so that the order of frames checked
    // below is the bridge's own doing.
    Outcome<bool> policy;
    b.bridgeSetProxyPolicy(3, policy.sink());
    Outcome<void> ping, stop;
    b.bridgePing({QStringLiteral("{\"a\":1}"), QStringLiteral("{\"b\":2}")}, ping.sink());
    b.bridgeStop(stop.sink());
    Outcome<bool> tun;
    b.bridgeStartTun(QStringLiteral("{\"id\":2}"), tun.sink());
    // Only the last call is waited for. The three checks after the policy, ping and stop calls do
    // not retry, so they also require that earlier calls have answered by then.
    QTRY_VERIFY(tun.value.has_value());
    QVERIFY(policy.value && policy.value->has_value() && **policy.value);
    QVERIFY(ping.value && ping.value->has_value());
    QVERIFY(stop.value && stop.value->has_value());
    QVERIFY(tun.value->has_value() && **tun.value);

    // In the order of the calls, each as its message.
    QTRY_COMPARE(frames().size(), 5);
    const auto f = frames();
    QCOMPARE(f[0].value(QLatin1String("frame")).toInt(), kStartProxy);
    QCOMPARE(f[0].value(QLatin1String("text")).toString(), QStringLiteral("{\"id\":1}"));
    QCOMPARE(f[1].value(QLatin1String("frame")).toInt(), kSetProxyMode);
    QCOMPARE(f[1].value(QLatin1String("mode")).toInt(), 3);
    QCOMPARE(f[2].value(QLatin1String("frame")).toInt(), kPingLines);
    // The two ping lines travel in one frame, joined by a bar.
    QCOMPARE(f[2].value(QLatin1String("text")).toString(), QStringLiteral("{\"a\":1}|{\"b\":2}"));
    QCOMPARE(f[3].value(QLatin1String("frame")).toInt(), kStopEngine);
    QCOMPARE(f[4].value(QLatin1String("frame")).toInt(), kStartTun);
  }

  void badArgumentsAreRefusedWithoutAFrame_data() {
    QTest::addColumn<int>("code");
    // Both values lie just outside what one byte can hold, 0 to 255.
    QTest::newRow("negative") << -1;
    QTest::newRow("above a byte") << 256;
  }
  void badArgumentsAreRefusedWithoutAFrame() {
    QFETCH(int, code);
    PipeBridge b(options(QStringLiteral("normal")));
    QVERIFY(setup(b));
    Outcome<bool> r;
    b.bridgeSetProxyPolicy(code, r.sink());
    QTRY_VERIFY(r.value.has_value());
    QVERIFY(!r.value->has_value());
    QCOMPARE(r.value->error().code, QStringLiteral("invalid_argument"));
    // The absence of a frame cannot be polled for, so the test gives a stray one 100 ms to reach
    // the log before counting.
    QTest::qWait(100);
    QCOMPARE(frames().size(), 0);
  }

  void setupAgainRestartsTheService() {
    PipeBridge b(options(QStringLiteral("normal")));
    QVERIFY(setup(b, QStringLiteral("first")));
    QVERIFY(setup(b, QStringLiteral("second")));
    const auto p = pids();
    QCOMPARE(p.size(), 2);
    // The first one was told to end, and did, before the second started.
    QCOMPARE(frames().size(), 1);
    QCOMPARE(frames().first().value(QLatin1String("frame")).toInt(), kStopService);
    QTRY_VERIFY(!alive(p[0]));
    QVERIFY(alive(p[1]));
    // Has to come before the start below, whose frame would become the last entry.
    QCOMPARE(log().last().value(QLatin1String("client")).toInt(), 1);
    QCOMPARE(startSystem(b, QStringLiteral("{}")), std::optional<bool>(true));
  }

  // A second set-up in one run replaces a service whose engine runs: the
  // application hears of the engine's end once and shows Idle, never a dead
  // engine as connected; a set-up with no engine up reports nothing.
  void setupOverARunningEngineShowsIdle() {
    PipeBridge b(options(QStringLiteral("normal")));
    ConnectionController controller(
        b, [](const QString&, int) {}, [](std::int64_t, std::int64_t) { return std::optional<std::int64_t>(); });
    // Done before the first set-up, so that the controller follows the events of the very first
    // engine start.
    controller.resumeBridgeEvents();
    QSignalSpy events(&b, &NativeBridge::textEvent);
    // Counts by text instead of position, because Started events sit in the same list.
    auto terminals = [&] {
      int n = 0;
      for (const auto& e : events) n += e.at(0).toString() == QLatin1String("Terminal|");
      return n;
    };
    QVERIFY(setup(b, QStringLiteral("first")));
    QCOMPARE(startSystem(b, QStringLiteral("{}")), std::optional<bool>(true));
    QTRY_COMPARE(controller.status(), ZelmioStatus::Connected);

    QVERIFY(setup(b, QStringLiteral("second")));
    QTRY_COMPARE(terminals(), 1);
    // Checked without a retry: by the time the Terminal event has been counted, the controller
    // must already have acted on it.
    QCOMPARE(controller.status(), ZelmioStatus::Idle);
    QVERIFY(!controller.tickerRunning());
    // The second service never had an engine started, so replacing it must leave the count at 1.
    // The 200 ms wait gives a wrong extra event time to arrive.
    QVERIFY(setup(b, QStringLiteral("third")));
    QTest::qWait(200);
    QCOMPARE(terminals(), 1);
    QCOMPARE(pids().size(), 3);
  }

  void aServiceLeftByAnEarlierApplicationIsRestarted() {
    PipeBridgeOptions o = options(QStringLiteral("normal"));
    int firstPid = 0;
    {
      PipeBridge earlier(o);
      QVERIFY(setup(earlier, QStringLiteral("earlier")));
      firstPid = pids().first();
    }
    // The application went away; its service did not.
    QVERIFY(alive(firstPid));
    // The same options mean the same pipe path and log, so this bridge finds the earlier service
    // and both process ids end up in one list.
    PipeBridge next(o);
    QVERIFY(setup(next, QStringLiteral("next")));
    QTRY_VERIFY(!alive(firstPid));
    QCOMPARE(pids().size(), 2);
  }

  void serviceThatFailsToComeUpIsAClearError_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("message");
    QTest::newRow("never ready") << "never_ready" << kFakeService << "did not report running in time";
    QTest::newRow("stops at start") << "stop_at_start" << kFakeService << "at start-up";
    // The program does not exist, so the mode has no effect here and the list of process ids stays
    // empty.
    QTest::newRow("no program") << "normal" << "/nonexistent/zelmio_service" << "service program not found";
  }
  void serviceThatFailsToComeUpIsAClearError() {
    QFETCH(QString, mode);
    QFETCH(QString, program);
    QFETCH(QString, message);
    PipeBridge b(options(mode, program));
    QSignalSpy errors(&b, &NativeBridge::eventError);
    Outcome<bool> r;
    QElapsedTimer t;
    t.start();
    b.bridgeSetup(QStringLiteral("{}"), QStringLiteral("ENV"), r.sink());
    // The limit is raised above the default of 5 seconds, so that a slow answer is reported by the
    // elapsed time check below and not as a missing one.
    QTRY_VERIFY_WITH_TIMEOUT(r.value.has_value(), 10000);
    // False, as the application expects of a service that did not come up,
    // with the reason on the event channel.
    QVERIFY(r.value->has_value() && !**r.value);
    QTRY_COMPARE(errors.size(), 1);
    QVERIFY2(errors.at(0).at(0).toString().contains(message), qPrintable(errors.at(0).at(0).toString()));
    QVERIFY(t.elapsed() < 8000);
    // Nothing is left running behind the error.
    for (int pid : pids()) QTRY_VERIFY(!alive(pid));
  }

  void garbageFromTheServiceShowsIdleAndTheNextStartReconnects() {
    PipeBridge b(options(QStringLiteral("garbage")));
    QSignalSpy events(&b, &NativeBridge::textEvent);
    QSignalSpy errors(&b, &NativeBridge::eventError);
    QVERIFY(setup(b));
    QCOMPARE(startSystem(b, QStringLiteral("{}")), std::optional<bool>(true));
    QTRY_COMPARE(events.size(), 2);
    QCOMPARE(events.at(0).at(0).toString(), QStringLiteral("Started|"));
    QCOMPARE(events.at(1).at(0).toString(), QStringLiteral("Terminal|"));
    // No retry here: the error must have been reported no later than the Terminal event.
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.at(0).at(0).toString().contains(QStringLiteral("malformed message")),
             qPrintable(errors.at(0).at(0).toString()));
    // The same service is reached again on a new connection.
    QCOMPARE(startSystem(b, QStringLiteral("{}")), std::optional<bool>(true));
    // Still one process id, so the second start reconnected to the running service and did not
    // launch another.
    QCOMPARE(pids().size(), 1);
    // A last entry without a frame reads as 0, which differs from kStartProxy, so only a logged
    // proxy start can satisfy this.
    QTRY_COMPARE(log().last().value(QLatin1String("frame")).toInt(), kStartProxy);
  }

  void aCrashedServiceShowsIdleAndTheNextStartBringsItBack() {
    PipeBridge b(options(QStringLiteral("normal")));
    QSignalSpy events(&b, &NativeBridge::textEvent);
    QSignalSpy errors(&b, &NativeBridge::eventError);
    QVERIFY(setup(b, QStringLiteral("ENV-1"), QStringLiteral("{\"c\":1}")));
    QCOMPARE(startSystem(b, QStringLiteral("{}")), std::optional<bool>(true));
    QTRY_COMPARE(events.size(), 1);
    ::kill(pids().first(), SIGKILL);
    QTRY_COMPARE(events.size(), 2);
    QCOMPARE(events.at(1).at(0).toString(), QStringLiteral("Terminal|"));
    QVERIFY(errors.at(0).at(0).toString().contains(QStringLiteral("closed its control pipe")));

    QCOMPARE(startSystem(b, QStringLiteral("{}")), std::optional<bool>(true));
    const auto entries = log();
    QCOMPARE(pids().size(), 2);
    // Started again with the last set-up's arguments.
    int starts = 0;
    for (const auto& e : entries) {
      // Only entries with arguments mark a start; frames and other entries are passed over.
      if (!e.contains(QLatin1String("args"))) continue;
      ++starts;
      QCOMPARE(e.value(QLatin1String("args")).toArray(), (QJsonArray{QStringLiteral("ENV-1"), QStringLiteral("{\"c\":1}")}));
    }
    QCOMPARE(starts, 2);
    QTRY_COMPARE(events.size(), 3);
  }

  void withoutAServiceStartsAreRefusedAndStopIsQuiet() {
    PipeBridge b(options(QStringLiteral("normal")));
    QSignalSpy errors(&b, &NativeBridge::eventError);
    // Expects false and not nullopt: the refusal is a normal answer, and its reason arrives on the
    // event channel.
    QCOMPARE(startSystem(b, QStringLiteral("{}")), std::optional<bool>(false));
    QTRY_COMPARE(errors.size(), 1);
    QVERIFY(errors.at(0).at(0).toString().startsWith(QStringLiteral("no connection to the service")));
    Outcome<void> stop;
    b.bridgeStop(stop.sink());
    QTRY_VERIFY(stop.value.has_value());
    QVERIFY(stop.value->has_value());
    QVERIFY(pids().isEmpty());
  }

  void aPipeHeldByAnotherUserIsRefused() {
    if (::geteuid() != 0) QSKIP("needs root to run a listener as another user");
    PipeBridgeOptions o = options(QStringLiteral("normal"));
    // A folder the other user may write to, and its listener on the pipe path.
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther |
                                           QFile::ExeGroup);
    QDir().mkpath(QFileInfo(pipePath()).path());
    // Qt's permission flags use one hex digit each for owner, user, group and other, so four
    // sevens give everyone read, write and execute. The listener needs write access to create its
    // socket.
    QFile::setPermissions(base_, QFileDevice::Permissions(0x7777));
    QFile::setPermissions(QFileInfo(pipePath()).path(), QFileDevice::Permissions(0x7777));
    QProcess other;
    other.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                 QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                 QStringLiteral("import socket,sys,time\ns=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\n"
                                "s.listen(4)\nprint('up',flush=True)\ntime.sleep(20)"),
                 pipePath()});
    // The script prints only after listen() and flushes at once, so output here means that the
    // socket already accepts connections. If none comes, the script's error text explains the
    // failure.
    QVERIFY2(other.waitForReadyRead(10000), other.readAllStandardError().constData());
    PipeBridge b(o);
    QSignalSpy errors(&b, &NativeBridge::eventError);
    Outcome<bool> r;
    b.bridgeSetup(QStringLiteral("{}"), QStringLiteral("ENV"), r.sink());
    QTRY_VERIFY_WITH_TIMEOUT(r.value.has_value(), 10000);
    QVERIFY(r.value->has_value() && !**r.value);
    QTRY_COMPARE(errors.size(), 1);
    QVERIFY2(errors.at(0).at(0).toString().contains(QStringLiteral("belongs to another user")),
             qPrintable(errors.at(0).at(0).toString()));
    // No service of ours was started over it.
    QVERIFY(pids().isEmpty());
    // cleanup() knows only processes from the service log, so this listener has to be ended and
    // reaped here.
    other.kill();
    other.waitForFinished();
  }

  void platformAnswers() {
    // Each bridge has its own options and folder. Neither is set up, so these answers must come
    // without a running service.
    PipeBridge present(options(QStringLiteral("normal")));
    PipeBridge absent(options(QStringLiteral("normal"), QStringLiteral("/nonexistent/zelmio_service")));
    Outcome<QString> yes, no;
    present.bridgeEnvCheck(yes.sink());
    absent.bridgeEnvCheck(no.sink());
    // The outer optional tells whether the callback has run, the inner one whether there is an id
    // at all.
    std::optional<std::optional<QString>> did1, did2;
    present.readDeviceId([&](std::optional<QString> d) { did1 = d; });
    absent.readDeviceId([&](std::optional<QString> d) { did2 = d; });
    QTRY_VERIFY(yes.value && no.value && did1 && did2);
    QCOMPARE(**yes.value, QStringLiteral("1"));
    QCOMPARE(**no.value, QStringLiteral("0"));
    // Stable, and never the machine's own id.
    QCOMPARE(*did1, *did2);
    QFile machine(QStringLiteral("/etc/machine-id"));
    // Both bridges may agree on having no id, which passes the comparison above. The format is
    // checked only when there is an id and the machine's file can be read.
    if (*did1 && machine.open(QIODevice::ReadOnly)) {
      QCOMPARE(did1->value().size(), 32);
      QVERIFY(!machine.readAll().contains(did1->value().toLatin1()));
    }
  }
};

// Provides a main with an event loop but no display, which the waits above need. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(PipeBridgeTest)
#include "pipe_bridge_test.moc"
