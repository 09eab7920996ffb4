// Host switching and the retry loop with scripted calls instead of a network:
// which host each try runs on, what each failure kind does, and the stored
// hosts.

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include "app/core/backend/host_failover.h"
#include "app/core/local/payload_cipher.h"
#include "app/core/local/test_support.h"

using namespace zelmio::app;

// Drives a real HostFailover over preferences in a temporary folder. init() builds a fresh store
// and empties the host globals before each test row, so no host or file carries over.
class HostFailoverTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<Preferences> prefs_;
  AppGlobals globals_;
  // Holds references to globals_ and *prefs_, so it is declared last, to be destroyed first, and
  // init() rebuilds it whenever it replaces prefs_.
  std::unique_ptr<HostFailover> failover_;

 private slots:
  // The tests compare stored values with encryptToBase64 results, so a payload key has to be in
  // place before the first of them runs.
  void initTestCase() { testing::installGeneratedPayloadKey(); }

  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    prefs_ = std::make_unique<Preferences>(dir_->path());
    globals_.currentHost.clear();
    globals_.hostList.clear();
    failover_ = std::make_unique<HostFailover>(globals_, *prefs_);
  }

  void switching_data() {
    QTest::addColumn<QString>("current");
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<bool>("switched");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QStringList>("listAfter");
    QTest::newRow("takes the last") << "x" << QStringList{"a", "b", "c"} << true << "c" << QStringList{"a", "b"};
    // x is current and also last in the list; taking the last entry before dropping x would stay
    // on the failed host.
    QTest::newRow("drops the current first") << "x" << QStringList{"a", "x"} << true << "a" << QStringList{};
    QTest::newRow("current first in the list") << "a" << QStringList{"a", "b"} << true << "b" << QStringList{};
    // The list ends up empty but the current host stays x, since the switch gives up before it
    // assigns a new one.
    QTest::newRow("only the current") << "x" << QStringList{"x"} << false << "x" << QStringList{};
    QTest::newRow("empty") << "x" << QStringList{} << false << "x" << QStringList{};
  }

  void switching() {
    QFETCH(QString, current);
    QFETCH(QStringList, list);
    QFETCH(bool, switched);
    QFETCH(QString, after);
    QFETCH(QStringList, listAfter);
    globals_.currentHost = current;
    globals_.hostList = list;
    QCOMPARE(failover_->switchToNextHost(), switched);
    QCOMPARE(globals_.currentHost, after);
    QCOMPARE(globals_.hostList, listAfter);
    if (switched) {
      QCOMPARE(prefs_->text(pref::kMainHost).value_or(QString()), encryptToBase64(after).value());
    } else {
      QVERIFY(!prefs_->text(pref::kMainHost));
    }
  }

  // The same hosts in another order write nothing; a different list is
  // written in its own order, each entry in payload form.
  void backupHosts() {
    QVERIFY(failover_->saveBackupHosts({"a", "b"}));
    const QStringList stored = prefs_->readBackupHostsPref().value();
    QCOMPARE(stored, (QStringList{encryptToBase64("a").value(), encryptToBase64("b").value()}));
    QVERIFY(prefs_->setText(QStringLiteral("marker"), QStringLiteral("1")));
    // With the file gone, its absence after the next call shows that nothing was written.
    QFile::remove(dir_->filePath(QStringLiteral("preferences.json")));
    // The in-memory store would rewrite the file on any write.
    QVERIFY(failover_->saveBackupHosts({"b", "a"}));
    QVERIFY(!QFile::exists(dir_->filePath(QStringLiteral("preferences.json"))));
    // This list is as long as the stored one, so it is the missing c that forces the write.
    QVERIFY(failover_->saveBackupHosts({"b", "c"}));
    QCOMPARE(prefs_->readBackupHostsPref().value(),
             (QStringList{encryptToBase64("b").value(), encryptToBase64("c").value()}));
  }

  // Each try's outcome by script; the loop's hosts and its result.
  void retryLoop_data() {
    QTest::addColumn<QList<int>>("outcomes");  // -1: a response, else a BException kind
    QTest::addColumn<int>("tries");
    QTest::addColumn<QStringList>("hosts");
    QTest::addColumn<int>("result");  // -1: the response
    const int net = int(BException::netErr);
    const int fmt = int(BException::formatErr);
    const int srv = int(BException::serverInnerErr);
    QTest::newRow("first try answers") << QList<int>{-1} << 10 << QStringList{"x"} << -1;
    // The list is a, b and is used from its end: x fails, b fails, then a answers.
    QTest::newRow("net moves on") << QList<int>{net, net, -1} << 10 << QStringList{"x", "b", "a"} << -1;
    QTest::newRow("format stays") << QList<int>{fmt, srv, -1} << 10 << QStringList{"x", "x", "x"} << -1;
    // Three tries fail, and the caller gets noneHostErr, not the formatErr of the last try.
    QTest::newRow("tries run out") << QList<int>{fmt, fmt, fmt} << 3 << QStringList{"x", "x", "x"}
                                   << int(BException::noneHostErr);
    // The call is not made at all, and the result is there before retryWithHostFailover returns.
    QTest::newRow("zero tries") << QList<int>{} << 0 << QStringList{} << int(BException::noneHostErr);
  }

  void retryLoop() {
    QFETCH(QList<int>, outcomes);
    QFETCH(int, tries);
    QFETCH(QStringList, hosts);
    QFETCH(int, result);
    globals_.currentHost = QStringLiteral("x");
    globals_.hostList = {QStringLiteral("a"), QStringLiteral("b")};
    QStringList seen;
    // The outer optional is empty until the loop reports, which keeps "no result yet" apart from a
    // failure.
    std::optional<ApiResult<int>> out;
    failover_->retryWithHostFailover<int>(
        [&](ApiCallback<int> cb) {
          // The number of hosts seen so far is the index of this try, so it must be read before
          // the append. Past the end of the script the default of -1 gives an answer, so a loop
          // that tries too often ends and shows up as an extra host.
          const int outcome = outcomes.value(seen.size(), -1);
          seen.append(globals_.currentHost);
          // Answers arrive later, as from the network.
          QTimer::singleShot(0, [cb, outcome] {
            if (outcome < 0) {
              cb(ApiResponse<int>{0, QStringLiteral("success"), 1});
            } else {
              cb(std::unexpected(BException(outcome)));
            }
          });
        },
        tries, [&](ApiResult<int> r) { out = std::move(r); });
    // Runs the event loop, without which the zero-delay timers would not fire.
    QVERIFY(QTest::qWaitFor([&] { return out.has_value(); }, 5000));
    QCOMPARE(seen, hosts);
    if (result < 0) {
      QVERIFY(out->has_value());
    } else {
      QVERIFY(!out->has_value());
      QCOMPARE(int(out->error()), result);
    }
  }
};

QTEST_GUILESS_MAIN(HostFailoverTest)
#include "host_failover_test.moc"
