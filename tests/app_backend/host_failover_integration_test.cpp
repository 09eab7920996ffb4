// Host failover and resolution against several fake backends: the order in
// which hosts are tried, resolution through the stored address and the two
// resolvers, what counts as an answer, and the stored hosts at the next start.

#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include "app/bridge/fake_bridge.h"
#include "app/core/backend/host_failover.h"
#include "app/core/local/payload_cipher.h"
#include "app/core/local/startup.h"
#include "app/core/util/app_timing.h"
#include "tests/app_backend/fake_backend.h"
#include "tests/app_backend/wait.h"

using namespace zelmio::app;
using zelmio::app::testing::FakeBackend;
using zelmio::app::testing::waitFor;

namespace {

const QString kInfo = QStringLiteral("/api_v2/user_info");
const QString kResolve = QStringLiteral("/domain/resolve");
const QStringList kNames{"x", "a", "b", "c", "good", "r0", "r1", "r2"};

}  // namespace

class HostFailoverIntegrationTest : public QObject {
  Q_OBJECT

 private:
  FakeBackend backend_;
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<AppGlobals> globals_;
  std::unique_ptr<HostFailover> failover_;

  QString url(const QString& name) { return backend_.instance(name).url; }
  // Which instance an address belongs to, for reading the order of tries.
  QString nameOf(const QString& address) {
    for (const QString& n : kNames) {
      if (url(n) == address) return n;
    }
    return address;
  }

  void failAlways(const QString& name, const QString& path, QJsonObject how) {
    backend_.scenario(name, path, {how}, true);
  }

  // The request that runs through failover: one user_info on the current host.
  std::optional<ApiResult<EmptyResult>> runWithFailover(int tries) {
    return waitFor<ApiResult<EmptyResult>>([&](ApiCallback<EmptyResult> done) {
      failover_->retryWithHostFailover<EmptyResult>(
          [this](ApiCallback<EmptyResult> cb) {
            postApi<EmptyResult>(initApiClient(globals_->currentHost), userRequestToJson(1, globals_->device),
                                 parseEmptyResult, kInfo, cb);
          },
          tries, done);
    }, 120000);
  }

  // "instance" or "instance resolve" for each logged request, in order.
  QStringList trail() {
    QStringList out;
    for (const QJsonValue& e : backend_.takeLog()) {
      const QJsonObject o = e.toObject();
      out.append(o.value("instance").toString() + (o.value("path").toString() == kResolve ? " resolve" : ""));
    }
    return out;
  }

 private slots:
  void initTestCase() {
    QByteArray key(32, '\0');
    QRandomGenerator::system()->generate(key.begin(), key.end());
    const QString err = backend_.start(kNames, key);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    QJsonObject settings{{QString::fromLatin1(kPayloadKeySetting), QString::fromLatin1(key.toBase64())},
                         {QString::fromLatin1(kDefaultApiHostSetting), url("x")}};
    installAppSettings(AppSettings(settings));
    backend_.trustItsCa();
  }

  void init() {
    scaleAppTimings(testing::kGenerousTimings);
    backend_.clear();
    dir_ = std::make_unique<QTemporaryDir>();
    prefs_ = std::make_unique<Preferences>(dir_->path());
    globals_ = std::make_unique<AppGlobals>();
    globals_->primaryResolver.set(url("r1"));
    globals_->secondaryResolver.set(url("r2"));
    failover_ = std::make_unique<HostFailover>(*globals_, *prefs_);
  }

  // Unreachable everywhere: x, then the list from its end, then a resolution
  // (stored address and both resolvers) before each further try.
  void walksHostsThenResolves() {
    QVERIFY(prefs_->setText(pref::kResolveHost, encryptToBase64(url("r0")).value()));
    globals_->currentHost = url("x");
    globals_->hostList = {url("a"), url("b"), url("c")};
    for (const char* n : {"x", "a", "b", "c"}) failAlways(n, kInfo, {{"status", 500}});
    failAlways("r0", kResolve, {{"raw", "garbage"}});
    failAlways("r1", kResolve, {{"code", 1000}, {"msg", "no"}});
    failAlways("r2", kResolve, {{"status", 503}});

    auto r = runWithFailover(10);
    QVERIFY(r);
    QVERIFY(!r->has_value());
    QCOMPARE(r->error(), BException::noneHostErr);
    QStringList expected{"x", "c", "b", "a"};
    for (int i = 0; i < 6; ++i) expected << "r0 resolve" << "r1 resolve" << "r2 resolve" << "a";
    expected << "r0 resolve" << "r1 resolve" << "r2 resolve";
    QCOMPARE(trail(), expected);
    QCOMPARE(nameOf(globals_->currentHost), QStringLiteral("a"));
    QVERIFY(globals_->hostList.isEmpty());
    QCOMPARE(nameOf(prefs_->readDecrypted(pref::kMainHost).value_or(QString())), QStringLiteral("a"));
  }

  // A resolution that answers moves the loop onto the new hosts, which are
  // stored encrypted and used at the next start.
  void resolutionReplacesHosts() {
    globals_->currentHost = url("x");
    failAlways("x", kInfo, {{"status", 500}});
    failAlways("r1", kResolve, {{"raw", "not a payload"}});
    backend_.scenario("r2", kResolve, {QJsonObject{{"data", QJsonArray{url("good"), url("b")}}}});

    auto r = runWithFailover(3);
    QVERIFY(r && r->has_value());
    QCOMPARE(trail(), (QStringList{"x", "r1 resolve", "r2 resolve", "good"}));
    QCOMPARE(globals_->currentHost, url("good"));
    QCOMPARE(globals_->hostList, (QStringList{url("good"), url("b")}));

    // Stored in payload form only.
    QFile file(dir_->filePath(QStringLiteral("preferences.json")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    QVERIFY(!stored.contains(url("good").toUtf8()));
    QVERIFY(!stored.contains("127.0.0.1"));
    QCOMPARE(prefs_->readDecrypted(pref::kMainHost).value_or(QString()), url("good"));

    // The next start begins on the stored host, with the stored list and the
    // built-in host behind it.
    FakeBridge bridge;
    bridge.answer(NativeBridge::kDid, QStringLiteral("d"));
    bridge.answer(NativeBridge::kEcheck, QStringLiteral("0"));
    bridge.answer(NativeBridge::kExtra, QStringLiteral("e"));
    Preferences reopened(dir_->path());
    StartupContext ctx{bridge, reopened, SystemInfo{}, defaultServers(appSettings())};
    AppGlobals next;
    auto started = waitFor<bool>([&](std::function<void(bool)> cb) { loadStartupConfig(next, false, ctx, cb); });
    QVERIFY(started);
    QCOMPARE(next.currentHost, url("good"));
    QCOMPARE(next.hostList, (QStringList{url("good"), url("b"), url("x")}));
  }

  // What a resolver says decides whether the next one is asked.
  void resolverAnswers_data() {
    QTest::addColumn<bool>("typed");         // a "resolveh" address is stored
    QTest::addColumn<QJsonObject>("first");  // the first address's reply
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<bool>("changed");
    const QJsonObject hosts{{"data", QJsonArray{"https://127.0.0.1:1", "https://127.0.0.1:2"}}};
    QTest::newRow("typed address answers") << true << hosts << QStringList{"r0"} << true;
    QTest::newRow("typed address refuses") << true << QJsonObject{{"code", 1001}} << QStringList{"r0", "r1", "r2"}
                                           << false;
    QTest::newRow("code 0, empty list: an answer") << false << QJsonObject{{"data", QJsonArray{}}}
                                                   << QStringList{"r1"} << false;
    QTest::newRow("code 0, not a list: an answer") << false << QJsonObject{{"data", "x"}} << QStringList{"r1"}
                                                   << false;
    QTest::newRow("garbage") << false << QJsonObject{{"raw", "%%%"}} << QStringList{"r1", "r2"} << false;
    QTest::newRow("entry of another type") << false << QJsonObject{{"data", QJsonArray{1}}}
                                           << QStringList{"r1", "r2"} << false;
  }

  void resolverAnswers() {
    QFETCH(bool, typed);
    QFETCH(QJsonObject, first);
    QFETCH(QStringList, asked);
    QFETCH(bool, changed);
    if (typed) QVERIFY(prefs_->setText(pref::kResolveHost, encryptToBase64(url("r0")).value()));
    backend_.scenario(typed ? "r0" : "r1", kResolve, {first});
    // The later resolvers refuse, so that only the first reply can change hosts.
    if (typed) failAlways("r1", kResolve, {{"code", 1001}});
    failAlways("r2", kResolve, {{"code", 1001}});
    globals_->currentHost = QStringLiteral("https://127.0.0.1:9");
    globals_->hostList = {QStringLiteral("https://127.0.0.1:8")};

    auto ok = waitFor<bool>([&](std::function<void(bool)> cb) { failover_->resolveApiHosts(cb); });
    QVERIFY(ok);
    QCOMPARE(*ok, changed);
    QStringList trailNames;
    for (const QString& t : trail()) trailNames.append(t.section(u' ', 0, 0));
    QCOMPARE(trailNames, asked);
    if (changed) {
      QCOMPARE(globals_->currentHost, QStringLiteral("https://127.0.0.1:1"));
    } else {
      QCOMPARE(globals_->currentHost, QStringLiteral("https://127.0.0.1:9"));
      QCOMPARE(globals_->hostList, QStringList{QStringLiteral("https://127.0.0.1:8")});
      QVERIFY(!prefs_->text(pref::kBackupHosts));
    }
  }

  // Only network failures move on; other failures stay on the host, and a
  // refusal code is an answer.
  void failureKinds_data() {
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QStringList>("trail");
    QTest::addColumn<int>("kind");  // -1: a response
    QTest::newRow("refusal is returned at once") << QJsonObject{{"code", 1018}} << QStringList{"x"} << -1;
    QTest::newRow("no code: ten tries on the host")
        << QJsonObject{{"envelope", QJsonObject{{"msg", "x"}}}} << QStringList(10, "x")
        << int(BException::noneHostErr);
    QTest::newRow("status 201: same host") << QJsonObject{{"status", 201}} << QStringList(10, "x")
                                           << int(BException::noneHostErr);
    QTest::newRow("garbage payload: next host") << QJsonObject{{"raw", "garbage"}} << QStringList{"x", "a"} << -1;
    QTest::newRow("reset: next host") << QJsonObject{{"reset_after", 5}} << QStringList{"x", "a"} << -1;
  }

  void failureKinds() {
    QFETCH(QJsonObject, reply);
    QFETCH(QStringList, trail);
    QFETCH(int, kind);
    globals_->currentHost = url("x");
    globals_->hostList = {url("a")};
    failAlways("x", kInfo, reply);
    auto r = runWithFailover(10);
    QVERIFY(r);
    const QStringList all = this->trail();
    QStringList seen = all;
    seen.removeDuplicates();
    QStringList expectedDistinct = trail;
    expectedDistinct.removeDuplicates();
    // A reset may be retried by the network stack itself; what matters is the
    // hosts, in order, and the count where the same host is retried.
    if (reply.contains("reset_after")) {
      QCOMPARE(seen, expectedDistinct);
    } else {
      QCOMPARE(all, trail);
    }
    if (kind < 0) {
      QVERIFY(r->has_value());
    } else {
      QVERIFY(!r->has_value());
      QCOMPARE(int(r->error()), kind);
    }
  }
};

QTEST_GUILESS_MAIN(HostFailoverIntegrationTest)
#include "host_failover_integration_test.moc"
