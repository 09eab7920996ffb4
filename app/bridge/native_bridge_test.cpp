// The answer rules of the bridge wrappers, against the scriptable native side.

#include <QSignalSpy>
#include <QTest>

#include "app/bridge/fake_bridge.h"

using namespace zelmio::app;

namespace {

// Runs the event loop until `done` holds, bounded.
template <class F>
bool waitFor(F done) {
  // Returns as soon as the condition holds, so the 2000 ms are spent only when an answer fails to
  // come.
  return QTest::qWaitFor(done, 2000);
}

}  // namespace

// Each test scripts its own FakeBridge, calls the typed wrappers and spins the event loop until
// the callbacks have filled local variables. Those callbacks capture locals by reference; if a
// check returns early, the replies still queued are discarded with the bridge, their context
// object, and do not run later.
class NativeBridgeTest : public QObject {
  Q_OBJECT

 private slots:
  // Crosses four methods with four answers, giving 16 rows; a fifth method added here also needs
  // its own call in boolAnswers().
  void boolAnswers_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<bool>("expected");
    for (const char* m : {NativeBridge::kSetup, NativeBridge::kStartTun, NativeBridge::kStartSystem,
                          NativeBridge::kSetProxyPolicy}) {
      QTest::addRow("%s true", m) << QString(m) << QVariant(true) << true;
      QTest::addRow("%s false", m) << QString(m) << QVariant(false) << false;
      QTest::addRow("%s none", m) << QString(m) << QVariant() << false;
      // Guards the type test: a plain toBool() would turn this text into true.
      QTest::addRow("%s text", m) << QString(m) << QVariant(QStringLiteral("true")) << false;
    }
  }

  void boolAnswers() {
    QFETCH(QString, method);
    QFETCH(QVariant, answer);
    QFETCH(bool, expected);
    FakeBridge bridge;
    bridge.answer(method, answer);
    // The outer optional says whether the callback ran, the inner result whether it succeeded.
    std::optional<BridgeResult<bool>> got;
    auto done = [&](BridgeResult<bool> r) { got = r; };
    // Exactly one of these four conditions matches per row, so a single call is made.
    if (method == NativeBridge::kSetup) bridge.bridgeSetup(QStringLiteral("{}"), QStringLiteral("ZW52"), done);
    if (method == NativeBridge::kStartTun) bridge.bridgeStartTun(QStringLiteral("{\"id\":1}"), done);
    if (method == NativeBridge::kStartSystem) bridge.bridgeStartSystem(QStringLiteral("{\"id\":1}"), done);
    if (method == NativeBridge::kSetProxyPolicy) bridge.bridgeSetProxyPolicy(3, done);
    QVERIFY(!got.has_value());  // answers come from the event loop
    QVERIFY(waitFor([&] { return got.has_value(); }));
    // Even the "none" and "text" rows must be successes holding false, not errors.
    QVERIFY(got->has_value());
    QCOMPARE(**got, expected);
  }

  // Checks what each wrapper hands to the native side: a map for setup and start_tun, a bare
  // number for the policy, a list for ping.
  void callArguments() {
    FakeBridge bridge;
    bridge.answer(NativeBridge::kSetup, true);
    bridge.answer(NativeBridge::kStartTun, true);
    bridge.answer(NativeBridge::kSetProxyPolicy, true);
    bridge.answer(NativeBridge::kPing, QVariant());
    int answers = 0;
    bridge.bridgeSetup(QStringLiteral("CONFIG"), QStringLiteral("ENV"), [&](auto) { ++answers; });
    bridge.bridgeStartTun(QStringLiteral("OUT"), [&](auto) { ++answers; });
    bridge.bridgeSetProxyPolicy(3, [&](auto) { ++answers; });
    bridge.bridgePing({QStringLiteral("a"), QStringLiteral("b")}, [&](auto) { ++answers; });
    QVERIFY(waitFor([&] { return answers == 4; }));
    const auto& calls = bridge.calls();
    // Calls are logged in the order they were made, so the indexes 0 to 3 below follow the four
    // calls above.
    QCOMPARE(calls.size(), 4);
    const QVariantMap setup = calls[0].argument.toMap();
    QCOMPARE(setup.value("env").toString(), QStringLiteral("ENV"));
    QCOMPARE(setup.value("config").toString(), QStringLiteral("CONFIG"));
    // Rules out extra keys beside env and config.
    QCOMPARE(setup.size(), 2);
    QCOMPARE(calls[1].argument.toMap().value("outbound").toString(), QStringLiteral("OUT"));
    QCOMPARE(calls[2].argument.toInt(), 3);
    QCOMPARE(calls[3].argument.toStringList(), (QStringList{"a", "b"}));
  }

  // One bool and one void wrapper are enough to cover both adapters; the code is compared on one
  // and the message on the other.
  void errorsReachCallers() {
    FakeBridge bridge;
    bridge.fail(NativeBridge::kSetup, QStringLiteral("E1"), QStringLiteral("boom"));
    bridge.fail(NativeBridge::kStop, QStringLiteral("E2"), QStringLiteral("bang"));
    std::optional<BridgeResult<bool>> setup;
    std::optional<BridgeResult<void>> stop;
    bridge.bridgeSetup({}, {}, [&](auto r) { setup = r; });
    bridge.bridgeStop([&](auto r) { stop = r; });
    QVERIFY(waitFor([&] { return setup && stop; }));
    QVERIFY(!setup->has_value());
    QCOMPARE(setup->error().code, QStringLiteral("E1"));
    QVERIFY(!stop->has_value());
    QCOMPARE(stop->error().message, QStringLiteral("bang"));
  }

  // An empty "did" stands for no text, and "!" in "echeck" means that an error is expected. The
  // same answer reads differently by method: 42 is dropped by the first two queries but becomes
  // "0" in the third.
  void deviceQueries_data() {
    QTest::addColumn<int>("mode");  // 0 answers "x-1", 1 no answer, 2 error, 3 a number
    QTest::addColumn<QString>("did");
    QTest::addColumn<QString>("echeck");
    QTest::addRow("answered") << 0 << "x-1" << "x-1";
    QTest::addRow("no answer") << 1 << "" << "0";
    QTest::addRow("error") << 2 << "" << "!";
    QTest::addRow("wrong type") << 3 << "" << "0";
  }

  void deviceQueries() {
    QFETCH(int, mode);
    QFETCH(QString, did);
    QFETCH(QString, echeck);
    FakeBridge bridge;
    // All three methods get the same script, so any difference in the results comes from the
    // wrappers.
    for (const char* m : {NativeBridge::kDid, NativeBridge::kExtra, NativeBridge::kEcheck}) {
      if (mode == 0) bridge.answer(m, QStringLiteral("x-1"));
      if (mode == 1) bridge.answer(m, QVariant());
      if (mode == 2) bridge.fail(m, QStringLiteral("E"), QStringLiteral("no"));
      if (mode == 3) bridge.answer(m, 42);
    }
    // Two optionals are needed: the outer one is set when the callback runs, while the inner one
    // may rightly be empty.
    std::optional<std::optional<QString>> gotDid, gotExtra;
    std::optional<BridgeResult<QString>> gotEcheck;
    bridge.readDeviceId([&](auto r) { gotDid = r; });
    bridge.bridgeNetworkInterface([&](auto r) { gotExtra = r; });
    bridge.bridgeEnvCheck([&](auto r) { gotEcheck = r; });
    QVERIFY(waitFor([&] { return gotDid && gotExtra && gotEcheck; }));
    // A missing text becomes an empty string here, which matches the "" in the table.
    QCOMPARE(gotDid->value_or(QString()), did);
    QCOMPARE(gotExtra->value_or(QString()), did);
    if (echeck == "!") {
      QVERIFY(!gotEcheck->has_value());
    } else {
      QCOMPARE(gotEcheck->value(), echeck);
    }
  }

  void aliveCheckSendsNothing() {
    FakeBridge bridge;
    std::optional<BridgeResult<void>> got;
    bridge.bridgeAliveCheck([&](auto r) { got = r; });
    // Checked without running the event loop, so this also proves that the callback ran inside the
    // call.
    QVERIFY(got.has_value());
    QVERIFY(!got->has_value());
    QCOMPARE(got->error().code, QStringLiteral("not support"));
    QCOMPARE(got->error().message, QStringLiteral("aliveCheck not support platform"));
    QVERIFY(bridge.calls().isEmpty());
  }

  // The text holds several pieces separated by bars, yet must arrive as one signal, unsplit. The
  // signal is emitted directly, so no waiting is needed.
  void eventsPassThrough() {
    FakeBridge bridge;
    QSignalSpy texts(&bridge, &NativeBridge::textEvent);
    bridge.sendEvent(QStringLiteral("Started|Flow id:1,rx:2,tx:3|"));
    QCOMPARE(texts.size(), 1);
    QCOMPARE(texts[0][0].toString(), QStringLiteral("Started|Flow id:1,rx:2,tx:3|"));
  }
};

// Supplies the core application whose event loop delivers the queued replies, without needing a
// display.
QTEST_GUILESS_MAIN(NativeBridgeTest)
#include "native_bridge_test.moc"
