// Start-up: the device id rules, the stored API hosts and the device record,
// with a scriptable native side answering or failing "did", "extra" and "echeck".

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "app/bridge/fake_bridge.h"
#include "app/core/local/payload_cipher.h"
#include "app/core/local/startup.h"
#include "app/core/local/test_support.h"

using namespace zelmio::app;

namespace {

// Installed as the default API host in the settings, so it is the current host wherever no other
// main host can be read.
const QString kBuiltIn = QStringLiteral("https://192.0.2.10");
// Marks rows whose id cannot be known beforehand; the test then checks its form instead of its
// value.
const QString kRandomId = QStringLiteral("<random>");

// "none" scripts no answer, "error" an error answer, anything else that text.
void script(FakeBridge& bridge, const char* method, const QString& how) {
  if (how == QLatin1String("none")) {
    bridge.answer(method, QVariant());
  } else if (how == QLatin1String("error")) {
    bridge.fail(method, QStringLiteral("E"), QStringLiteral("failed"));
  } else {
    bridge.answer(method, how);
  }
}

// value() throws when there is no payload key, so this works from initTestCase onwards.
QString payload(const QString& text) { return encryptToBase64(text).value(); }

}  // namespace

// Each start-up row gets its own folder, bridge and globals, so no stored value passes from one to
// the next; the settings and the payload key are shared.
class StartupTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // The extra entry puts the built-in host into the settings, from which startupConfig takes its
    // default servers.
    testing::installGeneratedPayloadKey({{QString::fromLatin1(kDefaultApiHostSetting), kBuiltIn}});
  }

  // The first seven columns set up the stored values and the native answers; the other six hold
  // what start-up must make of them.
  void startupConfig_data() {
    QTest::addColumn<bool>("token");
    QTest::addColumn<QVariant>("storedUuid");    // invalid: nothing stored
    QTest::addColumn<QString>("did");            // native answer
    QTest::addColumn<QString>("echeck");
    QTest::addColumn<QString>("extra");
    QTest::addColumn<QVariant>("backups");       // plain hosts, "!" entries stored as garbage
    QTest::addColumn<QString>("mainh");          // "" nothing, "!" garbage
    QTest::addColumn<QString>("expectedDid");
    QTest::addColumn<bool>("didAsked");
    QTest::addColumn<QString>("expectedHost");
    QTest::addColumn<QString>("expectedSign");
    QTest::addColumn<QString>("expectedCurrent");
    QTest::addColumn<QStringList>("expectedList");

    // An invalid QVariant matches none of the type checks in startupConfig, so nothing is written
    // for that preference.
    const QVariant none;
    const QStringList empty;
    QTest::newRow("first start, native id") << false << none << "dev-1" << "E" << "eth0" << none << ""
                                            << "dev-1" << true << "pc|E" << "eth0" << kBuiltIn << empty;
    QTest::newRow("first start, did fails") << false << none << "error" << "E" << "eth0" << none << ""
                                            << kRandomId << true << "pc|E" << "eth0" << kBuiltIn << empty;
    QTest::newRow("did answers nothing") << false << none << "none" << "E" << "eth0" << none << ""
                                         << kRandomId << true << "pc|E" << "eth0" << kBuiltIn << empty;
    // The one row where the stored id is used: it needs both token and id, and the bridge must not
    // be asked for "did" at all.
    QTest::newRow("token and uuid stored") << true << QVariant("kept") << "dev-1" << "E" << "eth0" << none << ""
                                           << "kept" << false << "pc|E" << "eth0" << kBuiltIn << empty;
    QTest::newRow("token without uuid") << true << none << "dev-1" << "E" << "eth0" << none << ""
                                        << "dev-1" << true << "pc|E" << "eth0" << kBuiltIn << empty;
    // Without a token the stored "old" is passed over, and "dev-2" must replace it in the
    // preferences.
    QTest::newRow("uuid without token") << false << QVariant("old") << "dev-2" << "E" << "eth0" << none << ""
                                        << "dev-2" << true << "pc|E" << "eth0" << kBuiltIn << empty;
    // A flag under the id's key reads as no text, so the bridge is asked and its answer overwrites
    // the flag.
    QTest::newRow("uuid of another type") << true << QVariant(true) << "dev-3" << "E" << "eth0" << none << ""
                                          << "dev-3" << true << "pc|E" << "eth0" << kBuiltIn << empty;
    // No answer and an error answer both end as "0" after the bar, so this row and the next expect
    // the same host text.
    QTest::newRow("echeck answers nothing") << false << none << "dev-1" << "none" << "eth0" << none << ""
                                            << "dev-1" << true << "pc|0" << "eth0" << kBuiltIn << empty;
    QTest::newRow("echeck fails") << false << none << "dev-1" << "error" << "eth0" << none << ""
                                  << "dev-1" << true << "pc|0" << "eth0" << kBuiltIn << empty;
    QTest::newRow("extra fails") << false << none << "dev-1" << "E" << "error" << none << ""
                                 << "dev-1" << true << "pc|E" << "err:no found interface" << kBuiltIn << empty;
    QTest::newRow("extra answers nothing") << false << none << "dev-1" << "E" << "none" << none << ""
                                           << "dev-1" << true << "pc|E" << "err:no found interface" << kBuiltIn
                                           << empty;

    const QStringList backups{QStringLiteral("https://b1.example"), QStringLiteral("https://b2.example")};
    // The stored main host equals the default, so the default must not turn up in the list a
    // second time.
    QTest::newRow("mainh is the built-in host") << false << none << "d" << "E" << "x" << QVariant(backups)
                                                << kBuiltIn << "d" << true << "pc|E" << "x" << kBuiltIn << backups;
    // The replaced default goes behind the backups, giving b1, b2 and then the built-in host.
    QTest::newRow("mainh differs") << false << none << "d" << "E" << "x" << QVariant(backups)
                                   << "https://m.example" << "d" << true << "pc|E" << "x" << "https://m.example"
                                   << (backups + QStringList{kBuiltIn});
    QTest::newRow("mainh without backups") << false << none << "d" << "E" << "x" << none << "https://m.example"
                                           << "d" << true << "pc|E" << "x" << "https://m.example"
                                           << QStringList{kBuiltIn};
    QTest::newRow("mainh does not decrypt") << false << none << "d" << "E" << "x" << QVariant(backups) << "!"
                                            << "d" << true << "pc|E" << "x" << kBuiltIn << backups;
    // The bad entry sits in the middle to show that those after it are still read and keep their
    // order.
    QTest::newRow("a backup does not decrypt")
        << false << none << "d" << "E" << "x"
        << QVariant(QStringList{backups[0], QStringLiteral("!"), backups[1]}) << "" << "d" << true << "pc|E" << "x"
        << kBuiltIn << backups;
    // A plain text where a list belongs counts as no backups, and start-up still completes.
    QTest::newRow("backups of another type") << false << none << "d" << "E" << "x" << QVariant("https://x")
                                             << "" << "d" << true << "pc|E" << "x" << kBuiltIn << empty;
  }

  void startupConfig() {
    QFETCH(bool, token);
    QFETCH(QVariant, storedUuid);
    QFETCH(QString, did);
    QFETCH(QString, echeck);
    QFETCH(QString, extra);
    QFETCH(QVariant, backups);
    QFETCH(QString, mainh);
    QFETCH(QString, expectedDid);
    QFETCH(bool, didAsked);
    QFETCH(QString, expectedHost);
    QFETCH(QString, expectedSign);
    QFETCH(QString, expectedCurrent);
    QFETCH(QStringList, expectedList);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Preferences prefs(dir.path());
    if (token) QVERIFY(prefs.saveToken(QStringLiteral("tok")));
    // QVariant turns a C string into a QString, so the type found here tells a stored id from the
    // flag row and from nothing stored.
    if (storedUuid.typeId() == QMetaType::QString) QVERIFY(prefs.setText(pref::kUuid, storedUuid.toString()));
    if (storedUuid.typeId() == QMetaType::Bool) QVERIFY(prefs.setFlag(pref::kUuid, storedUuid.toBool()));
    if (backups.typeId() == QMetaType::QStringList) {
      QStringList stored;
      // "garbage" has seven characters, not a multiple of four, so the strict base64 decoder
      // refuses it.
      for (const QString& h : backups.toStringList()) stored.append(h == "!" ? QStringLiteral("garbage") : payload(h));
      QVERIFY(prefs.writeBackupHostsPref(stored));
    } else if (backups.typeId() == QMetaType::QString) {
      QVERIFY(prefs.setText(pref::kBackupHosts, backups.toString()));
    }
    // Stored through setText because saveMainHost would encrypt it. "AAAA" is valid base64 for 3
    // bytes, so it fails as not being whole blocks.
    if (mainh == "!") QVERIFY(prefs.setText(pref::kMainHost, QStringLiteral("AAAA")));
    else if (!mainh.isEmpty()) QVERIFY(prefs.saveMainHost(mainh));

    FakeBridge bridge;
    script(bridge, NativeBridge::kDid, did);
    script(bridge, NativeBridge::kEcheck, echeck);
    script(bridge, NativeBridge::kExtra, extra);
    // Fixed machine values keep the expected host, version and package texts the same wherever the
    // test runs.
    StartupContext ctx{bridge, prefs, SystemInfo{QStringLiteral("pc"), 6, 1, QStringLiteral("1.2.3")},
                       defaultServers(appSettings())};
    AppGlobals globals;
    // Starts empty, so that done not having run can be told from done having received false.
    std::optional<bool> done;
    // Whether a token exists is all that start-up is told; its text plays no part.
    loadStartupConfig(globals, prefs.readToken().has_value(), ctx, [&](bool ok) { done = ok; });
    // The bridge answers arrive on the event loop, which qWaitFor keeps running for up to two
    // seconds.
    QVERIFY(QTest::qWaitFor([&] { return done.has_value(); }, 2000));
    QCOMPARE(*done, true);

    const Device& d = globals.device;
    if (expectedDid == kRandomId) {
      QVERIFY2(QRegularExpression(QStringLiteral("^uuid[0-9a-f]{32}$")).match(d.did).hasMatch(), qPrintable(d.did));
    } else {
      QCOMPARE(d.did, expectedDid);
    }
    // Holds for kept and new ids alike: the id in the device record must be the one that a later
    // start finds stored.
    QCOMPARE(prefs.readDeviceUuid().value_or(QString()), d.did);
    QCOMPARE(bridge.callCount(NativeBridge::kDid), didAsked ? 1 : 0);
    // "did" first (when asked), then "echeck", then "extra".
    QStringList order = bridge.calledMethods();
    // Looks at the last two calls, so the check fits rows with and without a "did" call before
    // them.
    QCOMPARE(order.mid(order.size() - 2), (QStringList{"echeck", "extra"}));
    QCOMPARE(d.host, expectedHost);
    QCOMPARE(d.app_sign, expectedSign);
    QCOMPARE(d.platform, FPlatform::WIN);
    QCOMPARE(d.version, QStringLiteral("6.1"));
    QCOMPARE(d.app_version, QStringLiteral("1.2.3"));
    QCOMPARE(globals.appVersion, QStringLiteral("1.2.3"));
    QCOMPARE(globals.currentHost, expectedCurrent);
    QCOMPARE(globals.hostList, expectedList);
    QCOMPARE(globals.channelName.get(), QStringLiteral("OFFICIAL"));
  }

  // Both requests are made before either answer is awaited, and each must still get an id of its
  // own. The callbacks write to locals, so the test waits for both before it ends.
  void randomIdsDiffer() {
    FakeBridge bridge;
    bridge.fail(NativeBridge::kDid, QStringLiteral("E"), QStringLiteral("no"));
    QString a, b;
    generateDeviceUuid(bridge, [&](QString id) { a = id; });
    generateDeviceUuid(bridge, [&](QString id) { b = id; });
    QVERIFY(QTest::qWaitFor([&] { return !a.isEmpty() && !b.isEmpty(); }, 2000));
    // The prefix "uuid" has 4 characters and the hex digits 32.
    QCOMPARE(a.size(), 36);
    QVERIFY(a != b);
  }

  void setOnceFields() {
    AppGlobals g;
    // Reading too early does not use up the single set, which the next line shows by succeeding.
    QCOMPARE(g.websiteAddress.get(), QString());  // read before set: logged, empty
    QVERIFY(g.websiteAddress.set(QStringLiteral("https://w.example")));
    // A second set reports false and leaves the first value in place.
    QVERIFY(!g.websiteAddress.set(QStringLiteral("https://other.example")));
    QCOMPARE(g.websiteAddress.get(), QStringLiteral("https://w.example"));
  }

  // Rows carry a number that deviceJson turns into a Device. Whole byte strings are compared, so
  // the order of the keys is checked too: did, host, version, app_version, app_sign, platform.
  void deviceJson_data() {
    QTest::addColumn<int>("which");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("full") << 0
                          << QByteArray(R"({"did":"uuid0123","host":"PC|0","version":"10.0","app_version":"1.0.0",)"
                                        R"("app_sign":"eth0","platform":"win"})");
    // An empty did or host stays empty, whereas an empty version, app_version or app_sign is
    // written as "unknow".
    QTest::newRow("empty texts") << 1
                                 << QByteArray(R"({"did":"","host":"","version":"unknow","app_version":"unknow",)"
                                               R"("app_sign":"unknow","platform":"win"})");
    QTest::newRow("placeholder") << 2
                                 << QByteArray(R"({"did":"unknow","host":"unknow","version":"unknow",)"
                                               R"("app_version":"unknow","app_sign":"unknow","platform":"android"})");
    QTest::newRow("escapes") << 3
                             << QByteArray("{\"did\":\"a\\\"b\\\\c\",\"host\":\"\xe4\xb8\xbb|\\n\\u0001\\t\","
                                           "\"version\":\"1.0\",\"app_version\":\"x/y\",\"app_sign\":\"s\","
                                           "\"platform\":\"macos\"}");
  }

  void deviceJson() {
    QFETCH(int, which);
    QFETCH(QByteArray, expected);
    // Row 2 has no branch below, so it serializes this default-built device, the one that reports
    // "android".
    Device d;
    // The members are given with the platform third, unlike the JSON, where it comes last.
    if (which == 0) d = {"uuid0123", "PC|0", FPlatform::WIN, "10.0", "1.0.0", "eth0"};
    if (which == 1) d = {"", "", FPlatform::WIN, "", "", ""};
    if (which == 3) {
      d = {QStringLiteral("a\"b\\c"), QStringLiteral("主|\n\x01\t"), FPlatform::MACOS, "1.0", "x/y", "s"};
    }
    QCOMPARE(deviceInfoToJson(d).serialize(), expected);
  }

  void pipeEscapedForTheService() {
    Device d{"id", "PC|0", FPlatform::IOS, "1.0", "2", "s"};
    QCOMPARE(deviceInfoToJson(d).serialize(OrderedJson::Pipe::Escaped),
             QByteArray(R"({"did":"id","host":"PC\u007c0","version":"1.0","app_version":"2","app_sign":"s",)"
                        R"("platform":"ios"})"));
  }
};

// Runs on a QCoreApplication, which gives the tests an event loop without needing a display.
QTEST_GUILESS_MAIN(StartupTest)
#include "startup_test.moc"
