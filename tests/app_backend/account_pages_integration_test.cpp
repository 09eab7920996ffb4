// The signed-in user's pages, offscreen against the fake backend: the page
// frame with its side panel and drawer, the menu by role and e-mail, the
// settings page with the rule editor, the network and server-address
// dialogs, the Me page with the upgrade dialog, the four account forms with
// each refusal code, and account cancellation. Screenshots of each in both
// languages stay in the build folder for a look by eye.

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QQmlComponent>
#include <QQmlApplicationEngine>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/bridge/fake_bridge.h"
#include "app/core/pages/rule_editor.h"
#include "app/core/pages/settings_page.h"
#include "app/core/pages/sign_in_pages.h"
#include "app/core/util/app_timing.h"
#include "app/shell/application.h"
#include "tests/app_backend/app_screen_fixture.h"

using namespace zelmio::app;

namespace {

// These paths serve twice: backend_.scenario() scripts the reply to a path, and takeLog() returns
// the requests that reached it. A path that differs from the one the application calls by a single
// letter leaves the scripted reply unused and the log empty.
const QString kBind = QStringLiteral("/api_v2/user_bind_email");
const QString kEmail = QStringLiteral("/api_v2/user_email");
const QString kNick = QStringLiteral("/api_v2/nick_name");
const QString kPassword = QStringLiteral("/api_v2/user_password");
const QString kCancel = QStringLiteral("/api_v2/account_cancle");

// Builds a reply without a profile, since data is passed as Undefined; tests that need one insert
// "data" themselves. The default message can reach the screen: code 2000 with it gives
// "error[2000] : refused] ".
QJsonObject reply(int code, const QString& msg = QStringLiteral("refused")) {
  return zelmio::app::testing::apiReply(code, QJsonValue::Undefined, msg);
}

// Just the token and the e-mail vary, so a test can tell which reply was stored. The fixed values
// are relied on elsewhere: accountForms() expects uid 7 in the request, and
// changedEmailShowsAtOnce() recognises the reload by role 4.
QJsonObject profileJson(const QString& token, const QString& email) {
  return QJsonObject{{"uid", 7},      {"user_name", "user@example.com"}, {"nick_name", "tester"},
                     {"email", email}, {"inviter", "INV7"},              {"token", token},
                     {"role", 4},      {"time", 30},                     {"flow", 1024000},
                     {"pflow", 0},     {"agent", false},                 {"money", 0}};
}

// Reads without text translation, so line ends count in a comparison. A file that can't be opened
// gives "<missing>", which keeps it apart from an empty one.
QByteArray fileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

// Drives one running application through its router, menu, dialogs and page models, and checks the
// result in the item tree, the preferences, the rule file and the fake backend's request log. Qt
// Test runs the slots in the order they are declared, and the application, profile, token and
// route carry over from one to the next, so tests set the profile and route they depend on. A slot
// ending in _data fills the table for the test of the same name, which then runs once per row.
// Clicks and typing go through the items by object name, while some steps call a page's model
// directly.
class AccountPagesIntegrationTest : public zelmio::app::testing::AppScreenFixture {
  Q_OBJECT

 private slots:
  // Qt Test calls this once before the first test. The tests therefore share one application and
  // its stored preferences, and a test that changes more than cleanup() resets has to put it back
  // itself.
  void initTestCase() {
    // Signed in as a visitor: the frame of "/desktop_home" from here on.
    startSignedIn(false);
  }

  // Destroys the application while the other members of the fixture still exist, instead of
  // leaving it to the order in which members are destroyed.
  void cleanupTestCase() { app_.reset(); }

  // Runs after each test and each data row, also when a check failed and the test returned early,
  // so an open dialog or notice can't catch the taps of the next one. The route, the profile and
  // the token are not reset here.
  void cleanup() {
    pageDialogs().close();
    app_->dialogs().close();
    overlay().dismiss();
    if (window_ && window_->size() != QSize(960, 720)) resize(960);
  }

  // Above 640 pixels a 240-wide panel, at 640 and below a drawer.
  void frameFollowsTheWindowWidth() {
    setProfile(1, QString());
    router().go(QStringLiteral("/desktop_home"));
    QVERIFY(item("sideMenuPanel"));
    QCOMPARE(item("sideMenuPanel")->width(), 240.0);
    QVERIFY(item("sideMenuItem_menu_home"));
    // 640 and 641 are the two sides of the limit, so a comparison that is off by one fails in this
    // test.
    resize(640);
    QTRY_VERIFY(!item("sideMenuPanel"));
    // In the narrow frame the entries don't exist until the drawer is opened; they are not merely
    // hidden.
    QVERIFY(!item("sideMenuItem_menu_home"));
    QTRY_VERIFY(!topFrame()->property("wide").toBool());
    // The drawer is opened by calling the frame's QML function by name. invokeMethod() returns
    // false when there is no such function, so a renamed one fails here and not at the wait below.
    QVERIFY(QMetaObject::invokeMethod(topFrame(), "openDrawer"));
    QTRY_VERIFY(item("sideMenuItem_menu_home"));
    resize(641);
    QTRY_VERIFY(item("sideMenuPanel"));
  }

  // The menu by role and by e-mail; on a wide window it follows the holder at once.
  void menuByRoleAndEmail_data() {
    // In these rows role 2 has the special-line entry and role 4 the cancel entry, and neither has
    // the other's. The choice between changing and binding an e-mail has no column, because the
    // test derives it from whether the e-mail is empty.
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("email");
    QTest::addColumn<bool>("special");
    QTest::addColumn<bool>("cancel");
    QTest::newRow("role 2, bound") << 2 << "a@b.cd" << true << false;
    QTest::newRow("role 3") << 3 << "" << false << false;
    QTest::newRow("role 4, bound") << 4 << "a@b.cd" << false << true;
    QTest::newRow("role 5") << 5 << "" << false << false;
  }
  // The page is opened before the profile is set, so the menu already exists when the role and the
  // e-mail change. The checks that follow don't wait, which proves that the panel updates within
  // setProfile().
  void menuByRoleAndEmail() {
    QFETCH(int, role);
    QFETCH(QString, email);
    QFETCH(bool, special);
    QFETCH(bool, cancel);
    router().go(QStringLiteral("/user_change_pw"));
    setProfile(role, email);
    // item() gives a null pointer for an entry that isn't there, so the conversion to bool
    // compares presence with the expected value in both directions.
    QCOMPARE(bool(item("sideMenuItem_menu_special_line")), special);
    QCOMPARE(bool(item("sideMenuItem_menu_cancel_account")), cancel);
    QCOMPARE(bool(item("sideMenuItem_menu_change_email")), !email.isEmpty());
    QCOMPARE(bool(item("sideMenuItem_menu_bind_account")), email.isEmpty());
    // The group of the current page starts open, the others closed.
    QVERIFY(item("sideMenuItem_menu_change_password"));
    QVERIFY(!item("sideMenuItem_menu_coupon"));
    // The first line of the card shows the e-mail and falls back to the nickname when there is
    // none.
    QCOMPARE(textOf("sideAccountLine0"), email.isEmpty() ? QStringLiteral("Tester") : email);
    if (role == 5) QVERIFY(textOf("sideAccountLine1").contains(QStringLiteral("Account Limited")));
    if (role == 3) QVERIFY(textOf("sideAccountLine3").contains(QStringLiteral("30")));
  }

  // In the drawer only the card follows; the entries are those of the build.
  void drawerEntriesStayAsBuilt() {
    setProfile(1, QString());
    resize(600);
    router().go(QStringLiteral("/user_change_pw"));
    QTRY_VERIFY(!topFrame()->property("wide").toBool());
    QVERIFY(QMetaObject::invokeMethod(topFrame(), "openDrawer"));
    QTRY_VERIFY(item("sideMenuItem_menu_bind_account"));
    setProfile(1, QStringLiteral("new@b.cd"));
    QVERIFY(item("sideMenuItem_menu_bind_account"));
    QTRY_COMPARE(textOf("sideAccountLine0"), QStringLiteral("new@b.cd"));
  }

  // "go" for every entry; a group only opens and closes; the cancel entry
  // opens its notice and leaves the page where it is.
  void menuTaps() {
    // Role 4 is needed for the cancel entry tapped further down.
    setProfile(4, QStringLiteral("a@b.cd"));
    router().go(QStringLiteral("/desktop_home"));
    // The push makes the stack two pages deep. A size of 1 after the menu tap then proves that the
    // entry replaced the stack and did not push onto it.
    router().push(QStringLiteral("/user_change_pw"));
    QVERIFY(click(QStringLiteral("sideMenuItem_menu_vip_package")));
    QCOMPARE(router().location(), QStringLiteral("/market"));
    QCOMPARE(router().stack().size(), 1);
    QVERIFY(!item("sideMenuItem_menu_coupon"));
    QVERIFY(click(QStringLiteral("sideMenuGroup_menu_profit")));
    QTRY_VERIFY(item("sideMenuItem_menu_coupon"));
    QVERIFY(click(QStringLiteral("sideMenuItem_menu_coupon")));
    QCOMPARE(router().location(), QStringLiteral("/coupon_page"));
    // The coupon page loads its list under an indicator that holds the taps.
    QTRY_COMPARE_WITH_TIMEOUT(overlay().kind(), QString(), 20000);
    QVERIFY(click(QStringLiteral("sideMenuGroup_menu_my_account")));
    QTRY_VERIFY(item("sideMenuItem_menu_cancel_account"));
    QVERIFY(click(QStringLiteral("sideMenuItem_menu_cancel_account")));
    QCOMPARE(pageDialogs().dialog(), QStringLiteral("cancelAccount"));
    QCOMPARE(router().location(), QStringLiteral("/coupon_page"));
    // A tap outside must not close this notice; its cancel button does. The upgrade and
    // server-address dialogs behave the other way and close on an outside tap.
    QVERIFY(clickCorner(QStringLiteral("pageDialogOutside")));
    QCOMPARE(pageDialogs().dialog(), QStringLiteral("cancelAccount"));
    QVERIFY(click(QStringLiteral("pageDialogCancel")));
    QCOMPARE(pageDialogs().dialog(), QString());
    // Opening and cancelling the notice must not have sent the cancellation to the backend.
    QCOMPARE(takeLog(kCancel).size(), 0);
    // The not-found page is framed on "/404": the cancel entry is highlighted there.
    router().go(QStringLiteral("/zelmio?type=share"));
    QVERIFY(item("page_NotFoundPage"));
    QTRY_VERIFY(item("sideMenuItem_menu_cancel_account"));
  }

  // The window is widened at the start of each pass because the pass before left it at 640. A
  // failed check inside the lambda returns from the lambda alone; Qt Test still records the
  // failure.
  void frameScreenshots() {
    setProfile(3, QStringLiteral("someone@mail.example"));
    inBothLanguages([&](const QString& suffix) {
      resize(960);
      router().go(QStringLiteral("/user_change_pw"));
      saveShot(QStringLiteral("frame-wide") + suffix);
      resize(640);
      QTRY_VERIFY(!topFrame()->property("wide").toBool());
    QVERIFY(QMetaObject::invokeMethod(topFrame(), "openDrawer"));
      QTRY_VERIFY(item("sideMenuItem_menu_home"));
      saveShot(QStringLiteral("frame-narrow-drawer") + suffix);
      router().go(QStringLiteral("/user_change_name"));
      saveShot(QStringLiteral("frame-narrow") + suffix);
    });
  }

  // The proxy model and DNS choice are stored; nothing reaches the engine.
  void settingsStoresChoices() {
    // Settings is pushed over the home page so that the back button at the end has a page to
    // return to.
    router().go(QStringLiteral("/desktop_home"));
    router().push(QStringLiteral("/settings"));
    QVERIFY(item("page_SettingsPage"));
    auto* model = pageModel<SettingsPageModel>(QStringLiteral("page_SettingsPage"));
    QVERIFY(model);
    // A preference that was never stored counts as an empty key, both here and in the model.
    QTRY_COMPARE(model->dnsKey(), prefs_->text(pref::kDnsAddr).value_or(QString()));
    // The count is taken before the first choice and compared after both proxy changes, so a call
    // made to the engine by either of them shows up.
    const int bridgeCalls = bridge_->calls().size();
    QVERIFY(click(QStringLiteral("proxyModel_0")));
    QCOMPARE(prefs_->text(pref::kProxyModel).value_or(QString()), QStringLiteral("global_proxy"));
    QCOMPARE(app_->root().engineSettings().config().ctl.proxy_mode, ProxyMode::GLOBAL_PROXY);
    QVERIFY(item("proxyModel_0")->property("checked").toBool());
    // A change from elsewhere (the connect page's picker) marks the item here too.
    app_->root().engineSettings().setProxyMode(ProxyMode::AUTO_WHITE);
    QVERIFY(item("proxyModel_1")->property("checked").toBool());
    QCOMPARE(bridge_->calls().size(), bridgeCalls);

    // The spy starts after the proxy changes, so it counts the notices of the DNS choice alone.
    QSignalSpy notices(&overlay(), &Overlay::shown);
    model->chooseDns(QStringLiteral("tencent"));
    QCOMPARE(prefs_->text(pref::kDnsAddr).value_or(QString()), QStringLiteral("tencent"));
    QCOMPARE(notices.size(), 1);
    // The second argument of the shown signal carries the text.
    QCOMPARE(notices[0][1].toString(), QStringLiteral("Edit successful. It will take effect after restarting the app."));
    QCOMPARE(item("dnsChoice")->property("displayText").toString(), QStringLiteral("tencent"));
    // Choosing the current key again, or a key that is not in the list, must neither store
    // anything nor show a notice: the count stays at 1 and the stored value at "tencent".
    model->chooseDns(QStringLiteral("tencent"));
    model->chooseDns(QStringLiteral("not-a-key"));
    QCOMPARE(notices.size(), 1);
    QCOMPARE(prefs_->text(pref::kDnsAddr).value_or(QString()), QStringLiteral("tencent"));
    QVERIFY(click(QStringLiteral("settingsTopBarBack")));
    QCOMPARE(router().location(), QStringLiteral("/desktop_home"));
  }

  // The editor through its controls, in the file's exact bytes.
  void ruleEditorEditsTheFile() {
    // The file starts as the bare header with no line end. An added rule brings its own line break
    // in front, so "[Rule]" becomes "[Rule]\nDOMAIN-SUFFIX,x.example,PROXY", and deleting the rule
    // has to give back the same six bytes.
    const QString path = manualRulePath(root_);
    QCOMPARE(fileBytes(path), QByteArray("[Rule]"));
    router().go(QStringLiteral("/settings"));
    QTRY_VERIFY(item("addRuleRow"));
    QVERIFY(!item("ruleValue_0"));

    QVERIFY(click(QStringLiteral("addRuleRow")));
    QTRY_VERIFY(item("addRuleInput"));
    // PROXY is preselected, so the first rule gets that action without a tap on any choice.
    QVERIFY(item("addRuleAction_PROXY")->property("checked").toBool());
    typeInto(QStringLiteral("addRuleInput"), QStringLiteral("x.example"));
    QVERIFY(click(QStringLiteral("addRuleOk")));
    QCOMPARE(fileBytes(path), QByteArray("[Rule]\nDOMAIN-SUFFIX,x.example,PROXY"));
    QCOMPARE(overlay().text(), QStringLiteral("Edit successful. It will take effect after restarting the app."));
    QTRY_COMPARE(textOf("ruleValue_0"), QStringLiteral("x.example"));
    QCOMPARE(textOf("ruleAction_0"), QStringLiteral("[Proxy]"));

    // Invalid input: the error toast and nothing written. A tap on the toast
    // takes it down; left alone it goes by itself. An empty field: nothing at all.
    for (const bool tap : {true, false}) {
      // Once in each language, for a look by eye.
      app_->language().setActive(tap ? AppLocalizations::ChineseLocalizations : AppLocalizations::EnglishLocalizations);
      QVERIFY(click(QStringLiteral("addRuleRow")));
      QTRY_VERIFY(item("addRuleInput"));
      typeInto(QStringLiteral("addRuleInput"), tap ? QStringLiteral("localhost") : QStringLiteral("HTTP://Site.example"));
      QVERIFY(click(QStringLiteral("addRuleAction_REJECT")));
      QVERIFY(click(QStringLiteral("addRuleOk")));
      // The Chinese pass comes first, so the loop ends with English active, and the English texts
      // compared further down still match.
      QCOMPARE(overlay().text(), tap ? QStringLiteral("请输入有效的域名或者ip网络端") : QStringLiteral("please input valid domain"));
      QCOMPARE(overlay().kind(), QStringLiteral("error"));
      QCOMPARE(overlay().sign(), QStringLiteral("error"));
      saveShot(QStringLiteral("settings-rule-invalid") + (tap ? QStringLiteral("-zh") : QStringLiteral("-en")));
      if (tap) {
        QVERIFY(click(QStringLiteral("overlayBox")));
        QCOMPARE(overlay().kind(), QString());
      } else {
        // The short wait proves that the toast doesn't vanish at once; the longer one then gives
        // it up to five seconds to go without a tap.
        QTest::qWait(300);
        QCOMPARE(overlay().kind(), QStringLiteral("error"));
        QTRY_COMPARE_WITH_TIMEOUT(overlay().kind(), QString(), 5000);
      }
    }
    // The spy is new here, so the toasts from the loop don't count. OK on an empty field must
    // close the row without a notice, which the next tap on the add row depends on.
    QSignalSpy notices(&overlay(), &Overlay::shown);
    QVERIFY(click(QStringLiteral("addRuleRow")));
    QTRY_VERIFY(item("addRuleOk"));
    QVERIFY(click(QStringLiteral("addRuleOk")));
    QCOMPARE(notices.size(), 0);
    // Cancel clears the field.
    QVERIFY(click(QStringLiteral("addRuleRow")));
    typeInto(QStringLiteral("addRuleInput"), QStringLiteral("y.example"));
    QVERIFY(click(QStringLiteral("addRuleCancel")));
    QVERIFY(click(QStringLiteral("addRuleRow")));
    // The row is opened a second time to prove that Cancel dropped "y.example" and did not just
    // hide the field.
    QTRY_COMPARE(textOf("addRuleInput"), QString());
    QVERIFY(click(QStringLiteral("addRuleCancel")));
    QCOMPARE(fileBytes(path), QByteArray("[Rule]\nDOMAIN-SUFFIX,x.example,PROXY"));

    // A second rule with another action, shown with its label; deleting restores the file.
    QVERIFY(click(QStringLiteral("addRuleRow")));
    typeInto(QStringLiteral("addRuleInput"), QStringLiteral("192.0.2.1"));
    QVERIFY(click(QStringLiteral("addRuleAction_DIRECT")));
    QVERIFY(click(QStringLiteral("addRuleOk")));
    QTRY_COMPARE(textOf("ruleAction_1"), QStringLiteral("[Direct]"));
    // The rows are numbered from 0 in list order. Deleting the second rule first leaves the number
    // of the first one unchanged for the next tap.
    QVERIFY(click(QStringLiteral("ruleDelete_1")));
    QTRY_VERIFY(!item("ruleValue_1"));
    QVERIFY(click(QStringLiteral("ruleDelete_0")));
    QTRY_VERIFY(!item("ruleValue_0"));
    QCOMPARE(fileBytes(path), QByteArray("[Rule]"));
  }

  // The rules are appended straight to the file before the page opens, so the rows in the pictures
  // come from reading it. The test ends by writing the bare header back, which leaves the file as
  // it was before the first rule.
  void ruleEditorScreenshots() {
    const QString path = manualRulePath(root_);
    for (const char* r : {"DOMAIN-SUFFIX,x.example,PROXY", "IP-CIDR,10.0.0.0/8,DIRECT",
                          "DOMAIN-SUFFIX,ads.example,REJECT"}) {
      QVERIFY(appendManualRule(path, QString::fromLatin1(r)));
    }
    inBothLanguages([&](const QString& suffix) {
      router().go(QStringLiteral("/settings"));
      // Row 2 is the third rule; once it is there, the whole list has been read and the picture is
      // complete.
      QTRY_VERIFY(item("ruleValue_2"));
      saveShot(QStringLiteral("settings") + suffix);
      QVERIFY(click(QStringLiteral("addRuleRow")));
      QTRY_VERIFY(item("addRuleInput"));
      saveShot(QStringLiteral("settings-add-rule") + suffix);
      QVERIFY(click(QStringLiteral("addRuleCancel")));
    });
    // A file that is not UTF-8: only the add row, and a delete leaves it whole.
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // In UTF-8 the byte E9 starts a sequence of three bytes, but a full stop follows it, so the
    // file can't be decoded. The full stop also ends the hex escape in the literal, because it is
    // not a hex digit.
    const QByteArray latin1("[Rule]\nDOMAIN-SUFFIX,caf\xe9.example,PROXY");
    f.write(latin1);
    f.close();
    router().go(QStringLiteral("/settings"));
    QTRY_VERIFY(item("addRuleRow"));
    QVERIFY(!item("ruleValue_0"));
    // The file is removed while the page is open. Adding a rule must then fail with a message and
    // must not create a new file that holds just that rule.
    QVERIFY(QFile::remove(path));
    QVERIFY(click(QStringLiteral("addRuleRow")));
    typeInto(QStringLiteral("addRuleInput"), QStringLiteral("x.example"));
    QVERIFY(click(QStringLiteral("addRuleOk")));
    QCOMPARE(overlay().text(), QStringLiteral("Failed"));
    QVERIFY(!QFile::exists(path));  // only the first start creates it
    // Writes the header back so that the file exists again; the destructor of the local QFile
    // flushes and closes it.
    QFile again(path);
    QVERIFY(again.open(QIODevice::WriteOnly));
    again.write("[Rule]");
  }

  // The network dialog leads to the server-address dialog, which stores only
  // an https address, encrypted, and then closes the application.
  void serverAddressDialog() {
    // Without a token the splash page leads to the welcome page, whose model owns the network
    // dialogs. The signed-in state of the other tests would lead elsewhere.
    prefs_->clearToken();
    router().go(QStringLiteral("/splash"));
    QTRY_VERIFY_WITH_TIMEOUT(item("welcomeButtons"), 10000);
    auto* model = pageModel<NetworkDialogsModel>(QStringLiteral("page_WelcomePage"));
    QVERIFY(model);
    model->showNetworkErrorDialog();
    QVERIFY(item("netDialogCard"));
    QVERIFY(textOf("netDialogBody").contains(app_->root().engineSettings().siteConfig().sys.email));
    // A tap outside leaves the network-error dialog open, while the same tap closes the
    // server-address dialog at the end of this test.
    QVERIFY(clickCorner(QStringLiteral("netDialogOutside")));
    QCOMPARE(model->dialog(), QStringLiteral("networkError"));
    QVERIFY(click(QStringLiteral("netDialogCancel")));
    QCOMPARE(model->dialog(), QString());
    model->showNetworkErrorDialog();
    // OK moves from the error dialog to the address dialog inside the same model. The button keeps
    // its name, so the next tap on netDialogOk submits the address.
    QVERIFY(click(QStringLiteral("netDialogOk")));
    QCOMPARE(model->dialog(), QStringLiteral("serverAddress"));

    // The test counts the request to quit. It is watched from before the bad addresses, so a
    // refused one that asked to quit would be caught too.
    QSignalSpy quit(&app_->dialogs(), &DialogHost::quitRequested);
    // Blanks alone, a bare host name, http in place of https, a missing scheme and a name of 3008
    // characters all get the same message. Each time nothing is stored and the dialog stays open
    // for another try.
    for (const QString& bad : {QStringLiteral("   "), QStringLiteral("localhost"),
                               QStringLiteral("http://resolve.example.com"), QStringLiteral("resolve.example.com"),
                               QString(3000, u'a') + QStringLiteral(".example")}) {
      model->setAddress(bad);
      QVERIFY(click(QStringLiteral("netDialogOk")));
      QCOMPARE(overlay().kind(), QStringLiteral("toast"));
      QCOMPARE(overlay().text(), QStringLiteral("Host Format Error"));
      QVERIFY(!prefs_->text(pref::kResolveHost));
      QCOMPARE(model->dialog(), QStringLiteral("serverAddress"));
    }
    model->setAddress(QString());
    // The address is typed with two blanks on either side. They are cut before it is stored, but
    // the field keeps them, as the reopened dialog shows.
    typeInto(QStringLiteral("serverAddressInput"), QStringLiteral("  https://resolve.example.com  "));
    QVERIFY(click(QStringLiteral("netDialogOk")));
    QCOMPARE(overlay().text(), QStringLiteral("set new host success,reboot app!"));
    QCOMPARE(prefs_->readResolveHost().value_or(QString()), QStringLiteral("https://resolve.example.com"));
    // The raw preference must not contain the readable host name; readResolveHost() is the way to
    // get the address back.
    QVERIFY(!prefs_->text(pref::kResolveHost)->contains(QStringLiteral("resolve")));
    // The request to quit must not come together with the message, which tells the user to restart
    // and needs time to be read. It has to follow within five seconds, and once.
    QCOMPARE(quit.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(quit.size(), 1, 5000);
    QCOMPARE(model->dialog(), QStringLiteral("serverAddress"));
    // Reopened, the dialog shows what was typed; a tap outside closes it.
    model->cancel();
    model->showServerAddressDialog();
    QCOMPARE(textOf("serverAddressInput"), QStringLiteral("  https://resolve.example.com  "));
    QVERIFY(clickCorner(QStringLiteral("netDialogOutside")));
    QCOMPARE(model->dialog(), QString());
    // Removes the stored address, since it would otherwise stay in the preferences that the later
    // tests share.
    prefs_->remove(pref::kResolveHost);
    overlay().dismiss();

    inBothLanguages([&](const QString& suffix) {
      model->showNetworkErrorDialog();
      saveShot(QStringLiteral("dialog-network-error") + suffix);
      model->showServerAddressDialog();
      saveShot(QStringLiteral("dialog-server-address") + suffix);
      model->cancel();
    });
  }

  // Each form against the backend: the body it sends, what each reply code
  // shows, and what it changes in the held profile and the stored token.
  void accountForms_data() {
    // A row with an empty keys list expects the form to refuse the input before sending, so it
    // needs no answer either. The other rows list the keys of the request in the order they are
    // sent.
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("fields");  // email, password, invite, nickname
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QStringList>("keys");
    // The inviter key is sent even when no invite code was entered: "bind 0" has an empty code and
    // expects the same keys as "bind 1024", which has one.
    const QStringList bindKeys{"uid", "email", "password", "inviter", "device_info"};
    const QStringList ok{"new@mail.example", "abc123", "", ""};
    // A successful bind returns a whole profile with a new token. Both differ from what the test
    // holds beforehand, so a reply that was ignored is noticed.
    QJsonObject bound = reply(0);
    bound.insert("data", profileJson("tok-bound", "new@mail.example"));
    QTest::newRow("bind 0") << "/user_bind_account" << kBind << ok << bound << "Bind Sucessful" << bindKeys;
    QTest::newRow("bind 1010") << "/user_bind_account" << kBind << ok << reply(1010)
                               << "This email has been used, please change to another one" << bindKeys;
    QTest::newRow("bind 1024") << "/user_bind_account" << kBind << QStringList{"new@mail.example", "abc123", "INVITE7", ""}
                               << reply(1024) << "Invite code Error" << bindKeys;
    // A code without a text of its own is shown with its number and message: 2000 and "nope" give
    // "error[2000] : nope] ". The trailing blank belongs to the text, because the comparison is
    // exact.
    QTest::newRow("bind 2000") << "/user_bind_account" << kBind << ok << reply(2000, "nope")
                               << "error[2000] : nope] " << bindKeys;
    // The address has no dot after the @ sign. The row carries an invite code so the test can
    // check that the refusal leaves that field alone.
    QTest::newRow("bind bad e-mail") << "/user_bind_account" << kBind << QStringList{"new@mail", "abc123", "INVITE7", ""}
                                     << QJsonObject{} << "Email Format Error" << QStringList{};
    QTest::newRow("bind bad password") << "/user_bind_account" << kBind << QStringList{"new@mail.example", "abc", "", ""}
                                       << QJsonObject{} << "Password Format Error" << QStringList{};
    QTest::newRow("bind bad invite") << "/user_bind_account" << kBind
                                     << QStringList{"new@mail.example", "abc123", "IN-1", ""} << QJsonObject{}
                                     << "Invite code Error" << QStringList{};
    // An address of 100005 characters has to end in the normal format message, with nothing sent.
    QTest::newRow("bind very long e-mail") << "/user_bind_account" << kBind
                                           << QStringList{QString(100000, u'a') + "@b.cd", "abc123", "", ""}
                                           << QJsonObject{} << "Email Format Error" << QStringList{};
    const QStringList emailKeys{"uid", "device_info", "email"};
    QTest::newRow("e-mail 0") << "/user_change_email" << kEmail << ok << reply(0) << "Change Success" << emailKeys;
    QTest::newRow("e-mail 1010") << "/user_change_email" << kEmail << ok << reply(1010)
                                 << "This email has been used, please change to another one" << emailKeys;
    // 1024 has its own text on the bind form only. Here it falls back to the general one, just as
    // 1010 does for the nickname below.
    QTest::newRow("e-mail 1024 is generic") << "/user_change_email" << kEmail << ok << reply(1024, "x")
                                            << "error[1024] : x] " << emailKeys;
    QTest::newRow("e-mail bad") << "/user_change_email" << kEmail << QStringList{"a@b", "", "", ""} << QJsonObject{}
                                << "Email Format Error" << QStringList{};
    const QStringList nickKeys{"uid", "device_info", "nick_name"};
    QTest::newRow("nickname 0") << "/user_change_name" << kNick << QStringList{"", "", "", "Neo"} << reply(0)
                                << "Change Success" << nickKeys;
    QTest::newRow("nickname 1010 is generic") << "/user_change_name" << kNick << QStringList{"", "", "", "Neo"}
                                              << reply(1010, "taken") << "error[1010] : taken] " << nickKeys;
    QTest::newRow("nickname empty") << "/user_change_name" << kNick << QStringList{"", "", "", ""} << QJsonObject{}
                                    << "Input Null" << QStringList{};
    const QStringList pwKeys{"uid", "device_info", "password"};
    // A password change also returns a profile with a new token, which must replace the stored
    // one. The e-mail changes, the nickname change and their replies carry no profile.
    QJsonObject changed = reply(0);
    changed.insert("data", profileJson("tok-pw", "user@example.com"));
    QTest::newRow("password 0") << "/user_change_pw" << kPassword << QStringList{"", "Secret12", "", ""} << changed
                                << "Change Success" << pwKeys;
    QTest::newRow("password 1006") << "/user_change_pw" << kPassword << QStringList{"", "Secret12", "", ""}
                                   << reply(1006, "no") << "error[1006] : no] " << pwKeys;
    QTest::newRow("password bad") << "/user_change_pw" << kPassword << QStringList{"", "Secret_12", "", ""}
                                  << QJsonObject{} << "Password Format Error" << QStringList{};
  }
  // Fills the form through its model, taps the button and then takes one of two paths. A row
  // without keys ends after the local refusal; the others follow the request from the loading
  // notice to the reply and then check the held profile and the stored token.
  void accountForms() {
    QFETCH(QString, route);
    QFETCH(QString, path);
    QFETCH(QStringList, fields);
    QFETCH(QJsonObject, answer);
    QFETCH(QString, notice);
    QFETCH(QStringList, keys);
    setProfile(1, QStringLiteral("old@mail.example"));
    prefs_->saveToken(QStringLiteral("tok-before"));
    router().go(route);
    QQuickItem* page = nullptr;
    // The page's object name is built from the router's top entry, so one test serves the four
    // routes. The assignment inside the condition is meant: it keeps the item as soon as the wait
    // finds it.
    QTRY_VERIFY((page = item(QStringLiteral("page_") + router().stack().last().toVariant().value("page").toString())));
    auto* form = page->findChild<AccountFormModel*>();
    QVERIFY(form);
    // Drops requests logged earlier, so that the count of one further down refers to this row.
    backend_.takeLog();
    if (!answer.isEmpty()) backend_.scenario("main", path, {answer});
    // The four fields are set whatever the form is; each form submits just the ones it needs, as
    // the expected keys show.
    form->setEmail(fields[0]);
    form->setPassword(fields[1]);
    form->setInviteCode(fields[2]);
    form->setNickname(fields[3]);
    QVERIFY(click(QStringLiteral("formButton")));
    if (keys.isEmpty()) {
      QCOMPARE(overlay().kind(), QStringLiteral("toast"));
      QCOMPARE(overlay().text(), notice);
      QCOMPARE(form->email().isEmpty(), notice.startsWith(QLatin1String("Email")) || fields[0].isEmpty());
      QCOMPARE(form->inviteCode(), fields[2]);
      // Gives a request that was sent by mistake time to reach the backend; checking the log at
      // once could miss it.
      QTest::qWait(100);
      QCOMPARE(takeLog(path).size(), 0);
      return;
    }
    // Both take effect within the tap itself, so a second tap can't send the request again while
    // the first is under way.
    QCOMPARE(overlay().text(), QStringLiteral("loading"));
    QVERIFY(!form->enabled());
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), notice, 20000);
    QVERIFY(form->enabled());
    QVERIFY(item("formButton")->isEnabled());
    const QJsonArray sent = takeLog(path);
    QCOMPARE(sent.size(), 1);
    // Top-level keys only, in the order sent.
    QCOMPARE(testing::keyPaths(sent[0].toObject()).filter(QRegularExpression(QStringLiteral("^[a-z_]+$"))), keys);
    const QJsonObject body = sent[0].toObject().value("body").toObject();
    QCOMPARE(body.value("uid").toInt(), 7);
    const int code = answer.value("code").toInt();
    if (code == 0 && (path == kEmail || path == kNick)) {
      // The reload that follows replaces the profile from the backend.
      QTRY_COMPARE_WITH_TIMEOUT(account().profile()->user_name, QStringLiteral("user@example.com"), 20000);
    }
    // The copy is taken after the wait for the reload, so the checks below look at one settled
    // profile.
    const UserProfile held = *account().profile();
    if (path == kBind) {
      QCOMPARE(body.value("inviter").toString(), fields[2]);
      // Code 1024 empties the invite field, the one the backend refused: "INVITE7" is sent and
      // then gone. After any other reply in the table the field keeps what it held.
      QCOMPARE(form->inviteCode().isEmpty(), code == 1024 || fields[2].isEmpty());
      // The stored token changes with a successful reply alone; after a refusal the old one must
      // survive, or the user would lose the session over a failed bind.
      QCOMPARE(prefs_->readToken().value_or(QString()), code == 0 ? QStringLiteral("tok-bound") : QStringLiteral("tok-before"));
      QCOMPARE(held.email, code == 0 ? QStringLiteral("new@mail.example") : QStringLiteral("old@mail.example"));
    } else if (path == kPassword) {
      QCOMPARE(prefs_->readToken().value_or(QString()), code == 0 ? QStringLiteral("tok-pw") : QStringLiteral("tok-before"));
    } else if (path == kNick && code != 0) {
      QCOMPARE(held.nick_name, QStringLiteral("Tester"));
    } else if (path == kEmail && code != 0) {
      QCOMPARE(held.email, QStringLiteral("old@mail.example"));
    }
    // An error box stays until tapped; the others go by themselves.
    if (notice.startsWith(QLatin1String("error[")) || code >= 1000) {
      QCOMPARE(overlay().sign(), QStringLiteral("error"));
      overlay().tapped();
      QCOMPARE(overlay().kind(), QString());
    }
    QCOMPARE(form->password(), fields[1]);  // input stays after a reply
  }

  // The backend has changed the account even when the page went meanwhile:
  // its new profile and token are kept, and nothing is shown for the page.
  void bindKeptAfterLeaving() {
    // The reply is held back for half a second, so the page is left while the request is still
    // open. The form pointer belongs to that page and must not be used after the router has moved
    // on.
    setProfile(1, QString());
    prefs_->saveToken(QStringLiteral("tok-before"));
    router().go(QStringLiteral("/user_bind_account"));
    auto* form = pageModel<AccountFormModel>(QStringLiteral("page_BindAccountPage"));
    QVERIFY(form);
    QJsonObject bound = reply(0);
    bound.insert("data", profileJson("tok-left", "left@mail.example"));
    bound.insert("delay", 0.5);
    backend_.scenario("main", kBind, {bound});
    form->setEmail(QStringLiteral("left@mail.example"));
    form->setPassword(QStringLiteral("abc123"));
    form->submitBindEmail();
    router().go(QStringLiteral("/market"));
    // Started after the page was left, so the loading notice from the submit isn't counted and a
    // single later notice is enough to fail.
    QSignalSpy notices(&overlay(), &Overlay::shown);
    QTRY_COMPARE_WITH_TIMEOUT(prefs_->readToken().value_or(QString()), QStringLiteral("tok-left"), 20000);
    QCOMPARE(account().profile()->email, QStringLiteral("left@mail.example"));
    QTest::qWait(100);
    QCOMPARE(notices.size(), 0);
  }

  // A successful e-mail change shows the new address at once; the reload
  // then replaces the profile from the backend.
  void changedEmailShowsAtOnce() {
    setProfile(1, QStringLiteral("old@mail.example"));
    router().go(QStringLiteral("/user_change_email"));
    auto* form = pageModel<AccountFormModel>(QStringLiteral("page_ChangeEmailPage"));
    QVERIFY(form);
    // The delay leaves the request open for a moment, and the scripted user_info reply is the one
    // the reload will read.
    backend_.scenario("main", kEmail, {QJsonObject{{"code", 0}, {"msg", "success"}, {"delay", 0.2}}});
    backend_.scenario("main", QStringLiteral("/api_v2/user_info"),
                      {QJsonObject{{"data", profileJson("tok-7", "new@mail.example")}}});
    QSignalSpy changes(&account(), &AccountState::changed);
    form->setEmail(QStringLiteral("new@mail.example"));
    form->submitChangeEmail();
    QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 2, 20000);  // the change, then the reload
    QCOMPARE(account().profile()->email, QStringLiteral("new@mail.example"));
    // Both changes carry the same address, so the e-mail can't prove that the reload arrived. The
    // role can: it starts at 1 and is 4 only in the reloaded profile.
    QCOMPARE(account().profile()->role, 4);
    QCOMPARE(textOf("sideAccountLine0"), QStringLiteral("new@mail.example"));
  }

  // The nickname field takes 16 characters and counts them.
  void nicknameField() {
    router().go(QStringLiteral("/user_change_name"));
    auto* form = pageModel<AccountFormModel>(QStringLiteral("page_ChangeNicknamePage"));
    QVERIFY(form);
    // Seventeen letters are typed; the last one, q, must be dropped.
    typeInto(QStringLiteral("formNicknameInput"), QStringLiteral("abcdefghijklmnopq"));
    QCOMPARE(form->nickname(), QStringLiteral("abcdefghijklmnop"));
    QCOMPARE(textOf("formNicknameCounter"), QStringLiteral("16/16"));
    // Setting the model directly goes past the input field, so the model has to cut the text to
    // the limit as well.
    form->setNickname(QString(100000, u'x'));
    QCOMPARE(form->nickname().size(), kMaxNicknameLength);
  }

  // A backend that does not answer, or cannot be reached: no message, the
  // button back, nothing changed.
  void formsWithoutBackend_data() {
    // The silent backend makes the form wait for its timeout, and the unreachable one fails at the
    // connection. Both have to end in the same state.
    QTest::addColumn<bool>("silent");
    QTest::newRow("silent") << true;
    QTest::newRow("unreachable") << false;
  }
  void formsWithoutBackend() {
    QFETCH(bool, silent);
    setProfile(1, QStringLiteral("old@mail.example"));
    prefs_->saveToken(QStringLiteral("tok-before"));
    const QString saved = globals_.currentHost;
    globals_.currentHost = silent ? backend_.silentUrl() : backend_.deadUrl(0);
    // Shortens the application's own waiting times to a tenth, so the timeout passes well within
    // the test's limit. The factor is global and is set back to 1.0 once the button has returned.
    scaleAppTimings(0.1);
    router().go(QStringLiteral("/user_change_pw"));
    auto* form = pageModel<AccountFormModel>(QStringLiteral("page_ChangePasswordPage"));
    QVERIFY(form);
    form->setPassword(QStringLiteral("Secret12"));
    QSignalSpy notices(&overlay(), &Overlay::shown);
    QVERIFY(click(QStringLiteral("formButton")));
    QVERIFY(!form->enabled());
    QTRY_VERIFY_WITH_TIMEOUT(form->enabled(), 20000);
    scaleAppTimings(1.0);
    // The host is restored before the last comparisons, because a failed one returns at once and
    // would leave the following tests without a backend.
    globals_.currentHost = saved;
    QCOMPARE(notices.size(), 1);  // "loading" only
    QCOMPARE(prefs_->readToken().value_or(QString()), QStringLiteral("tok-before"));
  }

  // The profile has no e-mail, so the menu beside the forms shows the bind entry in these
  // pictures.
  void formScreenshots() {
    setProfile(1, QString());
    inBothLanguages([&](const QString& suffix) {
      for (const char* route : {"/user_bind_account", "/user_change_email", "/user_change_name", "/user_change_pw"}) {
        router().go(QString::fromLatin1(route));
        // Skips the leading slash and turns underscores into hyphens: "/user_bind_account" is
        // saved as "form-user-bind-account" plus the language suffix.
        QString name = QString::fromLatin1(route + 1);
        saveShot(QStringLiteral("form-") + name.replace(u'_', u'-') + suffix);
      }
    });
  }

  // The Me page, placed over the window as the phone frame would hold it.
  void mePage() {
    // The last argument decides whether the agent entry is there: it is expected with true here
    // and absent with false further down.
    setProfile(4, QStringLiteral("a@b.cd"), true);
    // The offered version, 2.0.0, differs from the application's 1.0.0 set below, which is what
    // makes the update entry appear.
    AppVersionInfo offered;
    offered.version = QStringLiteral("2.0.0");
    offered.note = QStringLiteral("Faster lines.");
    offered.url = QStringLiteral("https://www.example.com/download");
    app_->root().engineSettings().siteConfig().version = offered;
    globals_.appVersion = QStringLiteral("1.0.0");
    router().go(QStringLiteral("/market"));
    window_->resize(960, 1100);  // every card in view
    QTRY_COMPARE(window_->height(), 1100);
    QQmlComponent component(app_->engine(), QUrl(QStringLiteral("qrc:/qml/MePage.qml")));
    // The unique_ptr owns the page. setParentItem() below sets the visual parent only, so the page
    // is destroyed at the end of the test and not by the window.
    std::unique_ptr<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));
    auto* me = qobject_cast<QQuickItem*>(object.get());
    // Beside the page stack, under the dialog and notice layers.
    QQuickItem* stack = item(QStringLiteral("pageStack"));
    QVERIFY(stack);
    me->setParentItem(stack->parentItem());
    me->setSize(QSizeF(window_->size()));
    me->setZ(5);
    QVERIFY(item("me_agent"));
    QVERIFY(item("me_menu_cancel_account"));
    QVERIFY(!item("me_menu_special_line"));
    QCOMPARE(textOf("me_extra_version_update"), QStringLiteral("2.0.0"));
    QCOMPARE(textOf("meHeaderLine0"), QStringLiteral("Tester"));
    QVERIFY(textOf("meHeaderLine1").contains(QStringLiteral("a@b.cd")));
    // A name and an address from the backend are drawn as the text they are.
    UserProfile marked = *account().profile();
    marked.nick_name = QStringLiteral("<b>x</b>");
    marked.email = QStringLiteral("<i>a</i>@b.cd");
    account().setUserProfile(marked);
    emit account().changed();
    // rawText() is compared with the markup still in it; the checks after it make sure that the
    // same characters are drawn and not read as bold or italic.
    QTRY_COMPARE(rawText("meHeaderLine0"), marked.nick_name);
    expectDrawnAsPlainText(QStringLiteral("meHeaderLine0"), marked.nick_name);
    expectDrawnAsPlainText(QStringLiteral("meHeaderLine1"), QStringLiteral("Email:") + marked.email);
    expectDrawnAsPlainText(QStringLiteral("sideAccountLine0"), marked.email);
    // Puts the ordinary profile back before the taps and pictures that follow.
    setProfile(4, QStringLiteral("a@b.cd"), true);

    QSignalSpy urls(&pageDialogs(), &PageDialogs::openUrlRequested);
    QVERIFY(click(QStringLiteral("me_version_update")));
    QCOMPARE(pageDialogs().dialog(), QStringLiteral("upgrade"));
    QCOMPARE(textOf("pageDialogTitle"), QStringLiteral("2.0.0"));
    QVERIFY(click(QStringLiteral("pageDialogConfirm")));
    QCOMPARE(urls.size(), 1);
    QCOMPARE(urls[0][0].toString(), offered.url);
    // Confirming asks for the link to be opened and leaves the dialog up; it is the outside tap
    // below that closes it.
    QCOMPARE(pageDialogs().dialog(), QStringLiteral("upgrade"));
    inBothLanguages([&](const QString& suffix) {
      saveShot(QStringLiteral("dialog-upgrade") + suffix);
    });
    QVERIFY(clickCorner(QStringLiteral("pageDialogOutside")));
    QCOMPARE(pageDialogs().dialog(), QString());
    // An address the launcher must not get.
    offered.url = QStringLiteral("file:///etc/passwd");
    app_->root().engineSettings().siteConfig().version = offered;
    // The dialog and its link are called directly, without a tap. The count has to stay at 1, the
    // request from the https address above.
    pageDialogs().openUpgradeDialog(offered);
    pageDialogs().openUpgradeLink();
    QCOMPARE(urls.size(), 1);
    pageDialogs().close();

    QVERIFY(click(QStringLiteral("me_menu_cancel_account")));
    QCOMPARE(pageDialogs().dialog(), QStringLiteral("cancelAccount"));
    pageDialogs().close();
    QVERIFY(click(QStringLiteral("me_menu_coupon")));
    QCOMPARE(router().location(), QStringLiteral("/coupon_page"));
    QCOMPARE(router().stack().size(), 2);  // pushed: back leads to where the Me page was

    // The same version as the application's hides the entry, at once.
    offered.version = QStringLiteral("1.0.0");
    app_->root().engineSettings().siteConfig().version = offered;
    // The version is written straight into the config object, so the signal has to be emitted by
    // hand for the page to read it again.
    emit app_->root().engineSettings().changed();
    QTRY_VERIFY(!item("me_version_update"));
    setProfile(2, QString(), false);
    QVERIFY(!item("me_agent"));
    QVERIFY(item("me_menu_special_line"));
    QVERIFY(item("me_menu_bind_account"));
    inBothLanguages([&](const QString& suffix) { saveShot(QStringLiteral("me") + suffix); });
    setProfile(3, QStringLiteral("someone@mail.example"), true);
    inBothLanguages([&](const QString& suffix) { saveShot(QStringLiteral("me-member") + suffix); });
  }

  // The notice is opened inside each pass, after the language has changed, so its text is built in
  // the language of the picture.
  void cancelNoticeScreenshots() {
    setProfile(4, QStringLiteral("a@b.cd"));
    router().go(QStringLiteral("/user_change_pw"));
    inBothLanguages([&](const QString& suffix) {
      pageDialogs().showCancelAccountNotice();
      saveShot(QStringLiteral("dialog-cancel-account") + suffix);
    });
  }

  // Refusals and failures keep the account; the notice stays open behind
  // the message, which stays readable for the notice's time.
  void cancellationRefused_data() {
    // -1 is not a reply code; it marks the row in which the backend can't be reached and no reply
    // is scripted.
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("notice");
    QTest::newRow("1008 assets") << 1008 << "Failed to cancel account. You still have active subscriptions.";
    QTest::newRow("2000") << 2000 << "error[2000] : refused] ";
    QTest::newRow("unreachable") << -1 << "Network Error";
  }
  void cancellationRefused() {
    QFETCH(int, code);
    QFETCH(QString, notice);
    setProfile(4, QStringLiteral("a@b.cd"));
    prefs_->saveToken(QStringLiteral("tok-kept"));
    router().go(QStringLiteral("/user_change_pw"));
    const QString saved = globals_.currentHost;
    if (code < 0) {
      globals_.currentHost = backend_.deadUrl(1);
    } else {
      backend_.scenario("main", kCancel, {reply(code)});
    }
    // The notice is opened directly here; cancellationAccepted() covers the way through the menu
    // entry.
    pageDialogs().showCancelAccountNotice();
    QVERIFY(click(QStringLiteral("pageDialogConfirm")));
    QCOMPARE(overlay().text(), QStringLiteral("Loading..."));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), notice, 20000);
    globals_.currentHost = saved;
    // The error box of the account forms closes on a tap, but this message must not, so the test
    // taps it first and then waits for it to go by itself.
    overlay().tapped();
    QCOMPARE(overlay().text(), notice);  // a tap does not close it
    QTRY_COMPARE_WITH_TIMEOUT(overlay().kind(), QString(), 10000);
    QCOMPARE(pageDialogs().dialog(), QStringLiteral("cancelAccount"));
    QCOMPARE(prefs_->readToken().value_or(QString()), QStringLiteral("tok-kept"));
    QVERIFY(account().profile());
    QCOMPARE(router().location(), QStringLiteral("/user_change_pw"));
    // In the unreachable row the request never arrives, so there is nothing in the log to count.
    if (code >= 0) QCOMPARE(takeLog(kCancel).size(), 1);
  }

  // Accepted: the token is gone at once, and a second later only the login page is left.
  void cancellationAccepted() {
    // Two pages are on the stack, so a size of 1 at the end proves that the login page replaced
    // both. The menu's cancel entry can be tapped at once, because the password page belongs to
    // its group, which therefore starts open.
    setProfile(4, QStringLiteral("a@b.cd"));
    prefs_->saveToken(QStringLiteral("tok-gone"));
    router().go(QStringLiteral("/desktop_home"));
    router().push(QStringLiteral("/user_change_pw"));
    backend_.takeLog();
    backend_.scenario("main", kCancel, {reply(0)});
    QVERIFY(click(QStringLiteral("sideMenuItem_menu_cancel_account")));
    QVERIFY(click(QStringLiteral("pageDialogConfirm")));
    // The token and the profile go first while the page stays where it is. The location is checked
    // in between, so an early jump to the login page fails here.
    QTRY_VERIFY_WITH_TIMEOUT(!prefs_->readToken(), 20000);
    QVERIFY(!account().profile());
    QCOMPARE(router().location(), QStringLiteral("/user_change_pw"));
    QTRY_COMPARE_WITH_TIMEOUT(router().location(), QStringLiteral("/login"), 5000);
    QCOMPARE(router().stack().size(), 1);
    QCOMPARE(pageDialogs().dialog(), QString());
    QCOMPARE(overlay().kind(), QString());
    const QJsonArray sent = takeLog(kCancel);
    QCOMPARE(sent.size(), 1);
    // The comparison covers the first two keys alone; what follows them in the request is left
    // open.
    QCOMPARE(testing::keyPaths(sent[0].toObject()).mid(0, 2), (QStringList{"uid", "device_info"}));
  }
};

// The software renderer has to be chosen before the first window is created, and it lets the pages
// be drawn without a graphics card. The return value of qExec() becomes the exit code, which is
// not zero when a test failed.
int main(int argc, char** argv) {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  AccountPagesIntegrationTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "account_pages_integration_test.moc"
