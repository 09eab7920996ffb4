// The connection status as the engine's event texts and the time limits
// drive it, against the scriptable bridge, with the timers scaled down.

#include <QSignalSpy>
#include <QTest>

#include "app/bridge/fake_bridge.h"
#include "app/core/state/connection_controller.h"
#include "app/core/util/app_timing.h"

using namespace zelmio::app;

namespace {

// 3 s limits become 150 ms, the 1 s tick 50 ms.
constexpr double kScale = 0.05;

// A controller wired to a scriptable bridge, with sinks that record what they receive. The bridge
// and the recorders are declared before the controller because it keeps a reference to the one and
// its sinks write to the others. Events are resumed at once, since a new controller starts paused
// and would only queue what a test sends.
struct Harness {
  FakeBridge bridge;
  QList<std::pair<QString, int>> latencies;
  QList<std::pair<std::int64_t, std::int64_t>> traffic;
  std::optional<std::int64_t> remaining = 300;
  ConnectionController c{bridge, [this](const QString& tag, int d) { latencies.append({tag, d}); },
                         [this](std::int64_t f, std::int64_t p) -> std::optional<std::int64_t> {
                           traffic.append({f, p});
                           // Lowers the held amount and never raises it: from 300, a report of 100
                           // and 0 leaves 100, and a later 0 and 0 leaves 0. An empty `remaining`
                           // stays empty and plays the part of a missing profile.
                           if (remaining && f + p < *remaining) remaining = f + p;
                           return remaining;
                         }};
  Harness() { c.resumeBridgeEvents(); }
};

}  // namespace

// Drives the controller through bridge events and its public calls. Each test or data row builds
// its own controller, so no status, rate or timer carries over; the scaled timings are the one
// thing they share.
class ConnectionControllerTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once before the tests. The controller reads the timings when it is built and when a limit
  // or the ticker starts, so the scale has to be set first.
  void initTestCase() { scaleAppTimings(kScale); }

  void wholeNumbers_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qlonglong>("value");
    QTest::newRow("plain") << "125" << true << 125LL;
    QTest::newRow("negative") << "-2" << true << -2LL;
    QTest::newRow("plus and blanks") << " +7 " << true << 7LL;
    QTest::newRow("empty") << "" << false << 0LL;
    QTest::newRow("sign only") << "-" << false << 0LL;
    QTest::newRow("fraction") << "1.5" << false << 0LL;
    QTest::newRow("hex") << "0x10" << false << 0LL;
    QTest::newRow("inner blank") << "1 2" << false << 0LL;
    // All digits, but one less than 2 to the power 64, so it gets through the digit scan and fails
    // in the conversion. The next row is the largest value that still fits.
    QTest::newRow("beyond 64 bits") << "18446744073709551615" << false << 0LL;
    QTest::newRow("largest") << "9223372036854775807" << true << 9223372036854775807LL;
  }
  void wholeNumbers() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(qlonglong, value);
    const auto n = readWholeNumber(text);
    QCOMPARE(n.has_value(), ok);
    // The value column of the refused rows is only a filler and is not compared.
    if (ok) QCOMPARE(*n, value);
  }

  void startedWithinTheLimitStaysConnected() {
    Harness h;
    QSignalSpy changed(&h.c, &ConnectionController::changed);
    h.c.markConnecting();
    QCOMPARE(h.c.status(), ZelmioStatus::Connecting);
    QCOMPARE(changed.size(), 1);
    h.bridge.sendEvent(QStringLiteral("Started|"));
    QCOMPARE(h.c.status(), ZelmioStatus::Connected);
    QCOMPARE(h.c.secondsConnected(), 0);
    QVERIFY(h.c.tickerRunning());
    // 3000 * 0.05 * 2 is 300 ms, twice the scaled limit, so the timer set by markConnecting has
    // fired by now and must have found the status already changed. At 50 ms a tick about six
    // seconds are counted; asking for two leaves room for a slow machine.
    QTest::qWait(int(3000 * kScale * 2));
    QCOMPARE(h.c.status(), ZelmioStatus::Connected);
    // The ticker counted while connected.
    QVERIFY(h.c.secondsConnected() >= 2);
    h.bridge.sendEvent(QStringLiteral("Terminal|"));
    QCOMPARE(h.c.status(), ZelmioStatus::Idle);
    QCOMPARE(h.c.secondsConnected(), 0);
    QVERIFY(!h.c.tickerRunning());
  }

  void limitsFallBackToIdle() {
    Harness h;
    h.c.markConnecting();
    // No event is sent, so only the limit can bring the status back.
    QTRY_COMPARE_WITH_TIMEOUT(h.c.status(), ZelmioStatus::Idle, 2000);
    QVERIFY(!h.c.tickerRunning());
    // A late start still starts the count.
    h.bridge.sendEvent(QStringLiteral("Started|"));
    QCOMPARE(h.c.status(), ZelmioStatus::Connected);
    QTRY_VERIFY_WITH_TIMEOUT(h.c.secondsConnected() >= 1, 2000);
    // The ticker is still running here. The limit's fallback goes through the same reset as
    // Terminal, which is why the seconds and the ticker are checked again without any engine
    // event.
    h.c.disconnect();
    QCOMPARE(h.c.status(), ZelmioStatus::DisConnecting);
    QTRY_COMPARE_WITH_TIMEOUT(h.c.status(), ZelmioStatus::Idle, 2000);
    QCOMPARE(h.c.secondsConnected(), 0);
    QVERIFY(!h.c.tickerRunning());
  }

  // A second attempt gets its own whole limit, not what is left of the first one's.
  void eachAttemptHasItsOwnLimit() {
    Harness h;
    h.c.markConnecting();
    // About 90 ms of the 150 ms limit. After the second wait some 180 ms have passed since the
    // first attempt, so its timer has fired, while the second attempt still has about 60 ms left.
    QTest::qWait(int(3000 * kScale * 0.6));
    h.bridge.sendEvent(QStringLiteral("Terminal|"));
    h.c.markConnecting();
    QTest::qWait(int(3000 * kScale * 0.6));
    QCOMPARE(h.c.status(), ZelmioStatus::Connecting);
    QTRY_COMPARE_WITH_TIMEOUT(h.c.status(), ZelmioStatus::Idle, 2000);
  }

  void tickerStartsAndStopsOnce() {
    Harness h;
    // The second Started finds the ticker active and must not start it again; the second Terminal
    // stops one that is already stopped.
    h.bridge.sendEvent(QStringLiteral("Started|Started|"));
    QVERIFY(h.c.tickerRunning());
    h.bridge.sendEvent(QStringLiteral("Terminal|Terminal|"));
    QVERIFY(!h.c.tickerRunning());
    h.bridge.sendEvent(QStringLiteral("Alived:5|"));
    QVERIFY(h.c.tickerRunning());
    // Reaching 6 shows that counting goes on from the 5 the engine reported rather than from zero.
    QTRY_VERIFY_WITH_TIMEOUT(h.c.secondsConnected() >= 6, 2000);
  }

  // One event text after another, each leaving the status and rates of the row.
  void eventTexts_data() {
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("status");
    QTest::addColumn<qlonglong>("seconds");
    QTest::addColumn<qlonglong>("rx");
    QTest::addColumn<qlonglong>("tx");
    const int idle = int(ZelmioStatus::Idle), connected = int(ZelmioStatus::Connected);
    QTest::newRow("started") << QStringList{"Started|"} << connected << 0LL << 0LL << 0LL;
    // Zero is readable, so it is no fault and the rest of the text would go on, but it does not
    // connect.
    QTest::newRow("alived zero") << QStringList{"Alived:0|"} << idle << 0LL << 0LL << 0LL;
    QTest::newRow("alived 125") << QStringList{"Alived:125|"} << connected << 125LL << 0LL << 0LL;
    QTest::newRow("alived negative") << QStringList{"Alived:-4|"} << idle << 0LL << 0LL << 0LL;
    // Rates are taken whatever the status is, so this row stays Idle with both set.
    QTest::newRow("flow") << QStringList{"Flow id:1,rx:2048,tx:512|"} << idle << 0LL << 2048LL << 512LL;
    // "Connected" is not an item the controller knows; it is skipped and the Started behind it
    // does the work.
    QTest::newRow("connected then started") << QStringList{"Connected|Started|"} << connected << 0LL << 0LL << 0LL;
    QTest::newRow("items in one text")
        << QStringList{"Started|Flow id:1,rx:10,tx:20|Tracking x|CHANGE_LINE_s_1|"} << connected << 0LL << 10LL << 20LL;
    QTest::newRow("terminal clears rates")
        << QStringList{"Started|Flow id:1,rx:10,tx:20|", "Terminal|"} << idle << 0LL << 0LL << 0LL;
    QTest::newRow("started clears rates")
        << QStringList{"Flow id:1,rx:10,tx:20|", "Started|"} << connected << 0LL << 0LL << 0LL;
    // Faults: each bad item is dropped, the rest of the text goes on, except
    // after an unreadable "Alived".
    QTest::newRow("flow unreadable") << QStringList{"Flow id:1,rx:ab,tx:1|Started|"} << connected << 0LL << 0LL << 0LL;
    // The unreadable rx also keeps the valid tx of 1 from being stored.
    QTest::newRow("flow overflow")
        << QStringList{"Flow id:1,rx:18446744073709551615,tx:1|"} << idle << 0LL << 0LL << 0LL;
    QTest::newRow("flow without tx") << QStringList{"Flow id:1,rx:5|"} << idle << 0LL << 0LL << 0LL;
    // With tx first, the stretch between the keys would have a negative length, so the item is
    // dropped.
    QTest::newRow("flow keys swapped") << QStringList{"Flow tx:1,rx:5|"} << idle << 0LL << 0LL << 0LL;
    QTest::newRow("alived unreadable drops the rest") << QStringList{"Alived:x|Started|"} << idle << 0LL << 0LL << 0LL;
    QTest::newRow("alived short drops the rest") << QStringList{"Alived|Started|"} << idle << 0LL << 0LL << 0LL;
    // Dropping the rest applies to one text only; the next one starts afresh.
    QTest::newRow("next text still handled") << QStringList{"Alived:x|Started|", "Started|"} << connected << 0LL
                                             << 0LL << 0LL;
    // The empty text and the bars give only empty pieces, and the others match no prefix.
    QTest::newRow("garbage") << QStringList{"", "|||", "\x01\x02", QString(100000, u'x')} << idle << 0LL << 0LL << 0LL;
    // The closing bar is not required: without one the whole text is a single item.
    QTest::newRow("no bar") << QStringList{"Started"} << connected << 0LL << 0LL << 0LL;
  }
  void eventTexts() {
    QFETCH(QStringList, texts);
    QFETCH(int, status);
    QFETCH(qlonglong, seconds);
    QFETCH(qlonglong, rx);
    QFETCH(qlonglong, tx);
    Harness h;
    // All texts of a row go to the same controller and only the final state is compared. The test
    // does not run the event loop in between, so the ticker cannot add to the expected seconds.
    for (const QString& t : texts) h.bridge.sendEvent(t);
    QCOMPARE(int(h.c.status()), status);
    QCOMPARE(h.c.secondsConnected(), seconds);
    QCOMPARE(h.c.rxRate(), rx);
    QCOMPARE(h.c.txRate(), tx);
  }

  void pingReachesTheLatencies_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<int>("delay");
    // Negative delays reach the sink unchanged; the controller gives them no meaning of its own.
    QTest::newRow("failed") << "Ping tag:s_3,delay:-1|" << "s_3" << -1;
    QTest::newRow("unusable") << "Ping tag:p_7,delay:-2|" << "p_7" << -2;
    QTest::newRow("blanks around the tag") << "Ping tag: s_4 ,delay:120|" << "s_4" << 120;
    QTest::newRow("unreadable") << "Ping tag:s_3,delay:soon|" << "" << 0;
    QTest::newRow("no delay") << "Ping tag:s_3|" << "" << 0;
    // 2 to the power 32 reads as a 64-bit number but lies above INT_MAX, so nothing may be
    // reported.
    QTest::newRow("beyond int") << "Ping tag:s_3,delay:4294967296|" << "" << 0;
  }
  void pingReachesTheLatencies() {
    QFETCH(QString, text);
    QFETCH(QString, tag);
    QFETCH(int, delay);
    Harness h;
    h.bridge.sendEvent(text);
    // An empty tag in the row means that the sink must not be called at all.
    if (tag.isEmpty()) {
      QVERIFY(h.latencies.isEmpty());
    } else {
      QCOMPARE(h.latencies.size(), 1);
      QCOMPARE(h.latencies[0].first, tag);
      QCOMPARE(h.latencies[0].second, delay);
    }
  }

  void syncLowersAndStops() {
    Harness h;
    h.bridge.answer(NativeBridge::kStop, QVariant());
    h.c.setQuotaCheck(true);
    // 100 is below the 300 held, so 100 remain. That is at least 1, and the engine keeps running.
    h.bridge.sendEvent(QStringLiteral("Started|Sync id:4,flow:100,pflow:0|"));
    QCOMPARE(h.traffic.size(), 1);
    QCOMPARE(h.traffic[0], std::make_pair(std::int64_t(100), std::int64_t(0)));
    QCOMPARE(h.bridge.callCount(NativeBridge::kStop), 0);
    QCOMPARE(h.c.status(), ZelmioStatus::Connected);
    h.bridge.sendEvent(QStringLiteral("Sync id:4,flow:0,pflow:0|"));
    QCOMPARE(h.bridge.callCount(NativeBridge::kStop), 1);
    // The stop's answer comes first, then the status changes.
    QCOMPARE(h.c.status(), ZelmioStatus::Connected);
    // DisConnecting lasts only for the scaled limit of 150 ms before it falls back to Idle, so the
    // poll has to catch it within that time.
    QTRY_COMPARE_WITH_TIMEOUT(h.c.status(), ZelmioStatus::DisConnecting, 1000);
  }

  void syncWithoutTheCheckOnlyLogs() {
    Harness h;
    // Both counters are zero, which would stop the engine if the check were on. With it off the
    // numbers are parsed and logged, but the traffic sink is not called.
    h.bridge.sendEvent(QStringLiteral("Started|Sync id:4,flow:0,pflow:0|"));
    QVERIFY(h.traffic.isEmpty());
    QCOMPARE(h.bridge.callCount(NativeBridge::kStop), 0);
  }

  void syncFaultsAreDropped_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("reports");
    QTest::newRow("no pflow") << "Sync id:1,flow:0|" << 0;
    // The first "flow:" found is the one inside "pflow:", so the keys appear to overlap and the
    // item fails before any number is read.
    QTest::newRow("pflow before flow") << "Sync pflow:1,flow:0|" << 0;
    QTest::newRow("unreadable") << "Sync id:1,flow:x,pflow:0|" << 0;
    QTest::newRow("empty numbers") << "Sync id:1,flow:,pflow:|" << 0;
    // The only row whose numbers are good: the sink is asked once, answers none, and no stop may
    // follow.
    QTest::newRow("no profile") << "Sync id:1,flow:0,pflow:0|" << 1;
  }
  void syncFaultsAreDropped() {
    QFETCH(QString, text);
    QFETCH(int, reports);
    Harness h;
    h.remaining.reset();
    h.c.setQuotaCheck(true);
    // The Flow item behind the faulty one shows that a bad Sync, unlike a bad Alived, does not end
    // the text.
    h.bridge.sendEvent(QStringLiteral("Started|") + text + QStringLiteral("Flow id:1,rx:1,tx:2|"));
    QCOMPARE(h.traffic.size(), reports);
    QCOMPARE(h.bridge.callCount(NativeBridge::kStop), 0);
    QCOMPARE(h.c.status(), ZelmioStatus::Connected);
    QCOMPARE(h.c.txRate(), 2);  // later items still handled
  }

  // A stop the native side refuses leaves the status as it is.
  void refusedStopKeepsTheStatus() {
    Harness h;
    h.bridge.fail(NativeBridge::kStop, QStringLiteral("e"), QStringLiteral("no"));
    h.c.setQuotaCheck(true);
    h.bridge.sendEvent(QStringLiteral("Started|Sync id:4,flow:0,pflow:0|"));
    // Gives the refusal time to arrive. The controller calls disconnect only on a successful
    // answer, so the status must still be Connected.
    QTest::qWait(50);
    QCOMPARE(h.bridge.callCount(NativeBridge::kStop), 1);
    QCOMPARE(h.c.status(), ZelmioStatus::Connected);
  }

  void eventsWaitUntilResumed() {
    FakeBridge bridge;
    // Built without the harness, which would resume the events at once. Empty sinks are allowed,
    // as the controller tests each one before calling it.
    ConnectionController c(bridge, {}, {});
    QVERIFY(c.eventsPaused());
    bridge.sendEvent(QStringLiteral("Started|"));
    bridge.sendEvent(QStringLiteral("Flow id:1,rx:7,tx:9|"));
    // Errors do not pass through the queue; they are logged even while events are paused and leave
    // the status alone.
    bridge.sendEventError(QStringLiteral("channel broke"));
    QCOMPARE(c.status(), ZelmioStatus::Idle);
    c.resumeBridgeEvents();
    QCOMPARE(c.status(), ZelmioStatus::Connected);
    // Also proves the order: Started clears the rates, so 7 survives only if the Flow text was
    // handled after it.
    QCOMPARE(c.rxRate(), 7);
    c.resumeBridgeEvents();  // resuming again changes nothing
    bridge.sendEvent(QStringLiteral("Terminal|"));
    QCOMPARE(c.status(), ZelmioStatus::Idle);
  }
};

// Supplies a main with a core application and no GUI, which is enough for the event loop that the
// timers and waits rely on.
QTEST_GUILESS_MAIN(ConnectionControllerTest)
#include "connection_controller_test.moc"
