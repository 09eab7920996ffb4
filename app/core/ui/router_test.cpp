// The route table, the query values each page reads, the `param` records and
// the "/home" redirect.

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include "app/core/ui/app_root.h"
#include "app/core/ui/route_param.h"
#include "app/core/ui/router.h"

using namespace zelmio::app;

namespace {

// The link holds "+", "/", "=", "#" and a non-ASCII character, so a record that survives a
// location shows that the escaping and the UTF-8 steps work. The type decides the group the node
// lands in within NodeListState.
ShareNode node(std::int64_t id, const QString& type) {
  return ShareNode{id, QStringLiteral("Tokyo %1").arg(id), QStringLiteral("JP"), type,
                   QStringLiteral("ss://YWVz+/==@h:1#名"), 100, 2, {QStringLiteral("fast"), QStringLiteral("new")}};
}

// Gives the package a Chinese name with a blank in it, which connectArguments() compares after the
// trip through a location.
SpecialLine special(std::int64_t id) {
  return SpecialLine{id, QStringLiteral("专线 A"), QStringLiteral("US"), QString(), 50,
                     QStringLiteral("enc://AAAA"), 30, 1, QStringLiteral("my line")};
}

QString param(const OrderedJson& record) { return encodeBase64Text(record.text()); }

// Appends the record last and goes through buildLocation(), which escapes the base64 characters; a
// raw "+" would read as a blank.
QString withParam(const QString& path, const QueryItems& before, const QString& p) {
  QueryItems q = before;
  q.append({QStringLiteral("param"), p});
  return buildLocation(path, q);
}

}  // namespace

// The route and redirect tests call matchRoute() and redirectHome() directly; routerStack() and
// pageResults() drive a Router taken from an AppRoot. Qt Test pairs a slot ending in _data with
// the slot of the same name and runs that once per row.
class RouterTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row gives a location and the name of the page it must build, judged by matchRoute()
  // alone, so the "/home" redirect is left out.
  void routeTable_data() {
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("page");
    const std::pair<const char*, const char*> plain[] = {
        {"/splash", "WelcomePage"},
        {"/login", "LoginPage"},
        {"/regist", "RegisterPage"},
        {"/desktop_home", "DesktopHomePage"},
        {"/phone_home", "PhoneHomePage"},
        {"/lines_page", "LinesPage"},
        {"/settings", "SettingsPage"},
        {"/my_special_line", "MySpecialLinePage"},
        {"/work_order_list", "WorkOrderListPage"},
        {"/work_order_create", "WorkOrderCreatePage"},
        {"/market", "MarketPage"},
        {"/profit_record_page", "ProfitRecordPage"},
        {"/coupon_page", "CouponPage"},
        {"/invite_friend_page", "InviteFriendPage"},
        {"/agent", "AgentPage"},
        {"/user_bind_account", "BindAccountPage"},
        {"/user_change_email", "ChangeEmailPage"},
        {"/user_change_name", "ChangeNicknamePage"},
        {"/user_change_pw", "ChangePasswordPage"},
        {"/common_issue_page", "CommonIssuePage"},
        {"/about_us_page", "AboutUsPage"},
        {"/agreement", "DocumentPage"},
        {"/privacy", "DocumentPage"},
        {"/zelmio?type=empty", "ConnectPage"},
        {"/splash?extra=1", "WelcomePage"},
    };
    // The location doubles as the row name, so a failing row names its route. "/splash?extra=1"
    // shows that unknown query values are ignored.
    for (const auto& [loc, page] : plain) QTest::newRow(loc) << QString(loc) << QString(page);

    const QString share = param(shareNodeToJson(node(12, "B")));
    const QString order = param(workOrderToJson({5, "2024-01-02T03:04:05Z", "t", "{}", "open"}));
    QTest::newRow("share line") << withParam("/zelmio", {{"type", "share"}, {"auto", "true"}}, share) << "ConnectPage";
    QTest::newRow("special line") << withParam("/zelmio", {{"type", "special"}}, param(specialLineToJson(special(7))))
                                  << "ConnectPage";
    QTest::newRow("work order") << withParam("/work_order_desc", {}, order) << "WorkOrderDetailPage";

    // Locations whose page lacks what it needs: the not-found page.
    QTest::newRow("zelmio without type") << "/zelmio" << "NotFoundPage";
    // Near misses of a known type: the comparison is exact, so "shared" and "EMPTY" are unknown
    // types rather than "share" and "empty".
    QTest::newRow("zelmio unknown type") << "/zelmio?type=shared" << "NotFoundPage";
    QTest::newRow("zelmio type in capitals") << "/zelmio?type=EMPTY" << "NotFoundPage";
    QTest::newRow("share without param") << "/zelmio?type=share&auto=true" << "NotFoundPage";
    // The broken escape stops parseLocation() before a path is matched, hence the router's error
    // page and not the not-found page of the rows around it.
    QTest::newRow("param not base64") << "/zelmio?type=share&param=%%%" << "RouterErrorPage";
    // The location itself can be read here, but "$" is no base64 digit, so the failure comes
    // later, in paramObject().
    QTest::newRow("param bad alphabet") << "/zelmio?type=share&param=a$b=" << "NotFoundPage";
    // A raw "+" in a query reads as a blank, so an unescaped base64 text breaks.
    QTest::newRow("param raw plus") << "/zelmio?type=share&param=" + encodeBase64Text("~~~") << "NotFoundPage";
    // "/w==" is valid base64 for the single byte 0xFF: "/" is 63 and "w" is 48, giving the bits
    // 111111 and 110000. That byte cannot occur in UTF-8.
    QTest::newRow("param not UTF-8") << withParam("/zelmio", {{"type", "share"}}, "/w==") << "NotFoundPage";
    QTest::newRow("param not JSON") << withParam("/zelmio", {{"type", "share"}}, encodeBase64Text("{")) << "NotFoundPage";
    QTest::newRow("param a JSON list") << withParam("/zelmio", {{"type", "share"}}, encodeBase64Text("[1]"))
                                       << "NotFoundPage";
    QTest::newRow("param missing key")
        << withParam("/zelmio", {{"type", "share"}}, encodeBase64Text(R"({"id":1,"node_name":"n"})")) << "NotFoundPage";
    // Here the fields are there, but the id is the text "1"; it is not converted to a number.
    QTest::newRow("param mistyped id")
        << withParam("/zelmio", {{"type", "share"}},
                     encodeBase64Text(R"({"id":"1","node_name":"n","country":"c","nodetype":"t","link":"l",)"
                                      R"("bandwidth":1,"bear":1})"))
        << "NotFoundPage";
    // A special line's record has no "nodetype" or "bear", so naming the wrong type fails instead
    // of opening a half-filled line.
    QTest::newRow("special param for share") << withParam("/zelmio", {{"type", "share"}}, param(specialLineToJson(special(7))))
                                             << "NotFoundPage";
    QTest::newRow("work order without param") << "/work_order_desc" << "NotFoundPage";
    QTest::newRow("work order mistyped")
        << withParam("/work_order_desc", {}, encodeBase64Text(R"({"id":5,"created_at":"x","title":"t","form_data":"f","status":2})"))
        << "NotFoundPage";

    // Locations no route matches: the router's own error page.
    QTest::newRow("unknown") << "/nope" << "RouterErrorPage";
    QTest::newRow("root") << "/" << "RouterErrorPage";
    QTest::newRow("no 404 route") << "/404" << "RouterErrorPage";
    QTest::newRow("capitals") << "/LOGIN" << "RouterErrorPage";
    QTest::newRow("empty") << "" << "RouterErrorPage";
    // Both rows use "/login", a known path, to show that an unreadable query fails the whole
    // location. "%zz" has no hex digits; "%ff" has them but yields a byte that is not UTF-8.
    QTest::newRow("malformed escape") << "/login?x=%zz" << "RouterErrorPage";
    QTest::newRow("escape not UTF-8") << "/login?x=%ff" << "RouterErrorPage";
  }

  void routeTable() {
    QFETCH(QString, location);
    QFETCH(QString, page);
    // Compares the page name rather than the enum value, so this also covers the order of the
    // names in pageName().
    QCOMPARE(pageName(matchRoute(location).kind), page);
  }

  void connectArguments_data() {
    QTest::addColumn<QString>("autoValue");
    QTest::addColumn<bool>("autoStart");
    QTest::newRow("true") << "true" << true;
    QTest::newRow("false") << "false" << false;
    QTest::newRow("TRUE") << "TRUE" << false;
    QTest::newRow("1") << "1" << false;
  }

  void connectArguments() {
    QFETCH(QString, autoValue);
    QFETCH(bool, autoStart);
    const ShareNode n = node(12, "B");
    PageEntry e = matchRoute(withParam("/zelmio", {{"type", "share"}, {"auto", autoValue}}, param(shareNodeToJson(n))));
    const auto* args = std::get_if<ConnectArgs>(&e.args);
    QVERIFY(args);
    QCOMPARE(args->autoStart, autoStart);
    QVERIFY(args->share.has_value());
    QVERIFY(!args->special.has_value());
    QCOMPARE(shareNodeToJson(*args->share).serialize(), shareNodeToJson(n).serialize());

    e = matchRoute(withParam("/zelmio", {{"type", "special"}, {"auto", autoValue}}, param(specialLineToJson(special(7)))));
    args = std::get_if<ConnectArgs>(&e.args);
    QVERIFY(args && args->special && !args->share);
    QCOMPARE(args->special->package_name, QStringLiteral("专线 A"));
    QCOMPARE(args->autoStart, autoStart);

    // The empty page has no line, so "auto=true" must not set autoStart.
    e = matchRoute(QStringLiteral("/zelmio?type=empty&auto=true"));
    args = std::get_if<ConnectArgs>(&e.args);
    QVERIFY(args && !args->share && !args->special && !args->autoStart);
  }

  void pageArguments() {
    // The tag holds the query's own separators. It travels as "a%20b%26c%3Dd", so splitting at "&"
    // and "=" leaves it whole.
    PageEntry e = matchRoute(buildLocation("/common_issue_page", {{"topic", "节点问题"}, {"tag", "a b&c=d"}}));
    auto* issue = std::get_if<CommonIssueArgs>(&e.args);
    QVERIFY(issue);
    QCOMPARE(issue->topic.value_or(""), QStringLiteral("节点问题"));
    QCOMPARE(issue->tag.value_or(""), QStringLiteral("a b&c=d"));
    // The "+" reads as a blank, and the missing tag stays without a value instead of becoming an
    // empty text.
    e = matchRoute(QStringLiteral("/common_issue_page?topic=Line+issue"));
    issue = std::get_if<CommonIssueArgs>(&e.args);
    QVERIFY(issue && !issue->tag);
    QCOMPARE(issue->topic.value_or(""), QStringLiteral("Line issue"));

    e = matchRoute(QStringLiteral("/agreement"));
    QCOMPARE(std::get<DocumentArgs>(e.args).asset, QStringLiteral("assets/doc/agreement.md"));
    e = matchRoute(QStringLiteral("/privacy"));
    QCOMPARE(std::get<DocumentArgs>(e.args).asset, QStringLiteral("assets/doc/privacy.md"));

    const WorkOrder w{5, "2024-01-02T03:04:05Z", "标题 + / =", "{\"a\":1}", "open"};
    e = matchRoute(withParam("/work_order_desc", {}, param(workOrderToJson(w))));
    const auto& got = std::get<WorkOrder>(e.args);
    QCOMPARE(workOrderToJson(got).serialize(), workOrderToJson(w).serialize());
  }

  void paramRoundTrip_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("mustContain");  // characters the base64 form must hold
    // These texts bring out the special characters of base64: "~~~" gives "fn5+", "?>?>" gives
    // "Pz4/Pg==", "ab" gives "YWI=", and the fourth gives "fn5+Pz4/PmE=", which has the three at
    // once.
    QTest::newRow("plus") << "~~~" << "+";
    QTest::newRow("slash") << "?>?>" << "/";
    QTest::newRow("padding") << "ab" << "=";
    QTest::newRow("all three") << "~~~?>?>a" << "+/=";
    QTest::newRow("chinese") << "专线，节点" << "";
    QTest::newRow("empty") << "" << "";
  }

  void paramRoundTrip() {
    QFETCH(QString, text);
    QFETCH(QString, mustContain);
    const QString p = encodeBase64Text(text);
    for (QChar c : mustContain) QVERIFY2(p.contains(c), qPrintable(p));
    const QString location = buildLocation("/zelmio", {{"type", "share"}, {"param", p}});
    // The query holds none of the three characters raw.
    const QString query = location.section(u'?', 1);
    // The two "=" counted are those after "type" and "param"; padding appears as "%3D".
    QVERIFY(!query.contains(u'+') && !query.contains(u'/') && query.count(u'=') == 2);
    auto loc = parseLocation(location);
    QVERIFY(loc.has_value());
    QCOMPARE(loc->value("param").value_or("<none>"), p);
    // The fallback text "<bad>" keeps a failed decode apart from the empty text, which is a valid
    // row.
    QCOMPARE(decodeBase64Text(*loc->value("param")).value_or("<bad>"), text);
  }

  void recordReaders() {
    auto obj = [](const char* json) { return QJsonDocument::fromJson(json).object(); };
    const char* base = R"("id":1,"node_name":"n","country":"c","nodetype":"t","link":"l","bandwidth":2,"bear":3)";
    // The feature part starts with its own comma, so an empty string gives a record without the
    // key.
    auto withFeature = [&](const char* feature) { return obj(("{" + QByteArray(base) + feature + "}").constData()); };
    QCOMPARE(shareNodeFromJson(withFeature(R"(,"feature":"fast,new")"))->feature, (QStringList{"fast", "new"}));
    // An empty text, null and a missing key give the same empty list. The array after them is
    // refused, as features come as one comma-separated text.
    QCOMPARE(shareNodeFromJson(withFeature(R"(,"feature":"")"))->feature, QStringList());
    QCOMPARE(shareNodeFromJson(withFeature(R"(,"feature":null)"))->feature, QStringList());
    QCOMPARE(shareNodeFromJson(withFeature(""))->feature, QStringList());
    QVERIFY(!shareNodeFromJson(withFeature(R"(,"feature":["a"])")).has_value());
    // Writing does not copy the input: the key that was left out comes back as "feature" with an
    // empty text.
    QCOMPARE(shareNodeToJson(*shareNodeFromJson(withFeature(""))).serialize(),
             QByteArray(R"({"id":1,"node_name":"n","country":"c","nodetype":"t","link":"l","bandwidth":2,"bear":3,"feature":""})"));
    // An id with a fraction is refused, not rounded to 1 or 2.
    QVERIFY(!shareNodeFromJson(obj(R"({"id":1.5,"node_name":"n","country":"c","nodetype":"t","link":"l","bandwidth":2,"bear":3})"))
                 .has_value());

    auto line = specialLineFromJson(
        obj(R"({"id":7,"package_name":"p","country":"c","bandwidth":1,"link":"l","remain":2,"status":1})"));
    QVERIFY(line.has_value());
    // The address and the node name may be missing and become empty, but the same record without
    // "status" is refused below.
    QCOMPARE(line->addr, QString());
    QCOMPARE(line->node_name, QString());
    QCOMPARE(specialLineToJson(*line).serialize(),
             QByteArray(R"({"id":7,"package_name":"p","country":"c","addr":"","link":"l","bandwidth":1,"status":1,"remain":2,"node_name":""})"));
    QVERIFY(!specialLineFromJson(obj(R"({"id":7,"package_name":"p","country":"c","bandwidth":1,"link":"l","remain":2})"))
                 .has_value());

    // These tags are what redirectHome() compares, and its prefix tests rely on "s_" and "p_".
    QCOMPARE(shareNodeTag(node(12, "B")), QStringLiteral("s_12"));
    QCOMPARE(specialLineTag(special(7)), QStringLiteral("p_7"));
    const OutboundRecord o = outboundFromSpecialLine(special(7));
    QCOMPARE(o.name, QStringLiteral("专线 A"));
    QCOMPARE(o.type, QStringLiteral("special"));
  }

  void redirectHome_data() {
    QTest::addColumn<QString>("location");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("tag");  // "" no current line
    QTest::addColumn<bool>("listed");  // whether the node list holds lines
    QTest::addColumn<QString>("expected");  // "" no redirect; "share"/"special" the connect page
    const int idle = int(ZelmioStatus::Idle), connected = int(ZelmioStatus::Connected);
    QTest::newRow("idle") << "/home" << idle << "s_12" << true << "/desktop_home";
    QTest::newRow("connecting") << "/home" << int(ZelmioStatus::Connecting) << "s_12" << true << "/desktop_home";
    QTest::newRow("disconnecting") << "/home" << int(ZelmioStatus::DisConnecting) << "s_12" << true << "/desktop_home";
    QTest::newRow("connected without line") << "/home" << connected << "" << true << "/desktop_home";
    QTest::newRow("connected share") << "/home" << connected << "s_12" << true << "share";
    // The path alone decides, so a query on "/home" changes nothing.
    QTest::newRow("connected share, query") << "/home?x=1" << connected << "s_12" << true << "share";
    QTest::newRow("connected special") << "/home" << connected << "p_7" << true << "special";
    QTest::newRow("share no longer listed") << "/home" << connected << "s_99" << true << "/desktop_home";
    QTest::newRow("special no longer listed") << "/home" << connected << "p_99" << true << "/desktop_home";
    QTest::newRow("empty lists, share") << "/home" << connected << "s_12" << false << "/desktop_home";
    QTest::newRow("empty lists, special") << "/home" << connected << "p_7" << false << "/desktop_home";
    QTest::newRow("other tag") << "/home" << connected << "x_12" << true << "/desktop_home";
    // The list holds node 12; a search that compared prefixes would accept "s_1" for it.
    QTest::newRow("id prefix only") << "/home" << connected << "s_1" << true << "/desktop_home";
    QTest::newRow("other path") << "/desktop_home" << connected << "s_12" << true << "";
    // The path must equal "/home", so neither a longer path nor "/homes" is redirected.
    QTest::newRow("longer path") << "/home/x" << connected << "s_12" << true << "";
    QTest::newRow("prefix path") << "/homes" << idle << "" << true << "";
  }

  void redirectHome() {
    QFETCH(QString, location);
    QFETCH(int, status);
    QFETCH(QString, tag);
    QFETCH(bool, listed);
    QFETCH(QString, expected);
    NodeListState nodes;
    // Node 12 sits in the second type's list, after another node.
    if (listed) {
      nodes.applyNodeList({{node(3, "A"), node(4, "B"), node(12, "B")}, {special(6), special(7)}, 3});
    }
    std::optional<OutboundRecord> line;
    // Only the tag is filled in, as redirectHome() reads nothing else of the record.
    if (!tag.isEmpty()) line = OutboundRecord{0, tag, "", "", "", ""};
    // Qualified, because inside the class the bare name means this test slot.
    auto r = zelmio::app::redirectHome(location, ZelmioStatus(status), line, nodes);
    if (expected.isEmpty()) {
      QVERIFY(!r.has_value());
      return;
    }
    QVERIFY(r.has_value());
    // A value that starts with "/" is the literal target; "share" and "special" stand for a
    // connect location that is checked part by part below.
    if (expected.startsWith(u'/')) {
      QCOMPARE(*r, expected);
      return;
    }
    auto loc = parseLocation(*r);
    QVERIFY(loc.has_value());
    QCOMPARE(loc->path, QStringLiteral("/zelmio"));
    QCOMPARE(loc->value("type").value_or(""), expected);
    QCOMPARE(loc->value("auto").value_or(""), QStringLiteral("false"));
    const QString json = decodeBase64Text(loc->value("param").value_or("")).value_or("");
    if (expected == "share") QCOMPARE(json, shareNodeToJson(node(12, "B")).text());
    if (expected == "special") QCOMPARE(json, specialLineToJson(special(7)).text());
    // The redirected location opens the connect page of that line, not started.
    const PageEntry e = matchRoute(*r);
    QCOMPARE(e.kind, PageKind::ConnectPage);
    QVERIFY(!std::get<ConnectArgs>(e.args).autoStart);
  }

  void nodeListGroupsByType() {
    NodeListState nodes;
    QSignalSpy changed(&nodes, &NodeListState::changed);
    nodes.applyNodeList({{node(1, "B"), node(2, "A"), node(3, "B")}, {}, -1});
    QCOMPARE(changed.size(), 1);
    QCOMPARE(nodes.shareNodes().size(), 2);
    // Groups stand in the order their type first appears, so "B" comes before "A". Nodes keep
    // their order inside a group, which puts id 3 second, after id 1.
    QCOMPARE(nodes.shareNodes()[0].first, QStringLiteral("B"));
    QCOMPARE(nodes.shareNodes()[0].second.size(), 2);
    QCOMPARE(nodes.shareNodes()[0].second[1].id, 3);
    QCOMPARE(nodes.shareNodes()[1].first, QStringLiteral("A"));
    QCOMPARE(nodes.quickNode(), -1);
  }

  void routerStack() {
    AppRoot root;
    root.initAppRoot();
    // initAppRoot() must not create the engine settings; the last check of this test shows that
    // repeated calls to engineSettings() hand out one and the same object.
    QVERIFY(!root.hasEngineSettings());
    root.buildRouterApp();
    Router& router = root.router();
    QSignalSpy replaced(&router, &Router::replaced);
    QSignalSpy pushed(&router, &Router::pushed);
    QSignalSpy popped(&router, &Router::popped);
    router.start();
    QCOMPARE(router.location(), QStringLiteral("/splash"));
    QCOMPARE(replaced.size(), 1);
    QCOMPARE(replaced[0][0].toMap().value("page").toString(), QStringLiteral("WelcomePage"));
    router.push(QStringLiteral("/login"));
    router.push(QStringLiteral("/nope"));
    QCOMPARE(router.stack().size(), 3);
    QCOMPARE(pushed[1][0].toMap().value("page").toString(), QStringLiteral("RouterErrorPage"));
    QVERIFY(pushed[1][0].toMap().value("error").toString().contains("/nope"));
    router.pop();
    QCOMPARE(router.location(), QStringLiteral("/login"));
    router.pop();
    router.pop();  // the last page stays
    QCOMPARE(router.stack().size(), 1);
    // Three calls to pop() but two signals, as the refused one emits nothing.
    QCOMPARE(popped.size(), 2);
    // "/home" while idle: the desktop home, the stack replaced.
    router.push(QStringLiteral("/login"));
    router.go(QStringLiteral("/home"));
    QCOMPARE(router.stack().size(), 1);
    QCOMPARE(router.location(), QStringLiteral("/desktop_home"));
    QCOMPARE(router.stack()[0].kind, PageKind::DesktopHomePage);
    QVERIFY(&root.engineSettings() == &root.engineSettings());
  }

  // A page pushed for a result hands it to its opener once, when it closes;
  // the page below is already on top then. "go" drops the wait uncalled.
  void pageResults() {
    AppRoot root;
    root.initAppRoot();
    root.buildRouterApp();
    Router& router = root.router();
    router.go(QStringLiteral("/work_order_list"));
    QStringList results;
    QString topWhenCalled;
    auto opener = [&](const QString& r) {
      results.append(r);
      // Reads the location during the call, which shows whether the stack had shrunk before the
      // callback ran.
      topWhenCalled = router.location();
    };
    router.pushForResult(QStringLiteral("/work_order_create"), opener);
    router.push(QStringLiteral("/login"));  // a page on top that nobody waits for
    router.popWithResult(QStringLiteral("ignored"));
    // The text went with the "/login" page, which has no callback; it is not handed on to the
    // opener one level below.
    QVERIFY(results.isEmpty());
    router.popWithResult(QStringLiteral("Closed"));
    QCOMPARE(results, QStringList{QStringLiteral("Closed")});
    QCOMPARE(topWhenCalled, QStringLiteral("/work_order_list"));
    router.pushForResult(QStringLiteral("/work_order_create"), opener);
    router.pop();  // the back button: no result text
    QCOMPARE(results, (QStringList{QStringLiteral("Closed"), QString()}));
    // go() drops this callback, so the page popped later at the same depth must not reach it, and
    // the count stays at two.
    router.pushForResult(QStringLiteral("/work_order_create"), opener);
    router.go(QStringLiteral("/market"));
    router.push(QStringLiteral("/login"));
    router.popWithResult(QStringLiteral("late"));
    QCOMPARE(results.size(), 2);
  }
};

// Runs with a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(RouterTest)
#include "router_test.moc"
