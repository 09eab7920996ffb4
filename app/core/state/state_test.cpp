// The shared holders on their own: the engine configuration and its exact
// JSON, the account's remaining traffic, the line lists, the sign-in reply
// record, and the outbound record of a line.

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include "app/core/local/test_support.h"
#include "app/core/state/holders.h"

using namespace zelmio::app;

namespace {

// The value under test sits under "v" because a JSON document holds only an object or a list at
// its top, while some rows need a bare number. Malformed text yields an undefined value, so a typo
// in a row looks the same as a refused record.
QJsonValue json(const char* text) {
  return QJsonDocument::fromJson(QByteArray(text)).object().value(QLatin1String("v"));
}

// The data rows below cut and replace exact pieces of this text. Changing its spacing or key order
// would make a replacement miss, and the row would then test the unchanged, valid profile.
const char* kProfile =
    R"({"uid":42,"user_name":"u","nick_name":"n","email":"e@x.io","inviter":"INV1","token":"tok",)"
    R"("role":3,"time":9,"flow":100,"pflow":200,"money":0,"agent":false})";

UserProfile profile(std::int64_t flow, std::int64_t pflow) {
  UserProfile p;
  p.uid = 42;
  p.flow = flow;
  p.pflow = pflow;
  return p;
}

}  // namespace

// Each slot builds its own holders, so the tests share nothing but the settings installed at the
// start. A slot with a _data partner runs once for each row.
class StateTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once before the other slots. The EngineSettings constructor reads these resolvers, and
  // the expected JSON of a fresh configuration repeats them.
  void initTestCase() {
    testing::installGeneratedPayloadKey(QJsonObject{{"public_doh_resolver", "doh://9.9.9.9:443#dns.quad9.net"},
                                                    {"public_plain_resolver", "9.9.9.9"}});
  }

  // Compares the whole text, so key order counts as well as values. A fresh record has no
  // white_host key but does have a null setting, and the default proxy mode AUTO_DNS is written as
  // 3.
  void freshConfigJson() {
    EngineSettings s;
    const char* expected = R"({"log":{"level":"debug","output":"console"},)"
                            R"("acl":{"main_rule_name":"acl_auto_white.conf","manual_rule_name":"acl_manual.conf",)"
                            R"("platform_rule_name":"acl_platform.conf","geoip_name":"geoip-cn-private.mmdb"},)"
                            R"("dns":{"platform":{"secure":"doh://9.9.9.9:443#dns.quad9.net","bare":"9.9.9.9"},)"
                            R"("setting":null,"local_dns":{"mode":2,"strategy":"fake_dns"}},)"
                            R"("ctl":{"report_flow":true,"report_log":false,"proxy_mode":3}})";
    QCOMPARE(configToJson(s.config()).text(),
             QString::fromUtf8(expected));
  }

  void configChanges() {
    EngineSettings s;
    QSignalSpy changed(&s, &EngineSettings::changed);
    s.addWhiteHost(QStringLiteral("https://a.example"));
    // The pipe in this host is here for the escaped form checked below; the first host has none
    // and must come out unchanged.
    s.addWhiteHost(QStringLiteral("https://b.example|x"));
    s.setSettingDns(QStringLiteral("doh://1.2.3.4:443#d.example"), QStringLiteral("1.2.3.4"));
    s.setPlatformDns(QStringLiteral("doh://5.6.7.8:443#p.example"), QStringLiteral("5.6.7.8"));
    s.setReportFlow(false);
    // Neither log value reaches the JSON: the expected text keeps "debug" and "console" although
    // the output is set to "file" here.
    s.config().log.level = LogLevel::DEBUG;
    s.config().log.output = QStringLiteral("file");
    s.config().acl.geoip_name.reset();
    // The calls above must all stay silent, as must direct edits through config().
    QCOMPARE(changed.size(), 0);
    s.setProxyMode(ProxyMode::GLOBAL_PROXY);
    QCOMPARE(changed.size(), 1);
    // Reads through the meta-object, as a page would, and so checks the property's getter too.
    // GLOBAL_PROXY has the code 0.
    QCOMPARE(s.property("proxyMode").toInt(), 0);
    const QString written = configToJson(s.config()).text(OrderedJson::Pipe::Escaped);
    const char* expected = R"({"log":{"level":"debug","output":"console"},)"
                       R"("acl":{"main_rule_name":"acl_auto_white.conf","manual_rule_name":"acl_manual.conf",)"
                       R"("platform_rule_name":"acl_platform.conf",)"
                       R"("white_host":["https://a.example","https://b.example\u007cx"]},)"
                       R"("dns":{"platform":{"secure":"doh://5.6.7.8:443#p.example","bare":"5.6.7.8"},)"
                       R"("setting":{"secure":"doh://1.2.3.4:443#d.example","bare":"1.2.3.4"},)"
                       R"("local_dns":{"mode":2,"strategy":"fake_dns"}},)"
                       R"("ctl":{"report_flow":false,"report_log":false,"proxy_mode":0}})";
    QCOMPARE(written, QString::fromUtf8(expected));
    s.setProxyMode(ProxyMode::AUTO_WHITE);
    // Checking only the end of the text works because ctl is the last object and proxy_mode its
    // last key.
    const char* globalThenWhite = R"("proxy_mode":1}})";
    QVERIFY(configToJson(s.config()).text().endsWith(QLatin1String(globalThenWhite)));
    s.setRunMode(WindowsRunMode::Tun);
    // Two proxy mode changes and one run mode change. The silent store that follows must leave the
    // count at 3.
    QCOMPARE(changed.size(), 3);
    s.storeRunMode(WindowsRunMode::System);
    QCOMPARE(changed.size(), 3);
  }

  void remainingTrafficOnlyGoesDown() {
    AccountState a;
    QSignalSpy changed(&a, &AccountState::changed);
    // With no profile set there is nothing to lower, so the update must create neither a total nor
    // a profile.
    a.updateRemainingTraffic(0, 0);
    QVERIFY(!a.remainingTraffic());
    QVERIFY(!a.profile());
    a.setUserProfile(profile(100, 200));
    // The sum decides, not the single counters: flow rises from 100 to 150, yet 150 + 100 = 250 is
    // below the 300 of the profile, so both counters are taken over.
    a.updateRemainingTraffic(150, 100);
    QCOMPARE(*a.remainingTraffic(), 250);
    QCOMPARE(a.profile()->flow, 150);
    // 200 + 100 = 300 is above the 250 now held, so the update is ignored.
    a.updateRemainingTraffic(200, 100);
    QCOMPARE(*a.remainingTraffic(), 250);
    // Zero is a valid lower total and not a sign of missing data, once a profile exists.
    a.updateRemainingTraffic(0, 0);
    QCOMPARE(*a.remainingTraffic(), 0);
    QCOMPARE(changed.size(), 2);
    // Counters at the edge of 64 bits never wrap into a lower sum.
    a.setUserProfile(profile(100, 0));
    // Added in 64 bits, these two would wrap to the lowest negative number and pass for a drop.
    // The total must stay at 100.
    a.updateRemainingTraffic(INT64_MAX, 1);
    QCOMPARE(*a.remainingTraffic(), 100);
    // The opposite edge: wrapped, this sum would be hugely positive; unwrapped, it is below any
    // total. In both cases 100 must remain.
    a.updateRemainingTraffic(INT64_MIN, -1);
    QCOMPARE(*a.remainingTraffic(), 100);
  }

  // An empty secret is ignored both before one is stored, when the holder stays without a value,
  // and after, when it must not wipe "s1".
  void loginSecretKeepsTheLastNonEmpty() {
    AccountState a;
    a.setLoginSecret(QString());
    QVERIFY(!a.loginSecret());
    a.setLoginSecret(QStringLiteral("s1"));
    a.setLoginSecret(QString());
    QCOMPARE(*a.loginSecret(), QStringLiteral("s1"));
  }

  // Each row spoils one thing in an otherwise valid profile, so a wrong result points straight at
  // the rule concerned.
  void profileRecord_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::newRow("complete") << QString::fromLatin1(kProfile) << true;
    QString noMoney = QString::fromLatin1(kProfile);
    // The comma goes with the key, so the text stays valid JSON and the row fails for the missing
    // key, not for its syntax.
    noMoney.replace(QLatin1String(R"("money":0,)"), QString());
    QTest::newRow("no money") << noMoney << false;
    QString textUid = QString::fromLatin1(kProfile);
    textUid.replace(QLatin1String(R"("uid":42)"), QLatin1String(R"("uid":"42")"));
    QTest::newRow("uid as text") << textUid << false;
    // JSON has a single number type, so an integer field has to refuse 1.5 itself and not cut it
    // down to 1.
    QString fracFlow = QString::fromLatin1(kProfile);
    fracFlow.replace(QLatin1String(R"("flow":100)"), QLatin1String(R"("flow":1.5)"));
    QTest::newRow("fractional flow") << fracFlow << false;
    QString agentNum = QString::fromLatin1(kProfile);
    agentNum.replace(QLatin1String(R"("agent":false)"), QLatin1String(R"("agent":0)"));
    QTest::newRow("agent as number") << agentNum << false;
    QTest::newRow("list") << "[]" << false;
  }
  void profileRecord() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    // The joined byte array is a temporary that lives to the end of this statement, long enough
    // for json to copy it.
    const QJsonValue v = json(("{\"v\":" + text.toUtf8() + "}").constData());
    const auto p = userProfileFromJson(v);
    QCOMPARE(p.has_value(), ok);
    // A refused record has no value, so the fields may be read only for the rows that expect
    // success.
    if (ok) {
      QCOMPARE(p->uid, 42);
      QCOMPARE(p->token, QStringLiteral("tok"));
      QCOMPARE(p->pflow, 200);
    }
  }

  void loginRecord_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("finger");
    const QString user = QString::fromLatin1(kProfile);
    // Pins may be text or numbers: 12 comes back as "12", in its original place in the list.
    QTest::newRow("with pins") << R"({"version":"7","secret":"s","user_info":)" + user + R"(,"finger":["ab",12]})"
                               << true << QStringList{"ab", "12"};
    QTest::newRow("no pins") << R"({"version":"7","secret":"s","user_info":)" + user + "}" << true << QStringList{};
    // Two tolerated cases in one row: null pins count as an empty list, and an empty secret is
    // still a valid text.
    QTest::newRow("null pins") << R"({"version":"7","secret":"","user_info":)" + user + R"(,"finger":null})" << true
                               << QStringList{};
    QTest::newRow("no version") << R"({"secret":"s","user_info":)" + user + "}" << false << QStringList{};
    QTest::newRow("secret as number") << R"({"version":"7","secret":1,"user_info":)" + user + "}" << false
                                      << QStringList{};
    QTest::newRow("user as text") << R"({"version":"7","secret":"s","user_info":"x"})" << false << QStringList{};
    QTest::newRow("pins as text") << R"({"version":"7","secret":"s","user_info":)" + user + R"(,"finger":"ab"})"
                                  << false << QStringList{};
    QTest::newRow("pin as object") << R"({"version":"7","secret":"s","user_info":)" + user + R"(,"finger":[{}]})"
                                   << false << QStringList{};
    QTest::newRow("not an object") << "7" << false << QStringList{};
  }
  void loginRecord() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QStringList, finger);
    const auto r = loginResultFromJson(json(("{\"v\":" + text.toUtf8() + "}").constData()));
    QCOMPARE(r.has_value(), ok);
    if (ok) {
      QCOMPARE(r->version, QStringLiteral("7"));
      QCOMPARE(r->user_info.email, QStringLiteral("e@x.io"));
      QCOMPARE(r->finger, finger);
    }
  }

  void nodeListRecord() {
    // The feature text is split at its commas into a list, checked below as "fast" and "stable".
    const char* share = R"({"id":12,"node_name":"Tokyo","country":"jp","nodetype":"B","link":"ss://x",)"
                        R"("bandwidth":100,"bear":1,"feature":"fast,stable"})";
    // Has no addr on purpose: the key may be missing, and the field is then an empty string.
    const char* special = R"({"id":7,"package_name":"Pro","country":"us","bandwidth":50,"link":"ss://y",)"
                          R"("remain":3,"status":1})";
    auto full = nodeListResultFromJson(
        json((std::string(R"({"v":{"share_node":[)") + share + R"(],"special_node":[)" + special +
              R"(],"quick_node":12}})")
                 .c_str()));
    QVERIFY(full);
    QCOMPARE(full->quickNode, 12);
    QCOMPARE(full->shareNodes[0].feature, (QStringList{"fast", "stable"}));
    QCOMPARE(full->specialLines[0].addr, QString());
    // The smallest accepted reply: share_node must be a list but may be empty, special_node may be
    // null, and a missing quick_node reads as -1.
    auto bare = nodeListResultFromJson(json(R"({"v":{"share_node":[],"special_node":null}})"));
    QVERIFY(bare);
    QCOMPARE(bare->quickNode, -1);
    QVERIFY(bare->specialLines.isEmpty());
    const char* noShareNodes = R"({"v":{"special_node":[]}})";
    QVERIFY(!nodeListResultFromJson(json(noShareNodes)));
    const char* shareNodeNotObject = R"({"v":{"share_node":[1]}})";
    QVERIFY(!nodeListResultFromJson(json(shareNodeNotObject)));
    const char* quickNodeText = R"({"v":{"share_node":[],"quick_node":"1"}})";
    QVERIFY(!nodeListResultFromJson(json(quickNodeText)));
    const char* specialNodeObject = R"({"v":{"share_node":[],"special_node":{}}})";
    QVERIFY(!nodeListResultFromJson(json(specialNodeObject)));

    NodeListState nodes;
    // Set before any list arrives, because the delays are kept by tag apart from the lists. They
    // must survive both replacements below, while the quick node and the special lines follow the
    // second reply.
    nodes.setDelay(QStringLiteral("s_12"), 80);
    nodes.applyNodeList(*full);
    nodes.applyNodeList(*bare);
    QCOMPARE(nodes.latencies().value(QStringLiteral("s_12")), 80);
    QCOMPARE(nodes.quickNode(), -1);
    QVERIFY(nodes.specialLines().isEmpty());
    // A delay of -1 is stored like any other; a removed entry would read back as 0 here.
    nodes.setDelay(QStringLiteral("s_12"), -1);
    QCOMPARE(nodes.latencies().value(QStringLiteral("s_12")), -1);
  }

  // The tag joins a prefix for the kind with the id, giving s_12 for a share node and p_7 for a
  // special line. The key "contry" is part of the written record and is compared letter for
  // letter.
  void outboundRecords() {
    ShareNode n;
    n.id = 12;
    n.node_name = QStringLiteral("Tokyo");
    n.country = QStringLiteral("jp");
    // The link must pass into settings untouched; its pipe stays a pipe because text() is called
    // without the escaped mode.
    n.link = QStringLiteral("enc://abc|def");
    SpecialLine l;
    l.id = 7;
    l.package_name = QStringLiteral("Pro");
    l.node_name = QStringLiteral("my line");
    l.country = QStringLiteral("us");
    l.link = QStringLiteral("ss://y");
    const char* shareRecord = R"({"id":12,"tag":"s_12","settings":"enc://abc|def","type":"share","name":"Tokyo",)"
                            R"("contry":"jp"})";
    QCOMPARE(outboundToJson(outboundFromShareNode(n)).text(),
             QString::fromUtf8(shareRecord));
    const char* specialRecord = R"({"id":7,"tag":"p_7","settings":"ss://y","type":"special","name":"Pro","contry":"us"})";
    QCOMPARE(outboundToJson(outboundFromSpecialLine(l)).text(),
             QString::fromUtf8(specialRecord));
    // The name comes from the package name whether node_name is filled, as above, or empty.
    l.node_name.clear();
    QCOMPARE(outboundFromSpecialLine(l).name, QStringLiteral("Pro"));
  }
};

// Supplies a main with a core application only, so the tests run without a display. The include
// below brings in the moc output, needed because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(StateTest)
#include "state_test.moc"
