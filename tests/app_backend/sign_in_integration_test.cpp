// The application offscreen, signing in against the fake backend with the
// scriptable bridge: the welcome page with and without a stored token, the
// visitor account, the login and registration pages with every refusal code,
// the set-up the service receives, the status the engine's events drive, and
// screenshots of the sign-in screens in both languages.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/bridge/fake_bridge.h"
#include "app/core/local/payload_cipher.h"
#include "app/core/pages/sign_in_pages.h"
#include "app/core/ui/texts.h"
#include "app/core/util/app_timing.h"
#include "app/shell/application.h"
#include "tests/app_backend/app_screen_fixture.h"
#include "tests/app_backend/wait.h"

using namespace zelmio::app;

namespace {

// The same constants name a path when its reply is scripted with scenario() and when its requests
// are collected with takeLog(), so the script and the check can't drift apart. kResolve is only
// scripted here; its requests are not looked at.
const QString kLogin = QStringLiteral("/api_v2/login");
const QString kUserLogin = QStringLiteral("/api_v2/user_login");
const QString kRegist = QStringLiteral("/api_v2/user_regist");
const QString kCreate = QStringLiteral("/api_v2/user_create");
const QString kResolve = QStringLiteral("/domain/resolve");

// A reply that carries a code and a message but no data. The default message turns up again in the
// expected notices: code 2000 with "refused" must be shown as "error[2000] : refused] ". The rows
// that expect a sign-in use it too, with code 0.
QJsonObject reply(int code, const QString& msg = QStringLiteral("refused")) {
  return zelmio::app::testing::apiReply(code, QJsonValue::Undefined, msg);
}

// The keys of an object in the order they stand in a JSON text.
QStringList topLevelKeys(const QByteArray& json) {
  // The text is scanned by hand because QJsonObject sorts its keys, so the order in which they
  // were written is lost once the text is parsed. For {"host":"a","user":{"uid":7}} the result is
  // host, user: the opening brace and the comma at depth 1 announce a key, while "a" follows a
  // colon and "uid" stands at depth 2, where nothing sets expectKey.
  QStringList keys;
  int depth = 0;
  bool inString = false, escaped = false, expectKey = false;
  QByteArray current;
  for (char c : json) {
    if (inString) {
      // The character after a backslash can't end the string, so \" inside a key or value is
      // passed over. Both the backslash and the character after it are added to current, which
      // means a key with escapes is returned undecoded.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
        if (expectKey) keys.append(QString::fromUtf8(current));
        expectKey = false;
        continue;
      }
      current += c;
      continue;
    }
    if (c == '"') {
      inString = true;
      current.clear();
    } else if (c == '{' || c == '[') {
      ++depth;
      // Brackets raise the depth just as braces do, so commas inside a nested array are not taken
      // for the start of a key. The outermost value has to be an object: the strings of an
      // outermost array would be listed as keys.
      if (depth == 1) expectKey = true;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expectKey = true;
    } else if (c == ':') {
      expectKey = false;
    }
  }
  return keys;
}

}  // namespace

// Drives one application, one fake backend and one scriptable bridge through the whole run. QtTest
// runs the slots in the order they are declared, and later ones build on what earlier ones leave
// behind: the event test needs the profile of the visitor sign-in, and the bridge's call counts
// keep growing. Tests that change a bridge answer, the remembered host or the timings put them
// back at their end, so a slot that is moved or added has to keep that chain intact.
class SignInIntegrationTest : public zelmio::app::testing::AppScreenFixture {
  Q_OBJECT

  QElapsedTimer sinceStart_;

  // The keys go to the window, which passes them to the item that has the active focus, so the
  // caller must focus the field first. Each char is sent as one key, which limits the text to
  // plain ASCII.
  void typeText(const char* text) {
    for (const char* c = text; *c; ++c) QTest::keyClick(window_, *c);
  }

  // The welcome page anew, with or without a stored token, waiting until it
  // has offered its buttons or sent its token login.
  void openWelcome(const std::optional<QString>& token) {
    // A dialog or notice left by the test before would otherwise be what the next check on
    // dialogs() or overlay() reads.
    dialogs().close();
    overlay().dismiss();
    if (token) {
      // The stored token is changed before the page opens, so that the new page finds the state
      // the caller asked for.
      prefs_->saveToken(*token);
    } else {
      prefs_->clearToken();
    }
    // Nothing is waited for after this call. Callers do their own waiting, for the welcome
    // buttons, for the next route or for a notice.
    router().go(QStringLiteral("/splash"));
  }

  void signedOutOnLoginPage() {
    openWelcome(std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(item("welcomeButtons"), 10000);
    QVERIFY(click(QStringLiteral("welcomeLoginButton")));
    // Compared without a retry: the route has to have changed by the time click() returns.
    QCOMPARE(router().location(), QStringLiteral("/login"));
  }

  void signedOutOnRegisterPage() {
    openWelcome(std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(item("welcomeButtons"), 10000);
    QVERIFY(click(QStringLiteral("welcomeRegisterButton")));
    QCOMPARE(router().location(), QStringLiteral("/regist"));
  }

 private slots:
  void initTestCase() {
    startBackend({{QString::fromLatin1(kWebsiteAddressSetting), "https://www.example.com"}});
    // A failed QtTest check returns only from the function it stands in, so a failure inside
    // startBackend() would not stop this slot. Without this line the application would be started
    // against a backend that is not up.
    if (QTest::currentTestFailed()) return;
    // The clock started in this callback is the one visitorPathSetsTheServiceUp() measures the
    // title's minimum wait with.
    startApplication([this] { sinceStart_.start(); });
  }

  // The application goes while the backend and the rest of the fixture still stand, not at some
  // point during the fixture's own destruction.
  void cleanupTestCase() { app_.reset(); }

  // No stored token: the title alone for at least the minimum wait, then the
  // buttons; the visitor account signs in and the service gets its set-up.
  void visitorPathSetsTheServiceUp() {
    // This has to be the first test: it looks at the page as the start of the application left it,
    // before the buttons have come and before a single request has been logged.
    QCOMPARE(router().location(), QStringLiteral("/splash"));
    QVERIFY(item("welcomeHeader"));
    QVERIFY(!item("welcomeButtons"));
    QTRY_VERIFY_WITH_TIMEOUT(item("welcomeButtons"), 10000);
    QVERIFY(sinceStart_.elapsed() >= 1000);
    QCOMPARE(backend_.takeLog().size(), 0);  // nothing was asked before the choice

    // The first start put the rule folder in place.
    const QDir acl(QDir(root_).filePath(QStringLiteral("acl")));
    // QFileInfo::size() gives 0 for a file that does not exist, so the one check covers both a
    // missing and an empty file. The file's name is passed as the message to show which one
    // failed.
    for (const char* f : {"acl_default.conf", "acl_auto_white.conf", "geoip-cn-private.mmdb"}) {
      QVERIFY2(QFileInfo(acl.filePath(QString::fromLatin1(f))).size() > 0, f);
    }
    QFile manual(acl.filePath(QStringLiteral("acl_manual.conf")));
    QVERIFY(manual.open(QIODevice::ReadOnly));
    // The comparison is byte for byte: the file holds the section header alone, without a line
    // break after it.
    QCOMPARE(manual.readAll(), QByteArray("[Rule]"));

    QVERIFY(click(QStringLiteral("welcomeVisitorArea")));
    QTRY_COMPARE_WITH_TIMEOUT(router().location(), QStringLiteral("/desktop_home"), 20000);
    QCOMPARE(bridge_->callCount(NativeBridge::kSetup), 1);

    const QJsonArray created = takeLog(kCreate);
    QCOMPARE(created.size(), 1);
    // The order of the keys in the body matters, and it is checked at both ends: device_info comes
    // first and channel last. mid(0, 1) yields an empty list for a body without keys, so the
    // comparison fails cleanly where first() would be invalid.
    QCOMPARE(testing::keyPaths(created[0].toObject()).mid(0, 1), QStringList{"device_info"});
    QVERIFY(testing::keyPaths(created[0].toObject()).endsWith(QStringLiteral("channel")));
    QCOMPARE(created[0].toObject().value("body").toObject().value("channel").toString(), QStringLiteral("OFFICIAL"));

    // Reads the argument of the latest bridge call, so the set-up must be the last thing the
    // bridge was asked for at this point.
    const QVariantMap setup = bridge_->calls().last().argument.toMap();
    const QString config = setup.value("config").toString();
    // Compared as text and not as parsed JSON, so the order of the keys and the escaping count as
    // well as the values.
    QCOMPARE(config, configToJson(app_->root().engineSettings().config()).text(OrderedJson::Pipe::Escaped));
    // The text searched for has no closing quote, so the first white_host entry must begin with
    // the main address but may go on after it.
    QVERIFY(config.contains(QStringLiteral("\"white_host\":[\"") + mainUrl()));
    // Of the two parts of the set-up, config is read as it stands, while env has to be decrypted
    // first.
    const QString env = decryptFromBase64(setup.value("env").toString()).value();
    QCOMPARE(topLevelKeys(env.toUtf8()), (QStringList{"host", "rpath", "token", "user", "device"}));
    const QJsonObject e = QJsonDocument::fromJson(env.toUtf8()).object();
    QCOMPARE(e.value("host").toString(), mainUrl());
    QCOMPARE(e.value("rpath").toString(), root_);
    QCOMPARE(e.value("token").toString(), QStringLiteral("secret-7"));
    // Checked in the raw text because a parsed object would hide two things: that uid, flow and
    // pflow come in this order, and that 1024000 is written out as a plain integer.
    QVERIFY(env.contains(QStringLiteral(R"("user":{"uid":7,"flow":1024000,"pflow":0})")));
    QCOMPARE(e.value("device").toObject().value("did").toString(), QStringLiteral("dev-9"));
    // Two different values come out of one sign-in: the service is handed "secret-7" as its token,
    // while "tok-7" is what is stored for the next start. Swapping them would fail here or at the
    // check on env above.
    QCOMPARE(prefs_->readToken().value_or(QString()), QStringLiteral("tok-7"));
  }

  // The engine's events, once a home frame listens, drive the status.
  void eventsDriveTheStatus() {
    ConnectionController& c = app_->root().connectionController();
    AccountState& account = app_->root().accountState();
    // Without a signed-in account there is no traffic to count down; the profile comes from the
    // visitor sign-in of the test before.
    QVERIFY(account.profile());
    c.resumeBridgeEvents();
    c.setQuotaCheck(true);
    bridge_->answer(NativeBridge::kStop, QVariant());
    // Each event ends with "|", and one message may carry several of them, as the Sync and Ping
    // pair further down does. The effects are compared without waiting, so sendEvent() has to
    // deliver them before it returns.
    bridge_->sendEvent(QStringLiteral("Started|"));
    QCOMPARE(c.status(), ZelmioStatus::Connected);
    bridge_->sendEvent(QStringLiteral("Flow id:1,rx:2048,tx:512|"));
    QCOMPARE(c.rxRate(), 2048);
    QCOMPARE(c.txRate(), 512);
    // The id is the uid of the signed-in account. With 100 left the quota check must not stop the
    // service; the next Sync brings both flow and pflow to 0, and that one must lead to exactly
    // one stop call.
    bridge_->sendEvent(QStringLiteral("Sync id:7,flow:100,pflow:0|"));
    QCOMPARE(*account.remainingTraffic(), 100);
    QCOMPARE(bridge_->callCount(NativeBridge::kStop), 0);
    bridge_->sendEvent(QStringLiteral("Sync id:7,flow:0,pflow:0|Ping tag:s_1,delay:88|"));
    QCOMPARE(app_->root().nodeListState().latencies().value(QStringLiteral("s_1")), 88);
    QTRY_COMPARE_WITH_TIMEOUT(c.status(), ZelmioStatus::DisConnecting, 5000);
    QCOMPARE(bridge_->callCount(NativeBridge::kStop), 1);
    // The stop call only brings the status to DisConnecting. It takes this event from the engine
    // to reach Idle and to set the connected time back to 0.
    bridge_->sendEvent(QStringLiteral("Terminal|"));
    QCOMPARE(c.status(), ZelmioStatus::Idle);
    QCOMPARE(c.secondsConnected(), 0);
  }

  void storedTokenSignsIn() {
    backend_.clear();
    backend_.scenario("main", kResolve, {QJsonObject{{"data", QJsonArray{mainUrl()}}}}, true);
    // The bridge counts calls over the whole run, so from here on the tests remember the count and
    // check how far it has moved.
    const int setups = bridge_->callCount(NativeBridge::kSetup);
    // The loading notice has come and gone by the time the home page is up, so its signal is
    // recorded instead of the overlay being polled. The spy must exist before the page opens;
    // argument 1 of the signal is the text.
    QSignalSpy notices(&overlay(), &Overlay::shown);
    openWelcome(QStringLiteral("stored-1"));
    QTRY_COMPARE_WITH_TIMEOUT(router().location(), QStringLiteral("/desktop_home"), 20000);
    QCOMPARE(bridge_->callCount(NativeBridge::kSetup), setups + 1);
    QCOMPARE(notices.size(), 1);
    QCOMPARE(notices[0][1].toString(), QStringLiteral("Loading..."));
    QCOMPARE(overlay().kind(), QString());  // it went with the welcome page
    const QJsonArray logins = takeLog(kLogin);
    QCOMPARE(logins.size(), 1);
    QCOMPARE(testing::keyPaths(logins[0].toObject()).first(), QStringLiteral("token"));
    QCOMPARE(logins[0].toObject().value("body").toObject().value("token").toString(), QStringLiteral("stored-1"));
  }

  // The stored token signs in but the service does not come up: the page
  // keeps its title alone with "Inner Error" and does nothing more by
  // itself; a tap on it, or on the notice, sets the service up again, and
  // once that succeeds the home page opens. The sign-in is not repeated.
  void failedSetupIsTriedAgainAtATap() {
    backend_.clear();
    backend_.scenario("main", kResolve, {QJsonObject{{"data", QJsonArray{mainUrl()}}}}, true);
    bridge_->answer(NativeBridge::kSetup, false);
    const int setups = bridge_->callCount(NativeBridge::kSetup);
    // Notices that stay long enough for a loaded machine to tap them.
    scaleAppTimings(testing::kGenerousTimings);
    // The language is switched before the failure, so the first notice is expected in Chinese. It
    // is switched back before the second attempt, whose notice must then read "Inner Error".
    app_->language().setActive(AppLocalizations::ChineseLocalizations);
    openWelcome(QStringLiteral("stored-5"));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("内部异常"), 20000);
    QCOMPARE(overlay().kind(), QStringLiteral("error"));
    saveShot(QStringLiteral("welcome-setup-failed-zh"));
    app_->language().setActive(AppLocalizations::EnglishLocalizations);
    QCOMPARE(bridge_->callCount(NativeBridge::kSetup), setups + 1);
    QTRY_COMPARE_WITH_TIMEOUT(overlay().kind(), QString(), 20000);
    // Leaves time for an unwanted retry to show itself. Without the pause the unchanged count
    // below could simply have been read too early.
    QTest::qWait(300);
    QCOMPARE(bridge_->callCount(NativeBridge::kSetup), setups + 1);
    QCOMPARE(router().location(), QStringLiteral("/splash"));
    QVERIFY(!item("welcomeButtons"));

    // A tap on the page: set up again, and refused again.
    QVERIFY(click(QStringLiteral("welcomeEarthArea")));
    // The bridge still answers false, so this attempt fails like the first and the page stays
    // where it is.
    QTRY_COMPARE_WITH_TIMEOUT(bridge_->callCount(NativeBridge::kSetup), setups + 2, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Inner Error"), 20000);
    QCOMPARE(router().location(), QStringLiteral("/splash"));
    saveShot(QStringLiteral("welcome-setup-failed-en"));

    // A tap on its notice: this time the service comes up.
    bridge_->answer(NativeBridge::kSetup, true);
    // The answer was changed while the notice of the second failure was still standing, so this
    // tap starts the third set-up and the first to succeed.
    QVERIFY(click(QStringLiteral("overlayBox")));
    QTRY_COMPARE_WITH_TIMEOUT(router().location(), QStringLiteral("/desktop_home"), 20000);
    QCOMPARE(bridge_->callCount(NativeBridge::kSetup), setups + 3);
    // Three set-ups but a single login request: a retry reuses the result of the sign-in.
    QCOMPARE(takeLog(kLogin).size(), 1);
    QCOMPARE(overlay().kind(), QString());
    scaleAppTimings(1.0);
  }

  // The rows fall into three groups. Codes 1006 and 1018 drop the token and lead to the login
  // page, rows with a dialog name open that dialog over the welcome page, and 1100 stands for
  // codes without handling of their own, which end in a plain notice.
  void storedTokenRefusals_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("dialog");
    QTest::newRow("1006 token refused") << 1006 << "";
    QTest::newRow("1018 device limit") << 1018 << "";
    QTest::newRow("1023 account limited") << 1023 << "accountLimited";
    QTest::newRow("1027 region") << 1027 << "regionLimited";
    QTest::newRow("1035 version") << 1035 << "versionTooOld";
    QTest::newRow("1100 unlisted") << 1100 << "";
  }
  void storedTokenRefusals() {
    QFETCH(int, code);
    QFETCH(QString, dialog);
    backend_.scenario("main", kLogin, {reply(code, QStringLiteral("nope"))});
    // Gives the bridge a device id that differs from the current one. After 1006 and 1018 it must
    // have replaced the old id both in the stored preferences and in globals_. The last line of
    // the test restores the usual id for the tests that follow.
    bridge_->answer(NativeBridge::kDid, QStringLiteral("dev-renewed"));
    const int setups = bridge_->callCount(NativeBridge::kSetup);
    openWelcome(QStringLiteral("stored-2"));
    if (code == 1006 || code == 1018) {
      QTRY_COMPARE_WITH_TIMEOUT(router().location(), QStringLiteral("/login"), 20000);
      QCOMPARE(router().stack().size(), 2);  // the welcome page stays beneath
      QVERIFY(!prefs_->readToken());
      QCOMPARE(prefs_->readDeviceUuid().value_or(QString()), QStringLiteral("dev-renewed"));
      QCOMPARE(globals_.device.did, QStringLiteral("dev-renewed"));
      QCOMPARE(overlay().kind(), QString());
      QCOMPARE(dialogs().dialog(), QString());
    } else if (!dialog.isEmpty()) {
      QTRY_COMPARE_WITH_TIMEOUT(dialogs().dialog(), dialog, 20000);
      QVERIFY(item("dialogCard"));
      QCOMPARE(router().location(), QStringLiteral("/splash"));
      if (code == 1023) {
        QVERIFY(item("dialogText")->property("text").toString().contains(dialogs().email()));
        dialogs().outsideTapped();  // this one stays
        QCOMPARE(dialogs().dialog(), dialog);
      } else {
        // Unlike the account dialog, the region and version dialogs close at a tap beside them.
        dialogs().outsideTapped();
        QCOMPARE(dialogs().dialog(), QString());
      }
    } else {
      // The notice joins code and message in a fixed pattern, final space included: 1100 and
      // "nope" must give exactly this text.
      QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("error[1100] : nope] "), 20000);
      QCOMPARE(overlay().sign(), QStringLiteral("warning"));
      // A tap does not dismiss this notice, whereas the network notice in
      // storedTokenNetworkFailure() goes at a tap.
      overlay().tapped();
      QCOMPARE(overlay().text(), QStringLiteral("error[1100] : nope] "));
    }
    // Whatever the refusal, the service must not have been set up.
    QCOMPARE(bridge_->callCount(NativeBridge::kSetup), setups);
    bridge_->answer(NativeBridge::kDid, QStringLiteral("dev-9"));
  }

  // Every host dead, or replies that do not read: ten tries, then the
  // network notice, and the earth image now leads to the network dialog.
  void storedTokenNetworkFailure_data() {
    QTest::addColumn<bool>("deadHost");
    QTest::newRow("unreachable") << true;
    QTest::newRow("wrong-typed reply") << false;
  }
  void storedTokenNetworkFailure() {
    QFETCH(bool, deadHost);
    backend_.clear();
    const QString dead = backend_.deadUrl(0);
    if (deadHost) {
      backend_.scenario("main", kResolve, {QJsonObject{{"data", QJsonArray{dead}}}}, true);
      // The resolve reply alone is not enough: a live host remembered from an earlier sign-in
      // could still be tried. With the current host dead and the list empty, no way to the main
      // instance is left.
      globals_.currentHost = dead;
      globals_.hostList.clear();
    } else {
      backend_.scenario("main", kResolve, {QJsonObject{{"data", QJsonArray{mainUrl()}}}}, true);
      // The uid is a string where a number is expected. The reply arrives, but it can't be read,
      // and that must be treated like an unreachable host.
      QJsonObject bad{{"version", 1}, {"secret", "s"}, {"user_info", QJsonObject{{"uid", "7"}}}};
      backend_.scenario("main", kLogin, {QJsonObject{{"data", bad}}}, true);
    }
    openWelcome(QStringLiteral("stored-3"));
    WelcomePageModel* model = nullptr;
    // The assignment inside the condition is intended: the lookup is repeated until the page
    // exists, and model keeps the last result.
    QTRY_VERIFY_WITH_TIMEOUT((model = pageModel<WelcomePageModel>(QStringLiteral("page_WelcomePage"))), 5000);
    QSignalSpy dialogAsked(model, &WelcomePageModel::networkErrorDialogRequested);
    QVERIFY(click(QStringLiteral("welcomeEarthArea")));
    // While the tries are still running, a tap on the earth image must not ask for the network
    // dialog. The same tap does so after the failure, further down.
    QCOMPARE(dialogAsked.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Network Error"), 60000);
    QVERIFY(model->networkFailed());
    QCOMPARE(router().location(), QStringLiteral("/splash"));
    // The number of tries can be counted only in the row where the requests arrive; those sent to
    // a dead host never reach the backend's log.
    if (!deadHost) QCOMPARE(takeLog(kLogin).size(), kSignInTries);
    overlay().tapped();
    QCOMPARE(overlay().kind(), QString());
    QVERIFY(click(QStringLiteral("welcomeEarthArea")));
    QCOMPARE(dialogAsked.size(), 1);
    // Puts the live host and a working resolve reply back, as the tests that follow sign in again.
    globals_.currentHost = mainUrl();
    backend_.clear();
    backend_.scenario("main", kResolve, {QJsonObject{{"data", QJsonArray{mainUrl()}}}}, true);
  }

  // The same code is handled differently depending on the way in: 1018 opens the device dialog
  // here and at the password login, leads to the login page for a stored token, and is only a
  // generic notice at registration.
  void visitorRefusals_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("notice");
    QTest::newRow("1005") << 1005 << "" << "This device has already registered an account";
    QTest::newRow("1018") << 1018 << "deviceLimited" << "";
    QTest::newRow("1023") << 1023 << "accountLimited" << "";
    QTest::newRow("1027") << 1027 << "regionLimited" << "";
    QTest::newRow("1035") << 1035 << "versionTooOld" << "";
    QTest::newRow("2000") << 2000 << "" << "error[2000] : refused] ";
  }
  void visitorRefusals() {
    QFETCH(int, code);
    QFETCH(QString, dialog);
    QFETCH(QString, notice);
    openWelcome(std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(item("welcomeButtons"), 10000);
    // Scripted after the buttons have come and before the tap, which is what sends the request.
    backend_.scenario("main", kCreate, {reply(code)});
    QVERIFY(click(QStringLiteral("welcomeVisitorArea")));
    if (dialog.isEmpty()) {
      QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), notice, 20000);
    } else {
      QTRY_COMPARE_WITH_TIMEOUT(dialogs().dialog(), dialog, 20000);
    }
    QCOMPARE(router().location(), QStringLiteral("/splash"));
  }

  void passwordLogin_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("sent");
    const QString ok = QStringLiteral("user@mail.example");
    const QString pw = QStringLiteral("abc123");
    QTest::newRow("0 signs in") << 0 << ok << pw << "" << "" << true;
    QTest::newRow("1006") << 1006 << ok << pw << "" << "Account or Password Error" << true;
    QTest::newRow("1008") << 1008 << ok << pw << "" << "Account or Password Error" << true;
    QTest::newRow("1018") << 1018 << ok << pw << "deviceLimited" << "" << true;
    QTest::newRow("1023") << 1023 << ok << pw << "accountLimited" << "" << true;
    QTest::newRow("1027") << 1027 << ok << pw << "regionLimited" << "" << true;
    QTest::newRow("1035") << 1035 << ok << pw << "versionTooOld" << "" << true;
    QTest::newRow("2000") << 2000 << ok << pw << "" << "error[2000] : refused] " << true;
    // From this row on the input is refused on the page itself and sent is false. The code 0 is a
    // filler in these rows, since no reply is ever asked for.
    QTest::newRow("bad e-mail") << 0 << "user@mail.e" << pw << "" << "Email Format Error" << false;
    QTest::newRow("bad password") << 0 << ok << "abc_123" << "" << "Password Format Error" << false;
    // The e-mail is checked first: with both fields wrong, only its notice appears.
    QTest::newRow("both bad") << 0 << " user@mail.example" << "12345" << "" << "Email Format Error" << false;
    QTest::newRow("very long e-mail") << 0 << QString(100000, u'a') + "@b.cd" << pw << "" << "Email Format Error"
                                      << false;
    QTest::newRow("very long password") << 0 << ok << QString(100000, u'a') << "" << "Password Format Error" << false;
  }
  void passwordLogin() {
    QFETCH(int, code);
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, dialog);
    QFETCH(QString, notice);
    QFETCH(bool, sent);
    signedOutOnLoginPage();
    // Empties the log, so that the count at the end covers this attempt alone.
    backend_.takeLog();
    // The reply is held back so that the second tap below falls while the
    // request runs: a quick reply would re-enable the button (or leave the page) first.
    QJsonObject held = reply(code);
    held.insert(QStringLiteral("delay"), 0.5);
    backend_.scenario("main", kUserLogin, {held});
    auto* model = pageModel<LoginPageModel>(QStringLiteral("page_LoginPage"));
    QVERIFY(model);
    model->setEmail(email);
    model->setPassword(password);
    // The field shows what the page holds (a text field keeps at most 32767 characters).
    QVERIFY(email.startsWith(item("loginEmailInput")->property("text").toString()));
    // Needed beside the check above, because every string starts with the empty string and an
    // empty field would pass it.
    QVERIFY(!item("loginEmailInput")->property("text").toString().isEmpty());
    const int setups = bridge_->callCount(NativeBridge::kSetup);
    QVERIFY(click(QStringLiteral("loginButton")));
    if (!sent) {
      QCOMPARE(overlay().kind(), QStringLiteral("toast"));
      QCOMPARE(overlay().text(), notice);
      // A failed e-mail check empties that field; a failed password check keeps it.
      QCOMPARE(model->email().isEmpty(), notice.startsWith(QLatin1String("Email")));
      QCOMPARE(model->password(), password);
      // Gives a request sent by mistake the time to reach the log before it is found empty.
      QTest::qWait(100);
      QCOMPARE(takeLog(kUserLogin).size(), 0);
      return;
    }
    QVERIFY(!model->loginEnabled());
    QVERIFY(!item("loginButton")->isEnabled());
    // click() reports only that the item was found, so it succeeds on a disabled button as well.
    // That the tap had no effect is shown by the single request counted at the end.
    QVERIFY(click(QStringLiteral("loginButton")));  // a second tap finds it disabled
    if (code == 0) {
      QTRY_COMPARE_WITH_TIMEOUT(router().location(), QStringLiteral("/desktop_home"), 20000);
      QCOMPARE(bridge_->callCount(NativeBridge::kSetup), setups + 1);
    } else if (!dialog.isEmpty()) {
      QTRY_COMPARE_WITH_TIMEOUT(dialogs().dialog(), dialog, 20000);
    } else {
      QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), notice, 20000);
    }
    // After a sign-in the login page has been left, so its model is looked at only in the refused
    // cases.
    if (code != 0) {
      QTRY_VERIFY_WITH_TIMEOUT(model->loginEnabled(), 5000);
      // The password is emptied only when the account or password was wrong (1006 and 1008); after
      // other refusals it stays for another try.
      QCOMPARE(model->password().isEmpty(), code == 1006 || code == 1008);
      QCOMPARE(router().location(), QStringLiteral("/login"));
    }
    const QJsonArray logins = takeLog(kUserLogin);
    QCOMPARE(logins.size(), 1);
    QCOMPARE(testing::keyPaths(logins[0].toObject()).mid(0, 2), (QStringList{"user_name", "password"}));
    QCOMPARE(logins[0].toObject().value("body").toObject().value("user_name").toString(), email);
  }

  // Typing reaches the page's state; leaving while the request runs shows nothing.
  void loginTypedThenLeft() {
    signedOutOnLoginPage();
    backend_.scenario("main", kUserLogin, {QJsonObject{{"code", 1006}, {"msg", "x"}, {"delay", 1.0}}});
    QQuickItem* field = item("loginEmailInput");
    field->forceActiveFocus();
    typeText("typed@mail.example");
    // The focus has to move before the next text is typed, or the password would be added to the
    // e-mail field.
    item("loginPasswordInput")->forceActiveFocus();
    typeText("abc123");
    auto* model = pageModel<LoginPageModel>(QStringLiteral("page_LoginPage"));
    QCOMPARE(model->email(), QStringLiteral("typed@mail.example"));
    QCOMPARE(model->password(), QStringLiteral("abc123"));
    QVERIFY(click(QStringLiteral("loginButton")));
    QCOMPARE(overlay().text(), QStringLiteral("loading"));
    QVERIFY(click(QStringLiteral("loginTopBarBack")));
    QCOMPARE(router().location(), QStringLiteral("/splash"));
    // Removes the loading notice by hand, so that anything seen after the wait can only come from
    // the late reply.
    overlay().dismiss();
    // Outlasts the delay set on the reply, so the refusal has arrived by the time the overlay and
    // the route are checked.
    QTest::qWait(2000);
    QCOMPARE(overlay().kind(), QString());
    QCOMPARE(router().location(), QStringLiteral("/splash"));
  }

  void registration_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("invite");
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("sent");
    QTest::newRow("0 signs in") << 0 << "" << "" << "" << true;
    QTest::newRow("201 earlier account") << 201 << "INVITE7" << "registeredBefore" << "" << true;
    QTest::newRow("1024") << 1024 << "INVITE7" << "" << "Invite code Error" << true;
    QTest::newRow("1010") << 1010 << "" << "" << "This email has been used, please change to another one" << true;
    QTest::newRow("1035") << 1035 << "" << "versionTooOld" << "" << true;
    QTest::newRow("1027") << 1027 << "" << "regionLimited" << "" << true;
    // At the password login 1018 and 1023 open dialogs of their own; here they must fall through
    // to the generic notice.
    QTest::newRow("1018 is generic") << 1018 << "" << "" << "error[1018] : refused] " << true;
    QTest::newRow("1023 is generic") << 1023 << "" << "" << "error[1023] : refused] " << true;
    // An invite code may be left empty, as the first row shows, but one that is given must fit: 5
    // characters are too few, 19 too many, and a dash is not allowed. The accepted example has 7.
    QTest::newRow("short invite") << 0 << "ABCDE" << "" << "Invite code Error" << false;
    QTest::newRow("long invite") << 0 << "ABCDEFGHIJKLMNOPQRS" << "" << "Invite code Error" << false;
    QTest::newRow("invite with dash") << 0 << "ABC-DEF" << "" << "Invite code Error" << false;
    QTest::newRow("very long invite") << 0 << QString(100000, u'A') << "" << "Invite code Error" << false;
  }
  void registration() {
    QFETCH(int, code);
    QFETCH(QString, invite);
    QFETCH(QString, dialog);
    QFETCH(QString, notice);
    QFETCH(bool, sent);
    signedOutOnRegisterPage();
    backend_.takeLog();
    backend_.scenario("main", kRegist, {reply(code)});
    auto* model = pageModel<RegisterPageModel>(QStringLiteral("page_RegisterPage"));
    QVERIFY(model);
    model->setEmail(QStringLiteral("new.user-1@mail-x.example"));
    model->setPassword(QStringLiteral("Secret12"));
    model->setInviteCode(invite);
    const int setups = bridge_->callCount(NativeBridge::kSetup);
    QVERIFY(click(QStringLiteral("registerButton")));
    if (!sent) {
      QCOMPARE(overlay().text(), notice);
      QTest::qWait(100);
      QCOMPARE(takeLog(kRegist).size(), 0);
      return;
    }
    if (code == 0) {
      QTRY_COMPARE_WITH_TIMEOUT(router().location(), QStringLiteral("/desktop_home"), 20000);
    } else if (!dialog.isEmpty()) {
      QTRY_COMPARE_WITH_TIMEOUT(dialogs().dialog(), dialog, 20000);
      // Code 201 is a sign-in that waits for the user's consent: a tap beside the dialog does not
      // close it, and the service is set up only after its button is pressed.
      if (code == 201) {
        dialogs().outsideTapped();
        QCOMPARE(dialogs().dialog(), dialog);
        QCOMPARE(bridge_->callCount(NativeBridge::kSetup), setups);
        QVERIFY(click(QStringLiteral("dialogButton")));
        QTRY_COMPARE_WITH_TIMEOUT(router().location(), QStringLiteral("/desktop_home"), 20000);
        QCOMPARE(dialogs().dialog(), QString());
      }
    } else {
      QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), notice, 20000);
      QTRY_VERIFY_WITH_TIMEOUT(model->registerEnabled(), 5000);
      QCOMPARE(model->inviteCode(), invite);  // the fields stay as typed
    }
    // Only 0 and 201 end in a sign-in and add one set-up; for the other codes the count must stand
    // still.
    QCOMPARE(bridge_->callCount(NativeBridge::kSetup), setups + (code == 0 || code == 201 ? 1 : 0));
    const QJsonArray sentLog = takeLog(kRegist);
    QCOMPARE(sentLog.size(), 1);
    QCOMPARE(testing::keyPaths(sentLog[0].toObject()).mid(0, 5),
             (QStringList{"email", "password", "inviter", "channel", "device_info"}));
    // toString() gives an empty string for a missing key too, but the check above has already
    // shown that inviter is present, so an empty invite is known to have been sent as such.
    QCOMPARE(sentLog[0].toObject().value("body").toObject().value("inviter").toString(), invite);
  }

  // After sign-in the profile and the lines reload from the backend.
  void accountAndLinesReload() {
    AccountState& account = app_->root().accountState();
    NodeListState& nodes = app_->root().nodeListState();
    QVERIFY(account.profile());
    // Brought down to 0 first, so that the 1024000 found after the reload can only have come from
    // the backend.
    account.updateRemainingTraffic(0, 0);
    QCOMPARE(*account.remainingTraffic(), 0);
    bool reloaded = false;
    // An error and a plain false both leave reloaded false, so either one shows up as a timeout of
    // the wait below.
    account.reloadUserProfile(globals_, [&](std::expected<bool, BException> r) { reloaded = r.value_or(false); });
    QTRY_VERIFY_WITH_TIMEOUT(reloaded, 20000);
    QCOMPARE(*account.remainingTraffic(), 1024000);  // a reload may raise it again

    // The optional keeps "not called back yet" apart from "called back with false": the wait ends
    // at either answer, and the check after it tells them apart.
    std::optional<bool> refreshed;
    nodes.refreshNodeList(app_->signIn().hosts, account.profile()->uid, [&](bool ok) { refreshed = ok; });
    QTRY_VERIFY_WITH_TIMEOUT(refreshed.has_value(), 20000);
    QVERIFY(*refreshed);
    QCOMPARE(nodes.shareNodes().size(), 1);
    QCOMPARE(nodes.shareNodes()[0].first, QStringLiteral("Asia"));
    QCOMPARE(nodes.quickNode(), 1);
    const QJsonArray lists = takeLog(QStringLiteral("/api_v2/node_list"));
    QCOMPARE(lists.size(), 1);
    QCOMPARE(lists[0].toObject().value("content_type").toString(), QStringLiteral("application/json"));

    // A refusal changes nothing.
    backend_.scenario("main", QStringLiteral("/api_v2/node_list"), {reply(1100)});
    std::optional<bool> refused;
    nodes.loadNodeList(globals_, 7, [&](std::expected<void, BException> r) { refused = r.has_value(); });
    // Waits until the callback has run, since the list could otherwise be checked before the
    // refusal has arrived.
    QTRY_VERIFY_WITH_TIMEOUT(refused.has_value(), 20000);
    QCOMPARE(nodes.shareNodes().size(), 1);
  }

  // A native side that does not set the service up: "Inner Error", and the
  // user stays where they are.
  void setupRefused() {
    // An empty answer, where failedSetupIsTriedAgainAtATap() uses false: both must count as a
    // failed set-up.
    bridge_->answer(NativeBridge::kSetup, QVariant());
    signedOutOnLoginPage();
    backend_.scenario("main", kUserLogin, {reply(0)});
    auto* model = pageModel<LoginPageModel>(QStringLiteral("page_LoginPage"));
    model->setEmail(QStringLiteral("user@mail.example"));
    model->setPassword(QStringLiteral("abc123"));
    QVERIFY(click(QStringLiteral("loginButton")));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Inner Error"), 20000);
    // The button works again after the failure, so the user can try once more from the same page.
    QTRY_VERIFY_WITH_TIMEOUT(model->loginEnabled(), 5000);
    QCOMPARE(router().location(), QStringLiteral("/login"));
    bridge_->answer(NativeBridge::kSetup, true);
  }

  // The sign-in screens and two dialogs in both languages, at the window's
  // default size, kept beside the build for a look by eye.
  void screenshots() {
    for (auto [language, code] : {std::pair{AppLocalizations::ChineseLocalizations, "zh"},
                                  std::pair{AppLocalizations::EnglishLocalizations, "en"}}) {
      app_->language().setActive(language);
      const QString suffix = QStringLiteral("-") + QLatin1String(code);
      openWelcome(std::nullopt);
      QTRY_VERIFY_WITH_TIMEOUT(item("welcomeButtons"), 10000);
      saveShot(QStringLiteral("welcome") + suffix);
      router().push(QStringLiteral("/login"));
      auto* login = pageModel<LoginPageModel>(QStringLiteral("page_LoginPage"));
      login->setEmail(QStringLiteral("user@mail.example"));
      saveShot(QStringLiteral("login") + suffix);
      router().go(QStringLiteral("/regist"));
      saveShot(QStringLiteral("register") + suffix);
      // The dialogs and the network notice are opened directly, so no refusal has to be scripted
      // to get their pictures.
      dialogs().showAccountLimitedDialog(QStringLiteral("support@example.com"), QStringLiteral("@zelmio_support"));
      saveShot(QStringLiteral("dialog-account-limited") + suffix);
      dialogs().showVersionTooOldDialog(QStringLiteral("https://www.example.com"));
      saveShot(QStringLiteral("dialog-version") + suffix);
      dialogs().close();
      overlay().showProgress(app_->signIn().text("network_error"), true);
      saveShot(QStringLiteral("notice-network") + suffix);
      overlay().dismiss();
    }
    // Reads back the files written in the loop, so the directory named by the macro has to be the
    // one saveShot() writes to.
    const QImage zh(QDir(QStringLiteral(ZELMIO_SCREENSHOT_DIR)).filePath("welcome-zh.png"));
    const QImage en(QDir(QStringLiteral(ZELMIO_SCREENSHOT_DIR)).filePath("welcome-en.png"));
    // The picture is measured in device pixels, hence the factor on the window's size. A file that
    // can't be read gives an empty size and fails here as well.
    QCOMPARE(zh.size(), window_->size() * window_->devicePixelRatio());
    // Equal pictures would mean that switching the language did not change the page.
    QVERIFY(zh != en);
  }
};

// Written out instead of using QTEST_MAIN because the graphics API has to be chosen before the
// first window is created. The software renderer draws the screens without a GPU. The test object
// is declared after the application object and so is destroyed before it, as its windows need.
int main(int argc, char** argv) {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  SignInIntegrationTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "sign_in_integration_test.moc"
