// The site settings record: what a reply must hold, the defaults of missing
// parts, the JSON written to the cache, merging, and which version texts may
// name a cache file.

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/backend/site_config.h"
#include "app/core/local/test_support.h"

using namespace zelmio::app;

namespace {

// The shortest members text the reader accepts. Rows that test another part append it after a
// comma, so a refusal comes from that part and not from missing contacts.
const char* kSys = "\"sys\":{\"email\":\"e\",\"telegram\":\"t\",\"web_side\":\"w\"}";

// Adds the outer braces, so callers pass bare members. The inner value() throws when the text is
// not JSON, so a typing slip in a row cannot pass for a refusal by siteConfigFromJson.
std::expected<SiteConfig, FormatError> read(const QString& members) {
  return siteConfigFromJson(parseJsonValue(QByteArray("{") + members.toUtf8() + "}").value());
}

}  // namespace

class SiteConfigTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs before the other slots. The reader takes no settings argument, so the DNS pair expected
  // for a missing "dns" part has to be installed process-wide first.
  void initTestCase() {
    testing::installGeneratedPayloadKey({{QString::fromLatin1(kPublicDohResolverSetting), "doh://d"},
                                         {QString::fromLatin1(kPublicPlainResolverSetting), "p"}});
  }

  void reading_data() {
    QTest::addColumn<QString>("members");
    QTest::addColumn<bool>("ok");
    const QString sys = QString::fromLatin1(kSys);
    QTest::newRow("only sys") << sys << true;
    QTest::newRow("no sys") << "\"backup\":[]" << false;
    QTest::newRow("sys null") << "\"sys\":null" << false;
    QTest::newRow("sys without web_side") << "\"sys\":{\"email\":\"e\",\"telegram\":\"t\"}" << false;
    QTest::newRow("sys email a number") << "\"sys\":{\"email\":1,\"telegram\":\"t\",\"web_side\":\"w\"}" << false;
    // An explicit null counts as a missing part for these five, while "sys" above refuses it.
    QTest::newRow("parts null take defaults") << sys + ",\"control\":null,\"version\":null,\"backup\":null,\"acl\":null,\"dns\":null"
                                              << true;
    // The struct's own default for special_node_null_notice does not fill a gap in a part that is
    // present.
    QTest::newRow("control incomplete") << sys + ",\"control\":{\"ios_pay\":true,\"risk_notify\":true}" << false;
    // Flags must be JSON booleans; 1 is not taken as true.
    QTest::newRow("control flag a number")
        << sys + ",\"control\":{\"special_node_null_notice\":1,\"ios_pay\":true,\"risk_notify\":true}" << false;
    // Only md5 is missing here. The empty note and url are not the cause, as merging() reads such
    // texts successfully.
    QTest::newRow("version incomplete") << sys + ",\"version\":{\"os\":\"w\",\"version\":\"1\",\"note\":\"\",\"url\":\"\"}" << false;
    QTest::newRow("version a text") << sys + ",\"version\":\"1\"" << false;
    QTest::newRow("backup not a list") << sys + ",\"backup\":\"h\"" << false;
    // One wrong entry refuses the whole record; it is not dropped as AppSettings::textList would
    // do.
    QTest::newRow("backup entry a number") << sys + ",\"backup\":[\"h\",1]" << false;
    QTest::newRow("acl without md5") << sys + ",\"acl\":{\"url\":\"u\"}" << false;
    QTest::newRow("dns bare a list") << sys + ",\"dns\":{\"secure\":\"s\",\"bare\":[]}" << false;
    QTest::newRow("unknown members ignored") << sys + ",\"extra\":{\"x\":1}" << true;
  }

  void reading() {
    QFETCH(QString, members);
    QFETCH(bool, ok);
    QCOMPARE(read(members).has_value(), ok);
  }

  void defaultsOfMissingParts() {
    const SiteConfig c = read(QString::fromLatin1(kSys)).value();
    QCOMPARE(c.control, (SiteControlFlags{false, true, false}));
    QVERIFY(!c.version);
    QVERIFY(c.backup.isEmpty());
    QCOMPARE(c.acl, AclFileInfo{});
    QCOMPARE(c.dns, (DnsPair{"doh://d", "p"}));
    // The reader and the pre-load defaults must agree on the pair, or a reply without "dns" would
    // change the resolver.
    QCOMPARE(defaultSiteConfig(appSettings()).dns, c.dns);
  }

  // The cache file's JSON: keys in their order, an absent version as null;
  // and it reads back to the same record.
  void writtenForm() {
    SiteConfig c = read(QString::fromLatin1(kSys)).value();
    // Compared as exact text, so a reordered key or an omitted null fails even though the JSON
    // would mean the same.
    const QString expected = QString::fromUtf8(
        "{\"sys\":{\"email\":\"e\",\"telegram\":\"t\",\"web_side\":\"w\"},"
        "\"control\":{\"special_node_null_notice\":false,\"ios_pay\":true,\"risk_notify\":false},"
        "\"version\":null,\"backup\":[],\"acl\":{\"url\":\"\",\"md5\":\"\"},\"dns\":{\"secure\":\"doh://d\",\"bare\":\"p\"}}");
    QCOMPARE(siteConfigToJson(c).text(), expected);
    // The quotes in the note make the round trip cover escaping as well.
    c.version = AppVersionInfo{"win", "2", "note \"x\"", "u", "m"};
    c.backup = {"h1", "h2"};
    c.acl = {"https://a/acl", "abc"};
    QCOMPARE(siteConfigFromJson(parseJsonValue(siteConfigToJson(c).serialize()).value()).value(), c);
  }

  void merging() {
    SiteConfig held = defaultSiteConfig(appSettings());
    SiteConfig first = read(QString::fromLatin1(kSys) +
                            ",\"version\":{\"os\":\"w\",\"version\":\"3\",\"note\":\"\",\"url\":\"\",\"md5\":\"\"},\"backup\":[\"a\",\"b\"]")
                           .value();
    // Every part of the held defaults gives way here, contacts included, because the first load
    // carries a version too.
    mergeSiteConfig(held, first);
    QCOMPARE(held, first);
    SiteConfig second = read(QString::fromLatin1(kSys) + ",\"backup\":[\"c\"],\"control\":{\"special_node_null_notice\":true,\"ios_pay\":false,\"risk_notify\":true}").value();
    mergeSiteConfig(held, second);
    QCOMPARE(held.version->version, QStringLiteral("3"));  // kept: the new one has none
    // The list is replaced, not extended: a, b followed by c leaves just c.
    QCOMPARE(held.backup, QStringList{"c"});
    QCOMPARE(held.control, (SiteControlFlags{true, false, true}));
  }

  void versionTexts_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("safe");
    QTest::newRow("digits") << "7" << true;
    QTest::newRow("dotted") << "1.2.3" << true;
    QTest::newRow("all kinds") << "aZ09._-" << true;
    // 64 is the longest accepted length; the row with 65 fixes the other side of the limit.
    QTest::newRow("64") << QString(64, u'x') << true;
    // Only the exact names "." and ".." are refused, so a longer run of dots is an ordinary file
    // name.
    QTest::newRow("three dots") << "..." << true;
    QTest::newRow("65") << QString(65, u'x') << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("slash") << "a/b" << false;
    QTest::newRow("backslash") << "a\\b" << false;
    // Guards against a pattern ending in $, which in Qt's regular expressions also matches just
    // before a final newline.
    QTest::newRow("newline at end") << "7\n" << false;
    // An Arabic-Indic digit: a check that asks Unicode whether a character is a digit would let it
    // through.
    QTest::newRow("non-ASCII digit") << QString::fromUtf8("٣") << false;
    QTest::newRow("colon") << "c:" << false;
  }

  void versionTexts() {
    QFETCH(QString, version);
    QFETCH(bool, safe);
    QCOMPARE(isSafeVersionText(version), safe);
  }

  void filesAndDigests() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.txt"));
    // A missing file gives no digest, which keeps it distinct from an empty file, whose digest is
    // checked below.
    QVERIFY(!fileMd5(path));
    QVERIFY(writeTextFile(path, QStringLiteral("abc")));
    QCOMPARE(*fileMd5(path), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
    // Writing an empty text over "abc" must leave no old bytes; the digest expected next is that
    // of zero bytes.
    QVERIFY(writeTextFile(path, QString()));
    QCOMPARE(*fileMd5(path), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    // The parent folder is not created on demand, so the write reports failure.
    QVERIFY(!writeTextFile(dir.filePath(QStringLiteral("missing/f.txt")), QStringLiteral("x")));
  }
};

QTEST_GUILESS_MAIN(SiteConfigTest)
#include "site_config_test.moc"
