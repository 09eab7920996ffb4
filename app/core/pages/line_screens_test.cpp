// The rules behind the connection screens that need no window: the line
// gates by role, traffic and days, the special-line gate, the quick-connect
// choice, the connect location, and how numbers become shown values.

#include <QTest>

#include "app/core/pages/connect_page.h"
#include "app/core/pages/line_display.h"
#include "app/core/pages/line_gates.h"
#include "app/core/ui/route_param.h"
#include "app/core/ui/router.h"

using namespace zelmio::app;

// The refusal is a column of the quota table, and Qt Test stores and fetches column values by
// their metatype.
Q_DECLARE_METATYPE(LineRefusal)

namespace {

// The link holds a pipe character on purpose, so the round trip through the connect location also
// covers a character that the JSON writer can treat specially.
ShareNode share(std::int64_t id, const QString& type = QStringLiteral("A")) {
  ShareNode n;
  n.id = id;
  n.node_name = QStringLiteral("line ") + QString::number(id);
  n.country = QStringLiteral("jp");
  n.nodetype = type;
  n.link = QStringLiteral("ss://x|y");
  return n;
}

// The last two arguments are both plain integers and easy to swap: days left come first, then the
// status. special(1, 3, 0) has three days left and is in repair.
SpecialLine special(std::int64_t id, std::int64_t remain, std::int64_t status) {
  SpecialLine l;
  l.id = id;
  l.package_name = QStringLiteral("pkg");
  l.remain = remain;
  l.status = status;
  return l;
}

}  // namespace

// Qt Test runs each private slot as a test of its own; a slot whose name ends in _data fills the
// table for the slot of the same name.
class LineScreensTest : public QObject {
  Q_OBJECT

 private slots:
  // The values of a row must follow the order of the columns: signedIn, role, flow, pflow, time,
  // refusal.
  void quotaGate_data() {
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<qint64>("role");
    QTest::addColumn<qint64>("flow");
    QTest::addColumn<qint64>("pflow");
    QTest::addColumn<qint64>("time");
    QTest::addColumn<LineRefusal>("refusal");
    using R = LineRefusal;
    // The LL suffix makes each number a qint64, because Qt Test checks that a streamed value has
    // the type of its column.
    QTest::newRow("no profile") << false << 0LL << 0LL << 0LL << 0LL << R::None;
    QTest::newRow("role 1 with nothing left") << true << 1LL << 0LL << 0LL << 0LL << R::None;
    // Roles outside 2..5 are not judged at all, so even negative traffic and days pass.
    QTest::newRow("role 6 with nothing left") << true << 6LL << -5LL << 0LL << -1LL << R::None;
    QTest::newRow("role 2, traffic, no days") << true << 2LL << 10LL << 0LL << 0LL << R::None;
    QTest::newRow("role 2, no traffic") << true << 2LL << 0LL << 0LL << 30LL << R::MonthlyTrafficUsed;
    // The same empty account gives MonthlyTrafficUsed for role 3 and TrafficUsed for role 4, so
    // both rows are needed to tell the two branches apart.
    QTest::newRow("role 3, no traffic, no days") << true << 3LL << 0LL << 0LL << 0LL << R::MonthlyTrafficUsed;
    QTest::newRow("role 3, no days") << true << 3LL << 5LL << 0LL << 0LL << R::VipExpired;
    QTest::newRow("role 3, both left") << true << 3LL << 5LL << 0LL << 1LL << R::None;
    QTest::newRow("role 4, traffic before days") << true << 4LL << 0LL << 0LL << 0LL << R::TrafficUsed;
    QTest::newRow("role 4, no days") << true << 4LL << 5LL << 0LL << 0LL << R::VipExpired;
    // Traffic in pflow alone is enough: 0 plus 1 is above 0.
    QTest::newRow("role 4, pflow carries") << true << 4LL << 0LL << 1LL << 3LL << R::None;
    QTest::newRow("role 5, no days") << true << 5LL << 5LL << 0LL << 0LL << R::VipExpiredInvite;
    QTest::newRow("role 5, no traffic") << true << 5LL << 0LL << 0LL << 9LL << R::VipExpiredInvite;
    QTest::newRow("role 5, both left") << true << 5LL << 1LL << 0LL << 9LL << R::None;
    // The parts cancel to exactly 0, which counts as used up. With 10 days left, traffic is the
    // only possible reason for the refusal in each of the four roles.
    for (qint64 role : {2, 3, 4, 5}) {
      const QByteArray name = "flow -3 and pflow 3, role " + QByteArray::number(role);
      const R expected = role == 4 ? R::TrafficUsed : role == 5 ? R::VipExpiredInvite : R::MonthlyTrafficUsed;
      QTest::newRow(name.constData()) << true << role << -3LL << 3LL << 10LL << expected;
    }
    // The sum is clamped to the largest value and passes. Had it wrapped round to a negative
    // number, role 4 would get TrafficUsed.
    QTest::newRow("sum beyond 64 bits") << true << 4LL << std::numeric_limits<qint64>::max() << 1LL << 5LL << R::None;
  }
  void quotaGate() {
    QFETCH(bool, signedIn);
    QFETCH(qint64, role);
    QFETCH(qint64, flow);
    QFETCH(qint64, pflow);
    QFETCH(qint64, time);
    QFETCH(LineRefusal, refusal);
    std::optional<UserProfile> p;
    // For the row without a profile the optional stays empty and the numeric columns are not used.
    if (signedIn) {
      p.emplace();
      p->role = role;
      p->time = time;
      p->flow = flow;
      p->pflow = pflow;
    }
    QCOMPARE(lineQuotaVerdict(p), refusal);
  }

  void specialGate() {
    // Both reasons apply here, which fixes the order: expired days are reported before repair.
    QCOMPARE(specialLineVerdict(special(1, 0, 0)), LineRefusal::SpecialLineExpired);
    QCOMPARE(specialLineVerdict(special(1, -4, 1)), LineRefusal::SpecialLineExpired);
    QCOMPARE(specialLineVerdict(special(1, 3, 0)), LineRefusal::SpecialLineRepair);
    QCOMPARE(specialLineVerdict(special(1, 3, 1)), LineRefusal::None);
    // A status other than 0 and 1 passes too, so the gate must not be narrowed to status 1.
    QCOMPARE(specialLineVerdict(special(1, 3, 7)), LineRefusal::None);
  }

  // Quick connect never falls back past a special line in repair.
  void quickChoice() {
    NodeListState nodes;
    NodeListResult r;
    // Id 9 is listed under B before A, yet A's line is expected below: the order of the types
    // decides, not the order of arrival.
    r.shareNodes = {share(4, "A"), share(9, "B"), share(9, "A")};
    r.quickNode = 9;
    nodes.applyNodeList(r);
    auto c = quickConnectChoice(nodes);
    QVERIFY(std::holds_alternative<ShareNode>(c));
    QCOMPARE(std::get<ShareNode>(c).nodetype, QStringLiteral("A"));  // map order: type A first

    // No line has the id -1 and there are no special lines yet, so nothing is chosen.
    r.quickNode = -1;
    nodes.applyNodeList(r);
    QVERIFY(std::holds_alternative<std::monostate>(quickConnectChoice(nodes)));

    r.quickNode = 4;
    r.specialLines = {special(2, 10, 0), special(3, 10, 1)};
    nodes.applyNodeList(r);
    QVERIFY(std::holds_alternative<std::monostate>(quickConnectChoice(nodes)));
    // The same two lines in the other order: now the first one has status 1 and is chosen ahead of
    // quick node 4, which is still set.
    r.specialLines = {special(3, 10, 1), special(2, 10, 0)};
    nodes.applyNodeList(r);
    c = quickConnectChoice(nodes);
    QVERIFY(std::holds_alternative<SpecialLine>(c));
    QCOMPARE(std::get<SpecialLine>(c).id, 3);
  }

  // The location opens the connect page with the line, to start at once.
  void connectLocationRoundTrip() {
    const ShareNode n = share(12);
    const QString loc = connectLocation(n);
    // Pins the order of the parameters as well as their values, with param last.
    QVERIFY(loc.startsWith(QStringLiteral("/zelmio?type=share&auto=true&param=")));
    const PageEntry e = matchRoute(loc);
    QCOMPARE(e.kind, PageKind::ConnectPage);
    const auto& args = std::get<ConnectArgs>(e.args);
    QVERIFY(args.autoStart);
    // Comparing the JSON of both records covers each field that is written, so a field lost on the
    // way shows up without a check of its own.
    QCOMPARE(shareNodeToJson(*args.share).text(), shareNodeToJson(n).text());
    const SpecialLine l = special(7, 3, 1);
    const PageEntry se = matchRoute(connectLocation(l));
    const auto& sargs = std::get<ConnectArgs>(se.args);
    QCOMPARE(specialLineToJson(*sargs.special).text(), specialLineToJson(l).text());
  }

  // The rows sit on both sides of each edge: 0 and 1, 350 and 351, 1000 and 1001. Failed tests are
  // red like slow ones, so only the timeout column tells 0 from 1001.
  void delayGrades_data() {
    QTest::addColumn<int>("ms");
    QTest::addColumn<bool>("timeout");
    QTest::addColumn<QString>("colour");
    QTest::newRow("1") << 1 << false << kGradeGreen;
    QTest::newRow("350") << 350 << false << kGradeGreen;
    QTest::newRow("351") << 351 << false << kGradeYellow;
    QTest::newRow("1000") << 1000 << false << kGradeYellow;
    QTest::newRow("1001") << 1001 << false << kGradeRed;
    QTest::newRow("0") << 0 << true << kGradeRed;
    QTest::newRow("-1") << -1 << true << kGradeRed;
    QTest::newRow("-2") << -2 << true << kGradeRed;
  }
  void delayGrades() {
    QFETCH(int, ms);
    QFETCH(bool, timeout);
    QFETCH(QString, colour);
    QCOMPARE(delayView(ms).timeout, timeout);
    QCOMPARE(delayView(ms).colour, colour);
  }

  // Plain loops instead of a data table, so the first mismatch ends the whole slot and the later
  // values are not checked in that run.
  void shownNumbers() {
    QCOMPARE(remainDaysColour(6), QString::fromLatin1(kGradeRed));
    QCOMPARE(remainDaysColour(7), QString::fromLatin1(kGradeYellow));
    QCOMPARE(remainDaysColour(13), QString::fromLatin1(kGradeYellow));
    QCOMPARE(remainDaysColour(14), QString::fromLatin1(kGradeGreen));
    // Division by 1024 cuts off the rest: 1023 gives 0 and 2048 gives 2.
    QCOMPARE(bandwidthMegabits(1023), 0);
    QCOMPARE(bandwidthMegabits(2048), 2);
    QCOMPARE(bandwidthMegabits(10240), 10);
    QCOMPARE(wholeKilobytes(1023), 0);
    QCOMPARE(wholeKilobytes(1024), 1);
    QCOMPARE(wholeKilobytes(1572864), 1536);
    // One G is 1,024,000 K, so half a G is 512,000: 511,999 rounds to 0 and 512,000 to 1.
    // 3,584,000 is exactly 3.5 G and gives 4, whether it comes in one part or two. The last row
    // clamps the sum to the 64-bit limit, where a rounding that first adds half a G would
    // overflow.
    const struct {
      qint64 flow, pflow, k, g;
    } traffic[] = {{-5, 0, 0, 0}, {511999, 0, 511999, 0}, {512000, 0, 512000, 1}, {3584000, 0, 3584000, 4},
                   {3000000, 584000, 3584000, 4}, {std::numeric_limits<qint64>::max(), 1, std::numeric_limits<qint64>::max(), 9007199254741}};
    for (const auto& t : traffic) {
      QCOMPARE(remainingTraffic(t.flow, t.pflow).k, t.k);
      QCOMPARE(remainingTraffic(t.flow, t.pflow).g, t.g);
    }
    // 93,784 seconds are one day of 86,400 plus 7,384, which is 2 h, 3 min and 4 s. Hours are
    // padded to two digits, days are not.
    const struct {
      qint64 s;
      const char* text;
    } times[] = {{0, "00:00:00"}, {59, "00:00:59"}, {309, "00:05:09"}, {3600, "01:00:00"},
                 {86399, "23:59:59"}, {86400, "1-00:00:00"}, {93784, "1-02:03:04"}, {864005, "10-00:00:05"}};
    for (const auto& t : times) QCOMPARE(formatRunTime(t.s), QString::fromLatin1(t.text));
  }

  void flagsAndTags() {
    // A fixed count, so adding or removing a flag code means changing this number too.
    QCOMPARE(flagCountryCodes().size(), 30);
    QCOMPARE(flagAssetPath(QStringLiteral("ukr")), QStringLiteral("assets/images/country/ukr.png"));
    QCOMPARE(flagAssetPath(QStringLiteral("UK")), QStringLiteral("assets/images/country/default.png"));
    QCOMPARE(flagAssetPath(QString()), QStringLiteral("assets/images/country/default.png"));
    // Only a listed code becomes part of the path; a value with path characters in it gets the
    // default flag like any unknown code.
    QCOMPARE(flagAssetPath(QStringLiteral("../x")), QStringLiteral("assets/images/country/default.png"));
    // The first matching rule wins; case counts.
    const QString grey = featureTagColour(QStringLiteral("fast"));
    QVERIFY(featureTagColour(QStringLiteral("ipv6 tunnel")) == featureTagColour(QStringLiteral("ipv6")));
    QVERIFY(featureTagColour(QStringLiteral("隧道")) == featureTagColour(QStringLiteral("tunnel")));
    QVERIFY(featureTagColour(QStringLiteral("ChatGPT")) == featureTagColour(QStringLiteral("gpt")));
    QVERIFY(featureTagColour(QStringLiteral("Netflix")) == grey);
    QVERIFY(featureTagColour(QStringLiteral("steam game")) != grey);
    QVERIFY(featureTagColour(QStringLiteral("电信")) != featureTagColour(QStringLiteral("联通")));
    // The function answers with text ids, not shown text. The enum name does not foretell the id:
    // DIRECT gives proxy_auto_white.
    QCOMPARE(proxyModeNameTextId(ProxyMode::DIRECT), QStringLiteral("proxy_auto_white"));
    QCOMPARE(proxyModeNameTextId(ProxyMode::AUTO_DNS), QStringLiteral("proxy_auto_dns"));
    QCOMPARE(proxyModeNameTextId(ProxyMode::GLOBAL_PROXY), QStringLiteral("proxy_global"));
  }
};

// Makes a main with a QCoreApplication, so the tests run without a display. The include below it
// brings in the moc output that a Q_OBJECT class in a .cpp needs.
QTEST_GUILESS_MAIN(LineScreensTest)
#include "line_screens_test.moc"
