// The pieces of signing in that need no backend: the input checks, the
// stored settings applied at the welcome start, the rule folder of the first
// start, the environment's key order, and the shared notices and dialogs.

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/bridge/fake_bridge.h"
#include "app/core/local/rule_files.h"
#include "app/core/local/test_support.h"
#include "app/core/pages/dns_presets.h"
#include "app/core/pages/sign_in_pages.h"
#include "app/core/util/app_timing.h"

using namespace zelmio::app;

// Each private slot is one test, and a slot whose name ends in _data fills the table that the slot
// of the same name reads row by row through QFETCH. The tests build their own objects and
// temporary folders. Two things reach beyond a single slot: the payload key, installed once at the
// start, and the timing scale, which noticesAndDialogs lowers and puts back at its end. A failed
// check returns from its slot at once, so later lines may rely on the checks before them.
class SignInTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls initTestCase once before the first test, so the key is in place for all the
  // slots below.
  void initTestCase() { testing::installGeneratedPayloadKey(); }

  void inputChecks_data() {
    QTest::addColumn<int>("check");  // 0 e-mail, 1 password, 2 invitation code
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("mail: one-letter end") << 0 << "user@mail.e" << false;
    QTest::newRow("mail: dots and dashes") << 0 << "a.b-c@d-e.fg.hi" << true;
    QTest::newRow("mail: no dot after @") << 0 << "user@localhost" << false;
    QTest::newRow("mail: leading space") << 0 << " user@mail.example" << false;
    // A regular expression ending in $ also matches just before a final line break, so this row
    // holds the check to the true end of the text.
    QTest::newRow("mail: trailing line break") << 0 << "user@mail.example\n" << false;
    QTest::newRow("mail: non-ASCII letter") << 0 << "usér@mail.example" << false;
    QTest::newRow("mail: two @") << 0 << "a@b@mail.example" << false;
    // 242 letters plus the 13 characters of @mail.example make 255, one more than the limit. The
    // next row has 240 + 13 = 253 and must pass.
    QTest::newRow("mail: beyond 254 characters") << 0 << QString(242, u'a') + "@mail.example" << false;
    QTest::newRow("mail: within the cap") << 0 << QString(240, u'a') + "@mail.example" << true;
    QTest::newRow("mail: huge") << 0 << QString(1 << 20, u'a') + "@b.cd" << false;
    // The password rows fix the length at 6 to 12: five and thirteen characters fail, six and
    // twelve pass. 123456 and abcdefghijkl show that neither a letter nor a digit is required.
    QTest::newRow("password: five") << 1 << "abc12" << false;
    QTest::newRow("password: underscore") << 1 << "abc_123" << false;
    QTest::newRow("password: twelve letters") << 1 << "abcdefghijkl" << true;
    QTest::newRow("password: thirteen") << 1 << "abcdefghijklm" << false;
    QTest::newRow("password: six digits") << 1 << "123456" << true;
    // The lengths 5, 6, 18 and 19 sit on both sides of the two limits. ABC-123 has an allowed
    // length of seven, so it fails for its dash alone.
    QTest::newRow("invite: six") << 2 << "ABC123" << true;
    QTest::newRow("invite: eighteen") << 2 << QString(18, u'x') << true;
    QTest::newRow("invite: five") << 2 << "ABC12" << false;
    QTest::newRow("invite: nineteen") << 2 << QString(19, u'x') << false;
    QTest::newRow("invite: dash") << 2 << "ABC-123" << false;
  }
  void inputChecks() {
    QFETCH(int, check);
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const bool got = check == 0 ? isValidEmail(text) : check == 1 ? isValidPassword(text) : isValidInviteCode(text);
    QCOMPARE(got, valid);
  }

  void refusalNotice() {
    // The message stands between the colon and the closing bracket. Without a message the frame
    // around it stays the same.
    QCOMPARE(refusalNoticeText(1100, QStringLiteral("bad")), QStringLiteral("error[1100] : bad] "));
    QCOMPARE(refusalNoticeText(2000, std::nullopt), QStringLiteral("error[2000] : ] "));
  }

  void storedSettingsApplied_data() {
    QTest::addColumn<QVariant>("proxyModel");
    QTest::addColumn<QVariant>("dnsAddr");
    QTest::addColumn<QVariant>("runMode");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("dnsBare");  // empty: no setting pair
    QTest::addColumn<int>("run");
    QTest::newRow("nothing stored") << QVariant() << QVariant() << QVariant() << 3 << "" << 0;
    QTest::newRow("global, tencent, tun") << QVariant("global_proxy") << QVariant("tencent") << QVariant("tun") << 0
                                         << "119.29.29.29" << 1;
    // TUN gives run 0 where tun gives 1 in the row above, so the stored run mode must match in
    // case too. Direct ends at the same mode 3 as no stored value.
    QTest::newRow("capitalised values") << QVariant("Direct") << QVariant("cloudflare") << QVariant("TUN") << 3
                                        << "1.1.1.1" << 0;
    // An unknown DNS key still yields a setting pair, unlike a missing one, which yields none.
    QTest::newRow("unknown dns key") << QVariant("auto_white") << QVariant("nowhere") << QVariant("system") << 1
                                     << "223.6.6.6" << 0;
    // A number or a boolean where a word belongs must end like nothing stored: mode 3, no DNS
    // pair, run 0.
    QTest::newRow("wrong types") << QVariant(5) << QVariant(true) << QVariant(1) << 3 << "" << 0;
  }
  void storedSettingsApplied() {
    QFETCH(QVariant, proxyModel);
    QFETCH(QVariant, dnsAddr);
    QFETCH(QVariant, runMode);
    QFETCH(int, mode);
    QFETCH(QString, dnsBare);
    QFETCH(int, run);
    QTemporaryDir dir;
    {
      // The inner block closes the file at its end, so the JSON is on disk before Preferences is
      // made on the same folder.
      QFile f(dir.filePath(QStringLiteral("preferences.json")));
      QVERIFY(f.open(QIODevice::WriteOnly));
      QJsonObject o;
      // An invalid QVariant leaves the key out of the file altogether, which is how the row with
      // nothing stored is made.
      if (proxyModel.isValid()) o.insert(pref::kProxyModel, QJsonValue::fromVariant(proxyModel));
      if (dnsAddr.isValid()) o.insert(pref::kDnsAddr, QJsonValue::fromVariant(dnsAddr));
      if (runMode.isValid()) o.insert(pref::kRunMode, QJsonValue::fromVariant(runMode));
      f.write(QJsonDocument(o).toJson());
    }
    Preferences prefs(dir.path());
    FakeBridge bridge;
    AppGlobals globals;
    globals.currentHost = QStringLiteral("https://h1.example");
    globals.hostList = {QStringLiteral("https://h2.example"), QStringLiteral("https://h3.example")};
    AppRoot root;
    root.initAppRoot(&bridge);
    HostFailover hosts(globals, prefs);
    SiteConfigLoader site(hosts, dir.path());
    Overlay overlay;
    DialogHost dialogs;
    Language language;
    SignInContext ctx{bridge, prefs, globals, root, hosts, site, overlay, dialogs, language, dir.path()};
    EngineSettings& s = root.engineSettings();
    // The spy is attached before the settings are applied, so the zero count below proves that
    // applying stored values emits no change signal.
    QSignalSpy changed(&s, &EngineSettings::changed);
    applyStoredEngineSettings(ctx, s);
    QCOMPARE(changed.size(), 0);
    QCOMPARE(proxyModeCode(s.config().ctl.proxy_mode), mode);
    QCOMPARE(s.config().dns.setting.has_value(), !dnsBare.isEmpty());
    // The check above has already failed the test if the optional is empty while an address is
    // expected, so it can be dereferenced here.
    if (!dnsBare.isEmpty()) QCOMPARE(s.config().dns.setting->bare, dnsBare);
    QCOMPARE(int(s.runMode()), run);
    // The allowed hosts are the current host first, then the host list in its own order.
    QCOMPARE(*s.config().acl.white_host,
             (QStringList{"https://h1.example", "https://h2.example", "https://h3.example"}));
  }

  void dnsPresetTable() {
    QCOMPARE(dnsPresetKeys(), (QStringList{"ali", "tencent", "baidu", "qihoo", "cloudflare"}));
    // The baidu preset shares its secure address with tencent but has its own bare one. An unknown
    // key likewise gets the secure address of ali with a different bare address.
    QCOMPARE(dnsPreset(QStringLiteral("baidu")).secure, dnsPreset(QStringLiteral("tencent")).secure);
    QVERIFY(dnsPreset(QStringLiteral("baidu")).bare != dnsPreset(QStringLiteral("tencent")).bare);
    QCOMPARE(dnsPreset(QStringLiteral("x")).secure, dnsPreset(QStringLiteral("ali")).secure);
    QVERIFY(dnsPreset(QStringLiteral("x")).bare != dnsPreset(QStringLiteral("ali")).bare);
  }

  // The first start fills the folder; later starts keep what is there.
  void ruleFolder() {
    QTemporaryDir dir;
    QVERIFY(prepareRuleFiles(dir.path()));
    const QDir acl(dir.filePath(QStringLiteral("acl")));
    QFile manual(acl.filePath(QStringLiteral("acl_manual.conf")));
    QVERIFY(manual.open(QIODevice::ReadOnly));
    QCOMPARE(manual.readAll(), QByteArray("[Rule]"));
    manual.close();
    QFile packaged(QStringLiteral(":/assets/files/acl_auto_white.conf"));
    QVERIFY(packaged.open(QIODevice::ReadOnly));
    QFile copied(acl.filePath(QStringLiteral("acl_auto_white.conf")));
    QVERIFY(copied.open(QIODevice::ReadOnly));
    QCOMPARE(copied.readAll(), packaged.readAll());
    copied.close();
    QVERIFY(QFileInfo(acl.filePath(QStringLiteral("geoip-cn-private.mmdb"))).size() > 0);

    // Both files get a user's rule, and WriteOnly drops their old content. The second preparation
    // must leave this text alone.
    for (const char* name : {"acl_manual.conf", "acl_auto_white.conf"}) {
      QFile f(acl.filePath(QString::fromLatin1(name)));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("[Rule]\nDOMAIN-SUFFIX,mine.example,DIRECT");
    }
    // With one file removed, the second run has to restore what is missing and keep what is there
    // in the same pass.
    QVERIFY(QFile::remove(acl.filePath(QStringLiteral("acl_default.conf"))));
    QVERIFY(prepareRuleFiles(dir.path()));
    for (const char* name : {"acl_manual.conf", "acl_auto_white.conf"}) {
      QFile f(acl.filePath(QString::fromLatin1(name)));
      QVERIFY(f.open(QIODevice::ReadOnly));
      QCOMPARE(f.readAll(), QByteArray("[Rule]\nDOMAIN-SUFFIX,mine.example,DIRECT"));
    }
    QVERIFY(QFile::exists(acl.filePath(QStringLiteral("acl_default.conf"))));

    // A rule folder that cannot be made fails the preparation.
    QFile blocker(dir.filePath(QStringLiteral("blocked")));
    // An ordinary file now takes the path, so no folder can be made at or below it.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY(!prepareRuleFiles(dir.filePath(QStringLiteral("blocked"))));
  }

  void environmentKeyOrder() {
    AppGlobals g;
    g.currentHost = QStringLiteral("https://h.example");
    AccountState account;
    UserProfile p;
    p.uid = 3;
    p.flow = 10;
    p.pflow = 20;
    account.setUserProfile(p);
    // Key order can be seen only in the text, since a parsed QJsonObject does not keep it. flow
    // and pflow have different values, so a swap would show. The match stops where the device
    // object opens.
    const QString text = surfaceEnvToJson(g, account, QStringLiteral("/docs")).text();
    QVERIFY(text.startsWith(QLatin1String(R"({"host":"https://h.example","rpath":"/docs","token":"",)"
                                          R"("user":{"uid":3,"flow":10,"pflow":20},"device":{)")));
  }

  void noticesAndDialogs() {
    // At a twentieth of the normal times, the error notice can be expected to go away within the
    // 1000 ms allowed below.
    scaleAppTimings(0.05);
    Overlay o;
    o.showProgress(QStringLiteral("p"), false);
    // A tap closes a progress notice only when it was shown with true as its second argument.
    o.tapped();
    QCOMPARE(o.kind(), QStringLiteral("progress"));
    o.showProgress(QStringLiteral("p"), true);
    o.tapped();
    QCOMPARE(o.kind(), QString());
    o.showError(QStringLiteral("e"));
    QCOMPARE(o.sign(), QStringLiteral("error"));
    QTRY_COMPARE_WITH_TIMEOUT(o.kind(), QString(), 1000);
    o.showToast(QStringLiteral("t"), 5000);
    o.showProgress(QStringLiteral("lasting"), false);  // replaces the toast, and its time
    // 5000 ms at the scale of 0.05 is 250 ms, so a toast timer still running at that scale would
    // have cleared the lasting text by now.
    QTest::qWait(300);
    QCOMPARE(o.text(), QStringLiteral("lasting"));

    DialogHost d;
    QSignalSpy quit(&d, &DialogHost::quitRequested);
    QSignalSpy url(&d, &DialogHost::openUrlRequested);
    d.showDeviceLimitedDialog();
    d.buttonPressed();
    QCOMPARE(quit.size(), 1);
    d.outsideTapped();
    QCOMPARE(d.dialog(), QString());
    d.showAccountLimitedDialog(QStringLiteral("m@x.io"), QStringLiteral("@t"));
    // This dialog ignores a tap outside and closes only by its button, the reverse of the device
    // dialog above.
    d.outsideTapped();
    QCOMPARE(d.dialog(), QStringLiteral("accountLimited"));
    d.buttonPressed();
    QCOMPARE(d.dialog(), QString());
    d.showVersionTooOldDialog(QStringLiteral("https://www.example.com"));
    d.buttonPressed();
    QCOMPARE(url.size(), 1);
    QCOMPARE(d.dialog(), QStringLiteral("versionTooOld"));  // the dialog stays
    d.showVersionTooOldDialog(QStringLiteral("file:///etc/passwd"));
    d.buttonPressed();
    d.showVersionTooOldDialog(QStringLiteral("javascript:alert(1)"));
    d.buttonPressed();
    // The count is still 1 from the https address, so neither the file nor the javascript address
    // led to a request to open it.
    QCOMPARE(url.size(), 1);
    int proceeded = 0;
    d.showRegisteredBeforeDialog([&] { ++proceeded; });
    d.outsideTapped();
    d.buttonPressed();
    // The tap outside neither runs the callback nor closes the dialog, as the press after it still
    // counts. The press runs the callback once and leaves the dialog open.
    QCOMPARE(proceeded, 1);
    QCOMPARE(d.dialog(), QStringLiteral("registeredBefore"));
    d.showRegionLimitedDialog();
    d.buttonPressed();
    // The spy counts over the whole test: one request came from the device dialog, the second from
    // this one.
    QCOMPARE(quit.size(), 2);
    scaleAppTimings(1.0);
  }
};

// The guiless main makes a QCoreApplication, so no display is needed. The moc file is included
// below because a Q_OBJECT class declared in a .cpp file needs its generated code in the same
// unit.
QTEST_GUILESS_MAIN(SignInTest)
#include "sign_in_test.moc"
