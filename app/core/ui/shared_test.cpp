// Enumerations and their preference texts, the language choice, the text
// table, and the preference and secret stores.

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/local/payload_cipher.h"
#include "app/core/local/preferences.h"
#include "app/core/local/test_support.h"
#include "app/core/ui/localization.h"
#include "app/core/ui/texts.h"
#include "app/core/util/enums.h"

using namespace zelmio::app;

// QTest::addColumn and QFETCH carry values through the Qt meta-type system, so the enums used as
// column types in the _data slots below are declared to it.
Q_DECLARE_METATYPE(ProxyMode)
Q_DECLARE_METATYPE(WindowsRunMode)
Q_DECLARE_METATYPE(AppLocalizations)

class SharedTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs this slot once, before the first test, so the payload key is in place by the time
  // storedHosts calls encryptToBase64.
  void initTestCase() { testing::installGeneratedPayloadKey(); }

  // Pins the exact text form, type name, dot, enumerator, with the enumerator's own letter case
  // kept: DisConnecting and noneHostErr stay as spelled. Renaming an enumerator together with its
  // text fails here.
  void textForms() {
    QCOMPARE(toText(ZelmioStatus::DisConnecting), QStringLiteral("ZelmioStatus.DisConnecting"));
    QCOMPARE(toText(WindowsRunMode::Tun), QStringLiteral("WindowsRunMode.Tun"));
    QCOMPARE(toText(ProxyMode::AUTO_DNS), QStringLiteral("ProxyMode.AUTO_DNS"));
    QCOMPARE(toText(FPlatform::WIN), QStringLiteral("FPlatform.WIN"));
    QCOMPARE(toText(LogLevel::DEBUG), QStringLiteral("LogLevel.DEBUG"));
    QCOMPARE(toText(BException::noneHostErr), QStringLiteral("BException.noneHostErr"));
    // Numeric values are pinned as well as names. An enumerator inserted ahead of unknownErr
    // without explicit values would shift it to 6 and fail here.
    QCOMPARE(int(BException::unknownErr), 5);
    QCOMPARE(int(ZelmioStatus::Connected), 2);
  }

  // The codes are not consecutive: AUTO_WHITE gives 1 and AUTO_DNS gives 3, so they must not be
  // renumbered to close the gap. The JSON texts are lower case, unlike the forms checked in
  // textForms.
  void proxyModeCodes() {
    QCOMPARE(proxyModeCode(ProxyMode::GLOBAL_PROXY), 0);
    QCOMPARE(proxyModeCode(ProxyMode::AUTO_WHITE), 1);
    QCOMPARE(proxyModeCode(ProxyMode::AUTO_DNS), 3);
    QCOMPARE(proxyModeCode(ProxyMode::DIRECT), 4);
    QCOMPARE(logLevelJsonText(LogLevel::DEBUG), QStringLiteral("debug"));
    QCOMPARE(platformJsonText(FPlatform::IOS), QStringLiteral("ios"));
  }

  // Qt Test runs proxyModePref once for each row here. A stored text that matches no known label,
  // like a missing one, ends at AUTO_DNS instead of an error.
  void proxyModePref_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<ProxyMode>("mode");
    QTest::newRow("absent") << QVariant() << ProxyMode::AUTO_DNS;
    QTest::newRow("global_proxy") << QVariant("global_proxy") << ProxyMode::GLOBAL_PROXY;
    QTest::newRow("auto_white") << QVariant("auto_white") << ProxyMode::AUTO_WHITE;
    QTest::newRow("direct") << QVariant("direct") << ProxyMode::DIRECT;
    QTest::newRow("auto_dns") << QVariant("auto_dns") << ProxyMode::AUTO_DNS;
    // Matching is case-sensitive: the right word in capitals is treated like an unknown one.
    QTest::newRow("other case") << QVariant("GLOBAL_PROXY") << ProxyMode::AUTO_DNS;
    QTest::newRow("unknown") << QVariant("gfw") << ProxyMode::AUTO_DNS;
    QTest::newRow("empty") << QVariant("") << ProxyMode::AUTO_DNS;
  }

  void proxyModePref() {
    QFETCH(QVariant, stored);
    QFETCH(ProxyMode, mode);
    // An invalid QVariant stands for a key that is not stored and becomes nullopt. The "empty" row
    // holds a valid QVariant, so it reaches the parser as a present but empty string, and the two
    // cases are tested apart.
    const std::optional<QString> s = stored.isValid() ? std::optional(stored.toString()) : std::nullopt;
    QCOMPARE(proxyModeFromPref(s), mode);
    // The way back from mode to label is checked just for rows whose stored text is itself a
    // label. For the "unknown" row the comparison would be "auto_dns" against "gfw", which cannot
    // match after a fallback.
    if (mode != ProxyMode::AUTO_DNS || stored == QVariant("auto_dns")) QCOMPARE(proxyModeLabel(mode), stored.toString());
  }

  // Only the exact lower-case "tun" selects Tun. Absent and differently cased values give System,
  // so a damaged preference does not turn the tunnel mode on.
  void runModePref_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<WindowsRunMode>("mode");
    QTest::newRow("absent") << QVariant() << WindowsRunMode::System;
    QTest::newRow("tun") << QVariant("tun") << WindowsRunMode::Tun;
    QTest::newRow("TUN") << QVariant("TUN") << WindowsRunMode::System;
    QTest::newRow("system") << QVariant("system") << WindowsRunMode::System;
  }

  void runModePref() {
    QFETCH(QVariant, stored);
    QFETCH(WindowsRunMode, mode);
    const std::optional<QString> s = stored.isValid() ? std::optional(stored.toString()) : std::nullopt;
    QCOMPARE(runModeFromPref(s), mode);
  }

  // The list is in order of preference, and unsupported languages are passed over: de-DE, zh-CN
  // gives Chinese because German is skipped, while en-GB, zh-CN gives English because the first
  // entry already matches. Script and region do not matter, and both the hyphen and the underscore
  // are accepted as separators. With no match, or an empty list, the result is English.
  void languageChoice_data() {
    QTest::addColumn<QStringList>("preferred");
    QTest::addColumn<AppLocalizations>("chosen");
    QTest::newRow("chinese") << QStringList{"zh-CN"} << AppLocalizations::ChineseLocalizations;
    QTest::newRow("chinese, other region") << QStringList{"zh-Hant-TW"} << AppLocalizations::ChineseLocalizations;
    QTest::newRow("underscore form") << QStringList{"zh_TW"} << AppLocalizations::ChineseLocalizations;
    QTest::newRow("german") << QStringList{"de-DE"} << AppLocalizations::EnglishLocalizations;
    QTest::newRow("german then chinese") << QStringList{"de-DE", "zh-CN"} << AppLocalizations::ChineseLocalizations;
    QTest::newRow("english first") << QStringList{"en-GB", "zh-CN"} << AppLocalizations::EnglishLocalizations;
    QTest::newRow("none") << QStringList{} << AppLocalizations::EnglishLocalizations;
  }

  void languageChoice() {
    QFETCH(QStringList, preferred);
    QFETCH(AppLocalizations, chosen);
    QCOMPARE(resolveLocalizations(preferred), chosen);
  }

  // Unlike resolveLocalizations, which falls back to English, loadLocalizations returns an error
  // for an unsupported code, so its caller has to check the result before using the value.
  void localisationFactory() {
    QCOMPARE(supportedLanguages(), (QStringList{"en", "zh"}));
    QVERIFY(isSupportedLanguage("zh"));
    QVERIFY(!isSupportedLanguage("de"));
    QCOMPARE(loadLocalizations("en").value(), AppLocalizations::EnglishLocalizations);
    QCOMPARE(loadLocalizations("zh").value(), AppLocalizations::ChineseLocalizations);
    auto de = loadLocalizations("de");
    QVERIFY(!de.has_value());
    QVERIFY(de.error().contains("de"));
    QCOMPARE(canonicalLanguageCode("iw"), QStringLiteral("he"));
    QCOMPARE(canonicalLanguageCode("in"), QStringLiteral("id"));
    // Mapping an old code to its current one does not make the language supported: "iw" becomes
    // "he", which is not in the list of en and zh.
    QVERIFY(!loadLocalizations("iw").has_value());
  }

  // Walks the whole table before trying the Language object. Ids must be unique because appText
  // returns the first match while textMap keeps the last one inserted, so a duplicate could show
  // different words depending on the route taken.
  void textTableAndLanguage() {
    QSet<QString> ids;
    for (const TextPair& t : textTable()) {
      QVERIFY2(!ids.contains(t.id), t.id);
      ids.insert(t.id);
      // Reads the first character of each text, so an empty string in either language fails. A new
      // entry therefore needs both texts filled in.
      QVERIFY(*t.zh && *t.en);
    }
    Language lang(AppLocalizations::ChineseLocalizations);
    QVERIFY(lang.isChinese());
    QCOMPARE(lang.texts().value("inner_error").toString(), QStringLiteral("内部异常"));
    // The spy has to be connected before setActive, or the signal would be missed. Exactly one
    // emission is expected for one switch.
    QSignalSpy changed(&lang, &Language::changed);
    lang.setActive(AppLocalizations::EnglishLocalizations);
    QCOMPARE(changed.size(), 1);
    QVERIFY(!lang.isChinese());
    QCOMPARE(lang.text("inner_error"), QStringLiteral("Inner Error"));
    // An unknown id comes back as the text itself instead of an empty string.
    QCOMPARE(lang.text("no_such_text"), QStringLiteral("no_such_text"));
  }

  // The first Preferences object lives in its own scope and is destroyed before the second opens
  // the same directory, so the values read afterwards come from what was stored there and not from
  // the first object's memory.
  void preferencesPersist() {
    QTemporaryDir dir;
    {
      Preferences p(dir.path());
      QVERIFY(p.setText(pref::kDnsAddr, "google"));
      QVERIFY(p.setFlag(pref::kIntroduce, true));
      QVERIFY(p.setTextList(pref::kBackupHosts, {"a", "b"}));
      QVERIFY(p.saveDeviceUuid("uuid1"));
      QVERIFY(p.setText(pref::kRunMode, "tun"));
      // Set and then removed, so the check below proves that a removal is persisted too, and not
      // just that the key was never written.
      QVERIFY(p.remove(pref::kRunMode));
    }
    Preferences again(dir.path());
    QCOMPARE(again.text(pref::kDnsAddr).value_or(""), QStringLiteral("google"));
    QCOMPARE(again.flag(pref::kIntroduce).value_or(false), true);
    QCOMPARE(again.readBackupHostsPref().value_or(QStringList{}), (QStringList{"a", "b"}));
    QCOMPARE(again.readDeviceUuid().value_or(""), QStringLiteral("uuid1"));
    QVERIFY(!again.text(pref::kRunMode).has_value());
    // A flag that was never written is nullopt, not false, which lets callers tell "not set" from
    // "switched off".
    QVERIFY(!again.flag(pref::kBindEmail).has_value());
  }

  // A value of the wrong JSON type counts as absent; nothing is converted. The number 5 does not
  // become the text "5", "yes" does not become true, and the list ["a",1] is rejected whole
  // instead of being cut down to ["a"].
  void preferencesWrongTypes() {
    QTemporaryDir dir;
    QFile f(dir.filePath("preferences.json"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"({"uuid":5,"introduce":"yes","backuph":["a",1],"proxy_model":null,"dns_addr":["x"]})");
    // Closing flushes the bytes to disk, which must happen before Preferences reads the file.
    f.close();
    Preferences p(dir.path());
    QVERIFY(!p.readDeviceUuid().has_value());
    QVERIFY(!p.flag(pref::kIntroduce).has_value());
    QVERIFY(!p.readBackupHostsPref().has_value());
    QVERIFY(!p.text(pref::kProxyModel).has_value());
    // The null entry arrives as nullopt, so the wrong type ends in the same default mode as a
    // missing key.
    QCOMPARE(proxyModeFromPref(p.text(pref::kProxyModel)), ProxyMode::AUTO_DNS);
    QVERIFY(!p.text(pref::kDnsAddr).has_value());
    // A typed write replaces the wrong value.
    QVERIFY(p.saveDeviceUuid("uuid2"));
    // Reads through a new object while p is still alive, so a save must have reached the disk by
    // the time it returns and cannot wait for the destructor.
    QCOMPARE(Preferences(dir.path()).readDeviceUuid().value_or(""), QStringLiteral("uuid2"));
  }

  // The JSON stops inside a string, so the file as a whole cannot be parsed. The store then
  // behaves as if it were empty, and the next save must leave a readable file behind.
  void damagedPreferencesFile() {
    QTemporaryDir dir;
    QFile f(dir.filePath("preferences.json"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("{\"uuid\": \"trunc");
    f.close();
    Preferences p(dir.path());
    QVERIFY(!p.readDeviceUuid().has_value());
    QVERIFY(p.saveDeviceUuid("fresh"));
    QCOMPARE(Preferences(dir.path()).readDeviceUuid().value_or(""), QStringLiteral("fresh"));
  }

  // Follows one token through its life: absent, saved, replaced, empty, cleared. The steps build
  // on each other, so their order matters.
  void tokenInSecretStore() {
    QTemporaryDir dir;
    Preferences p(dir.path());
    QVERIFY(!p.readToken().has_value());
    QVERIFY(p.saveToken("secret-token"));
    QCOMPARE(p.readToken().value_or(""), QStringLiteral("secret-token"));
    const QString file = dir.filePath("secrets/token");
    // Qt reports the current user's rights in the User bits besides the Owner bits, so those are
    // masked out. What remains must be exactly owner read and write, 0600 in Unix terms; any
    // group, other or execute bit fails the comparison.
    QCOMPARE(QFile::permissions(file) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The directory also needs the execute bit, since without it the owner could not open files
    // inside: 0700 in Unix terms.
    QCOMPARE(QFile::permissions(dir.filePath("secrets")) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser |
                                                             QFileDevice::ExeUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY(p.saveToken("second"));  // the replacement keeps the owner-only mode
    QCOMPARE(QFile::permissions(file) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    // The token never reaches the preference file.
    QFile prefsFile(dir.filePath("preferences.json"));
    // A missing file passes, because saving a token alone need not create it. If the file exists
    // it must open, and it must not contain the token saved last.
    QVERIFY(!prefsFile.exists() || (prefsFile.open(QIODevice::ReadOnly) && !prefsFile.readAll().contains("second")));
    // An empty token is a stored token.
    QVERIFY(p.saveToken(""));
    // In Qt a null QString equals an empty one, so this compares a present empty token with a
    // present empty value. A nullopt result would fail.
    QCOMPARE(Preferences(dir.path()).readToken(), std::optional<QString>(QString()));
    QVERIFY(p.clearToken());
    QVERIFY(!p.readToken().has_value());
    // Clearing when nothing is stored succeeds as well, so callers need not check first.
    QVERIFY(p.clearToken());
  }

  // The host getters and setters work with plain addresses, while the underlying preference text
  // holds the encrypted Base64 form.
  void storedHosts() {
    QTemporaryDir dir;
    Preferences p(dir.path());
    QVERIFY(!p.readResolveHost().has_value());
    QVERIFY(p.saveMainHost("https://m.example"));
    const QString stored = p.text(pref::kMainHost).value_or("");
    // Comparing two separate encryptions works only while the same input and key give the same
    // output. If the cipher took a fresh random value on each call, this check would have to
    // decrypt the stored text instead.
    QCOMPARE(stored, encryptToBase64("https://m.example").value());
    QVERIFY(p.setText(pref::kResolveHost, encryptToBase64("https://r.example").value()));
    QCOMPARE(p.readResolveHost().value_or(""), QStringLiteral("https://r.example"));
    // Text that cannot be decrypted reads as absent, so the raw stored string is never handed out
    // as a host.
    QVERIFY(p.setText(pref::kResolveHost, "garbage"));
    QVERIFY(!p.readResolveHost().has_value());
  }
};

// Creates a QCoreApplication instead of a GUI application, so the tests run without a display. The
// moc include after it is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(SharedTest)
#include "shared_test.moc"
