// The user's rule file and the settings stored beside it: what typed text
// becomes a rule, the exact bytes additions and deletions leave in the file,
// files the editor must not damage, and the stored proxy model, run mode,
// DNS choice and server address.

#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/local/preferences.h"
#include "app/core/local/rule_files.h"
#include "app/core/local/test_support.h"
#include "app/core/pages/dns_presets.h"
#include "app/core/pages/rule_editor.h"
#include "app/core/pages/settings_page.h"

using namespace zelmio::app;

namespace {

// The placeholder keeps a file that cannot be opened distinct from an empty one when a test
// compares bytes.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Returns void because QVERIFY and QCOMPARE leave the function with a plain return. A failure here
// ends the helper only; the calling test runs on, already marked as failed. The bytes reach the
// disk when f closes at the end of the helper.
void writeAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(f.write(bytes), bytes.size());
}

}  // namespace

// Qt Test runs each private slot as a test of its own; a slot whose name ends in _data fills the
// table for the slot of the same name without that ending. Tests that touch files make their own
// temporary folder, so they do not depend on each other's order.
class RuleEditorTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once, before the first test. serverAddressStoredEncrypted is the test that calls
  // saveResolveHost and so needs encryption to work.
  void initTestCase() { testing::installGeneratedPayloadKey(); }

  // What the add-rule dialog makes of a typed text: "" for no rule and no
  // notice, "!" for the invalid-input notice, else the rule.
  void typedTextBecomesARule_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("rule");
    QTest::newRow("domain") << "x.example" << "PROXY" << "DOMAIN-SUFFIX,x.example,PROXY";
    QTest::newRow("address with everything") << "https://someone@Mail.Site.example:8443/inbox" << "DIRECT"
                                             << "DOMAIN-SUFFIX,Mail.Site.example,DIRECT";
    // The query has no cut of its own: it goes with the path, since everything from the first "/"
    // is dropped.
    QTest::newRow("http scheme and path") << "http://a.bc/x?y" << "REJECT" << "DOMAIN-SUFFIX,a.bc,REJECT";
    QTest::newRow("surrounding spaces") << "  x.example  " << "PROXY" << "DOMAIN-SUFFIX,x.example,PROXY";
    // The scheme comparison is case-sensitive, so the cuts at "/" and ":" leave "HTTP", a single
    // label, which is no domain.
    QTest::newRow("upper-case scheme is not cut") << "HTTP://Site.example" << "PROXY" << "!";
    QTest::newRow("one label") << "localhost" << "PROXY" << "!";
    QTest::newRow("last label of one letter") << "a.b" << "PROXY" << "!";
    QTest::newRow("two letters") << "a.bc" << "PROXY" << "DOMAIN-SUFFIX,a.bc,PROXY";
    // The user part is cut only when "@" stands after the first character. Here it stays in the
    // host, and the pattern refuses it.
    QTest::newRow("leading @ is not a user part") << "@a.bc" << "PROXY" << "!";
    // The whole host has 72 characters, well under the limit of 253, so it is the label limit that
    // refuses it. The next row is the longest label that passes.
    QTest::newRow("label of 64") << QString(64, u'a') + ".example" << "PROXY" << "!";
    QTest::newRow("label of 63") << QString(63, u'a') + ".example" << "PROXY"
                                 << "DOMAIN-SUFFIX," + QString(63, u'a') + ".example,PROXY";
    QTest::newRow("hyphen at a label's end") << "a-.example" << "PROXY" << "!";
    QTest::newRow("ipv4") << "192.0.2.1" << "PROXY" << "IP-CIDR,192.0.2.1/32,PROXY";
    QTest::newRow("ipv4 cidr as typed") << "10.0.0.0/8" << "DIRECT" << "IP-CIDR,10.0.0.0/8,DIRECT";
    QTest::newRow("host bits kept") << "10.1.2.3/8" << "DIRECT" << "IP-CIDR,10.1.2.3/8,DIRECT";
    QTest::newRow("prefix 33") << "10.0.0.0/33" << "PROXY" << "!";
    QTest::newRow("octet 256") << "1.2.3.256" << "PROXY" << "!";
    QTest::newRow("leading zero") << "01.2.3.4" << "PROXY" << "!";
    QTest::newRow("three octets") << "1.2.3" << "PROXY" << "!";
    QTest::newRow("prefix not a number") << "10.0.0.0/x" << "PROXY" << "!";
    QTest::newRow("ipv6") << "2001:db8::1" << "REJECT" << "IP-CIDR,2001:db8::1/128,REJECT";
    QTest::newRow("ipv6 cidr as typed") << "2001:db8::/32" << "PROXY" << "IP-CIDR,2001:db8::/32,PROXY";
    QTest::newRow("ipv6 prefix 129") << "2001:db8::/129" << "PROXY" << "!";
    QTest::newRow("two double colons") << "1::2::3" << "PROXY" << "!";
    // "12345" is one hex digit too long for a group; the rest of the address would pass.
    QTest::newRow("group of five") << "2001:db8::12345" << "PROXY" << "!";
    QTest::newRow("empty") << "" << "PROXY" << "";
    // Not empty as typed, so it counts as input; trimming leaves nothing that either test accepts.
    QTest::newRow("spaces only") << "   " << "PROXY" << "!";
    // Over the limit of 2048 characters, so ruleFromInput refuses this row and the next before
    // trimming or matching.
    QTest::newRow("very long") << QString(100000, u'a') + ".example" << "PROXY" << "!";
    QTest::newRow("very long digits") << QString(100000, u'1') << "PROXY" << "!";
  }
  // The expected text also picks the check: the rule itself is compared only when a rule is
  // expected, as the other two kinds carry none.
  void typedTextBecomesARule() {
    QFETCH(QString, typed);
    QFETCH(QString, action);
    QFETCH(QString, rule);
    const RuleInput in = ruleFromInput(typed, action);
    if (rule.isEmpty()) {
      QCOMPARE(in.kind, RuleInput::Kind::Empty);
    } else if (rule == QLatin1String("!")) {
      QCOMPARE(in.kind, RuleInput::Kind::Invalid);
    } else {
      QCOMPARE(in.kind, RuleInput::Kind::Rule);
      QCOMPARE(in.rule, rule);
    }
  }

  // The address tests on their own, zones included: the zone is ignored by
  // the test and kept in the rule.
  void addressTests() {
    QVERIFY(isIpv6Address(QStringLiteral("fe80::1%eth0")));
    QCOMPARE(normalizeRuleNetwork(QStringLiteral("fe80::1%eth0")).value_or(QString()),
             QStringLiteral("fe80::1%eth0/128"));
    QVERIFY(isIpv4Address(QStringLiteral("0.0.0.0")));
    // The plain address test refuses any "/", so a CIDR is not taken for a single address and
    // given a second prefix.
    QVERIFY(!isIpv4Address(QStringLiteral("1.2.3.4/32")));
    QVERIFY(!isIpv4Address(QStringLiteral("١.2.3.4")));  // digits of another script
    // Zero is the lower end of the prefix range and has to pass, here and for "::/0" below.
    QVERIFY(isIpv4Cidr(QStringLiteral("1.2.3.4/0")));
    QVERIFY(!isIpv4Cidr(QStringLiteral("1.2.3.4/32/1")));
    // "::" splits into three empty parts, which is within the two to eight that the test allows.
    QVERIFY(isIpv6Cidr(QStringLiteral("::/0")));
    QVERIFY(!isIpv6Address(QStringLiteral("1:2:3:4:5:6:7:8:9")));
    QVERIFY(!isIpv6Address(QStringLiteral("x::1")));
  }

  // From a fresh folder: add, list, delete, in the exact bytes the engine reads.
  void editsLeaveExactBytes() {
    QTemporaryDir dir;
    QVERIFY(prepareRuleFiles(dir.path()));
    const QString path = manualRulePath(dir.path());
    QCOMPARE(readAll(path), QByteArray("[Rule]"));
    // The "?" fallback would show up if the read failed, so this proves a readable file without
    // rules and not a missing one.
    QCOMPARE(readManualRules(path).value_or(QStringList{"?"}), QStringList{});

    QVERIFY(appendManualRule(path, ruleFromInput(QStringLiteral("x.example"), QStringLiteral("PROXY")).rule));
    QCOMPARE(readAll(path), QByteArray("[Rule]\nDOMAIN-SUFFIX,x.example,PROXY"));
    // Adding and then deleting has to give back the first bytes exactly, with no line break left
    // after "[Rule]".
    QVERIFY(deleteManualRule(path, QStringLiteral("x.example")));
    QCOMPARE(readAll(path), QByteArray("[Rule]"));

    // "data.example" ends in "a.example", so a deletion that compared only part of the value would
    // take it too. The three a.example rules differ in action or repeat each other, and one
    // deletion has to remove them all.
    for (const char* r : {"DOMAIN-SUFFIX,a.example,PROXY", "DOMAIN-SUFFIX,data.example,DIRECT",
                          "DOMAIN-SUFFIX,a.example,REJECT", "IP-CIDR,10.0.0.0/8,DIRECT",
                          "DOMAIN-SUFFIX,a.example,PROXY"}) {
      QVERIFY(appendManualRule(path, QString::fromLatin1(r)));
    }
    QCOMPARE(readManualRules(path)->size(), 5);  // the same rule may stand twice
    QVERIFY(deleteManualRule(path, QStringLiteral("a.example")));
    QCOMPARE(readAll(path), QByteArray("[Rule]\nDOMAIN-SUFFIX,data.example,DIRECT\nIP-CIDR,10.0.0.0/8,DIRECT"));
    // Deleting a value no rule has rewrites the same lines.
    QVERIFY(deleteManualRule(path, QStringLiteral("example")));
    QCOMPARE(readAll(path), QByteArray("[Rule]\nDOMAIN-SUFFIX,data.example,DIRECT\nIP-CIDR,10.0.0.0/8,DIRECT"));
  }

  // Lines written by hand: other shapes are neither listed nor touched, and
  // every kind of line break counts.
  void handWrittenLines() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("acl_manual.conf"));
    writeAll(path, "# mine\r\n[Rule]\r\nDOMAIN,a.example,PROXY\rIP-CIDR,1.2.3.4/32\n\nGEOIP,CN,DIRECT,extra\n"
                   "DOMAIN-KEYWORD,a.example,REJECT");
    QCOMPARE(readManualRules(path).value(),
             (QStringList{"DOMAIN,a.example,PROXY", "DOMAIN-KEYWORD,a.example,REJECT"}));
    QVERIFY(appendManualRule(path, QStringLiteral("DOMAIN-SUFFIX,b.example,DIRECT")));
    QVERIFY(deleteManualRule(path, QStringLiteral("a.example")));
    // Both a.example rules are gone although their types differ. The blank line, the comment and
    // the lines of other shapes keep their place, and the "\r\n" and "\r" breaks have become "\n".
    QCOMPARE(readAll(path),
             QByteArray("# mine\n[Rule]\nIP-CIDR,1.2.3.4/32\n\nGEOIP,CN,DIRECT,extra\nDOMAIN-SUFFIX,b.example,DIRECT"));
  }

  // A missing file stays missing; one that is not UTF-8 is not rewritten.
  void filesTheEditorMustNotDamage() {
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("acl/acl_manual.conf"));
    QVERIFY(!readManualRules(missing));
    QVERIFY(!appendManualRule(missing, QStringLiteral("DOMAIN-SUFFIX,x.example,PROXY")));
    QVERIFY(!deleteManualRule(missing, QStringLiteral("x.example")));
    QVERIFY(!QFile::exists(missing));

    const QString binary = dir.filePath(QStringLiteral("latin1.conf"));
    // In UTF-8 the byte E9 opens a sequence of three bytes, and the "." after it cannot continue
    // one. The second rule is plain ASCII, yet it must not be deleted either, because the file is
    // refused as a whole.
    const QByteArray bytes("[Rule]\nDOMAIN-SUFFIX,caf\xe9.example,PROXY\nDOMAIN-SUFFIX,x.example,PROXY");
    writeAll(binary, bytes);
    QVERIFY(!readManualRules(binary));
    QVERIFY(!deleteManualRule(binary, QStringLiteral("x.example")));
    QCOMPARE(readAll(binary), bytes);

    if (::geteuid() != 0) {  // root writes through any mode
      const QString locked = dir.filePath(QStringLiteral("locked.conf"));
      writeAll(locked, "[Rule]");
      QVERIFY(QFile::setPermissions(locked, QFileDevice::ReadOwner));
      QVERIFY(!appendManualRule(locked, QStringLiteral("DOMAIN-SUFFIX,x.example,PROXY")));
      QCOMPARE(readAll(locked), QByteArray("[Rule]"));
    }
  }

  void storedChoices() {
    QTemporaryDir dir;
    Preferences prefs(dir.path());
    // A fresh folder holds no stored choice, so these are the defaults; a DNS choice has none and
    // reads as absent.
    QCOMPARE(readProxyModel(prefs), ProxyMode::AUTO_DNS);
    QCOMPARE(readRunMode(prefs), WindowsRunMode::System);
    QVERIFY(!readDnsAddr(prefs));
    for (ProxyMode m : {ProxyMode::GLOBAL_PROXY, ProxyMode::AUTO_WHITE, ProxyMode::AUTO_DNS, ProxyMode::DIRECT}) {
      QVERIFY(saveProxyModel(prefs, m));
      QCOMPARE(readProxyModel(prefs), m);
    }
    QVERIFY(!saveProxyModel(prefs, ProxyMode::RESERVED));
    // The loop above ended with DIRECT stored, so reading AUTO_DNS here shows that an unknown text
    // falls back to the default and not to the earlier value.
    QVERIFY(prefs.setText(pref::kProxyModel, QStringLiteral("Direct")));
    QCOMPARE(readProxyModel(prefs), ProxyMode::AUTO_DNS);
    // The run mode is matched by case: "TUN" reads as the default, "tun" as Tun.
    QVERIFY(prefs.setText(pref::kRunMode, QStringLiteral("TUN")));
    QCOMPARE(readRunMode(prefs), WindowsRunMode::System);
    QVERIFY(prefs.setText(pref::kRunMode, QStringLiteral("tun")));
    QCOMPARE(readRunMode(prefs), WindowsRunMode::Tun);
    QVERIFY(saveDnsAddr(prefs, QStringLiteral("tencent")));
    QCOMPARE(readDnsAddr(prefs).value_or(QString()), QStringLiteral("tencent"));
    // An unknown key shares the secure value of "ali" but not its bare one, so a change to the
    // fallback must keep the two apart.
    QCOMPARE(dnsPreset(QStringLiteral("nope")).secure, dnsPreset(QStringLiteral("ali")).secure);
    QVERIFY(dnsPreset(QStringLiteral("nope")).bare != dnsPreset(QStringLiteral("ali")).bare);
  }

  void serverAddressCheck_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("https host") << "https://resolve.example.com" << true;
    QTest::newRow("https with port and path") << "https://203.0.113.9:8443/r" << true;
    // The prefix test ignores case and QUrl lowers the scheme, so the later comparison with
    // "https" holds as well.
    QTest::newRow("upper-case scheme") << "HTTPS://resolve.example.com" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("no dot") << "https://localhost" << false;
    QTest::newRow("plain host") << "resolve.example.com" << false;
    QTest::newRow("http") << "http://resolve.example.com" << false;
    QTest::newRow("ftp") << "ftp://resolve.example.com" << false;
    QTest::newRow("user part") << "https://me:pw@resolve.example.com" << false;
    QTest::newRow("query") << "https://resolve.example.com/?a=1" << false;
    QTest::newRow("space inside") << "https://resolve example.com" << false;
    // Has a dot and the right prefix, so the refusal has to come from the parsed URL.
    QTest::newRow("no host") << "https://.:443" << false;
    // Refused by length alone, before QUrl parses it.
    QTest::newRow("very long") << "https://" + QString(100000, u'a') + ".example" << false;
  }
  void serverAddressCheck() {
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QCOMPARE(isAcceptedServerAddress(text), accepted);
  }

  // Stored in payload form, never in the clear, and read back whole.
  void serverAddressStoredEncrypted() {
    QTemporaryDir dir;
    Preferences prefs(dir.path());
    const QString address = QStringLiteral("https://resolve.example.com");
    QVERIFY(saveResolveHost(prefs, address));
    QCOMPARE(prefs.readResolveHost().value_or(QString()), address);
    // Looked for twice: in the stored value and, below, in the bytes of the preferences file.
    QVERIFY(!prefs.text(pref::kResolveHost).value().contains(QStringLiteral("resolve")));
    QVERIFY(!readAll(dir.filePath(QStringLiteral("preferences.json"))).contains("resolve.example"));
  }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(RuleEditorTest)
#include "rule_editor_test.moc"
