// The connection screens offscreen, signed in against the fake backend with
// the scriptable bridge: the desktop home's line list in its order with the
// group latency test and its grades, the line gates and their dialogs, the
// connect page starting, showing and stopping a line, the run-mode restart,
// a refused start, the phone frame's move, bad line lists, and screenshots of
// the new screens and dialogs in both languages.

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/bridge/fake_bridge.h"
#include "app/core/pages/connect_page.h"
#include "app/core/pages/line_display.h"
#include "app/core/pages/line_pages.h"
#include "app/core/ui/route_param.h"
#include "app/core/util/app_timing.h"
#include "app/shell/application.h"
#include "tests/app_backend/app_screen_fixture.h"

using namespace zelmio::app;

namespace {

const QString kNodeList = QStringLiteral("/api_v2/node_list");

QJsonObject shareJson(int id, const QString& type, const QString& country, const QString& feature = {}) {
  return QJsonObject{{"id", id},           {"node_name", QStringLiteral("Line %1").arg(id)},
                     {"country", country}, {"nodetype", type},
                     {"link", QStringLiteral("ss://line-%1|x").arg(id)},
                     {"bandwidth", 10240}, {"bear", 1},
                     {"feature", feature}};
}

QJsonObject specialJson(int id, int remain, int status, const QString& nodeName = {}) {
  return QJsonObject{{"id", id},         {"package_name", QStringLiteral("Pkg %1").arg(id)},
                     {"country", "hk"},  {"addr", "203.0.113.9"},
                     {"bandwidth", 20480}, {"link", QStringLiteral("ss://special-%1").arg(id)},
                     {"remain", remain}, {"status", status},
                     {"node_name", nodeName}};
}

QJsonObject nodeList(const QJsonArray& share, const QJsonArray& special, int quick) {
  return QJsonObject{{"data", QJsonObject{{"share_node", share}, {"special_node", special}, {"quick_node", quick}}}};
}

// The three share lines of the reply the list is checked against: types A,
// B, A; the first with five features, the second from an unknown country.
QJsonArray standardShare() {
  return {shareJson(1, "A", "jp", "ipv6,gpt,netflix,steam,电信"), shareJson(2, "B", "UK", "tunnel"),
          shareJson(3, "A", "us")};
}

}  // namespace

class LineScreensIntegrationTest : public zelmio::app::testing::AppScreenFixture {
  Q_OBJECT

  ConnectionController& controller() { return app_->root().connectionController(); }
  NodeListState& nodes() { return app_->root().nodeListState(); }
  LineDialogs& lineDialogs() { return app_->lineDialogs(); }

  // A tap beside the dialog card, on the dimmed page.
  void tapOutsideDialog() { QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, QPoint(8, 8)); }


  LinesPageModel* linesModel() {
    QQuickItem* list = item(QStringLiteral("lineList"));
    return list ? list->findChild<LinesPageModel*>() : nullptr;
  }

  QList<QVariantMap> rows() {
    QList<QVariantMap> out;
    if (LinesPageModel* m = linesModel()) {
      for (const QVariant& v : m->rows()) out.append(v.toMap());
    }
    return out;
  }

  QStringList rowSummary() {
    QStringList out;
    for (const QVariantMap& r : rows()) {
      const QString kind = r.value("kind").toString();
      if (kind == QLatin1String("header")) {
        out.append(r.value("special").toBool() ? QStringLiteral("special:") : QStringLiteral("type:") + r.value("title").toString());
      } else if (kind == QLatin1String("promo")) {
        out.append(QStringLiteral("promo"));
      } else {
        out.append(r.value("tag").toString());
      }
    }
    return out;
  }

  QList<FakeBridge::Call> callsOf(const QString& method, qsizetype from = 0) {
    QList<FakeBridge::Call> out;
    for (qsizetype i = from; i < bridge_->calls().size(); ++i) {
      if (bridge_->calls()[i].method == method) out.append(bridge_->calls()[i]);
    }
    return out;
  }

  void setProfile(std::int64_t role, std::int64_t flow, std::int64_t pflow, std::int64_t time) {
    UserProfile p = *app_->root().accountState().profile();
    p.role = role;
    p.flow = flow;
    p.pflow = pflow;
    p.time = time;
    app_->root().accountState().setUserProfile(p);
  }

  // The lines anew from the backend, on a fresh desktop home.
  void homeWithLines(const QJsonObject& reply) {
    backend_.scenario("main", kNodeList, {reply}, true);
    lineDialogs().close();
    app_->overlay().dismiss();
    std::optional<bool> done;
    nodes().refreshNodeList(app_->signIn().hosts, 7, [&](bool ok) { done = ok; });
    QVERIFY(QTest::qWaitFor([&] { return done.has_value(); }, 60000));
    QVERIFY(*done);
    router().go(QStringLiteral("/desktop_home"));
    QTRY_VERIFY_WITH_TIMEOUT(linesModel(), 5000);
    QTest::qWait(100);  // rows settle into place before a tap finds them
  }

  // Back to Idle whatever the status, with nothing open.
  void idle() {
    bridge_->sendEvent(QStringLiteral("Terminal|"));
    QCOMPARE(controller().status(), ZelmioStatus::Idle);
    lineDialogs().close();
  }

 private slots:
  void initTestCase() {
    startBackend();
    if (QTest::currentTestFailed()) return;
    // The site settings of this run ask for the guide and the promotion.
    backend_.scenario("main", QStringLiteral("/api_v2/settings/site"),
                      {QJsonObject{{"data", QJsonObject{
                           {"sys", QJsonObject{{"email", "support@example.com"}, {"telegram", "@support"},
                                               {"web_side", "https://www.example.com"}}},
                           {"control", QJsonObject{{"special_node_null_notice", true}, {"ios_pay", true},
                                                   {"risk_notify", true}}},
                           {"backup", QJsonArray{}},
                           {"acl", QJsonObject{{"url", ""}, {"md5", ""}}},
                           {"dns", QJsonObject{{"secure", "doh://1.1.1.1:443#cloudflare-dns.com"}, {"bare", "1.1.1.1"}}}}}}},
                      true);
    // The first list is empty: the home frame then loads it by itself.
    backend_.scenario("main", kNodeList, {nodeList({}, {}, -1)}, true);

    bridge_->answer(NativeBridge::kDid, QStringLiteral("dev-4"));
    bridge_->answer(NativeBridge::kPing, QVariant());
    bridge_->answer(NativeBridge::kStop, QVariant());
    bridge_->answer(NativeBridge::kSetProxyPolicy, true);
    bridge_->answer(NativeBridge::kStartSystem, true);
    bridge_->answer(NativeBridge::kStartTun, true);
    startApplication();
    if (QTest::currentTestFailed()) return;
    signInAsVisitor(false);
  }

  void cleanupTestCase() { app_.reset(); }

  // The first home frame resumes the events, shows the unread guide, and
  // loads an empty list by itself; a read guide never comes back.
  void homeStartsTheEventsAndTheGuide() {
    QVERIFY(!controller().eventsPaused());
    QCOMPARE(lineDialogs().dialog(), QStringLiteral("userGuideDesktop"));
    QVERIFY(item("lineDialogNote_3"));
    QVERIFY(item("lineDialogOutside"));
    tapOutsideDialog();
    QCOMPARE(lineDialogs().dialog(), QStringLiteral("userGuideDesktop"));  // only its button closes it
    // The empty list was asked for again by the page itself.
    QStringList paths;
    QVERIFY(QTest::qWaitFor([&] {
      for (const QJsonValue& e : backend_.takeLog()) paths.append(e.toObject().value("path").toString());
      return paths.contains(kNodeList);
    }, 30000));
    QVERIFY(click(QStringLiteral("lineDialogButton_0")));
    QCOMPARE(lineDialogs().dialog(), QString());
    QCOMPARE(prefs_->flag(QString::fromLatin1(pref::kIntroduce)), std::optional<bool>(true));
    router().go(QStringLiteral("/desktop_home"));
    QTRY_VERIFY_WITH_TIMEOUT(linesModel(), 5000);
    QCOMPARE(lineDialogs().dialog(), QString());
    QVERIFY(!item("homeQuickConnect"));  // quick node -1

    // Unread, but the site settings do not ask for it: nothing, nothing stored.
    QVERIFY(prefs_->remove(QString::fromLatin1(pref::kIntroduce)));
    app_->root().engineSettings().siteConfig().control.risk_notify = false;
    router().go(QStringLiteral("/desktop_home"));
    QTRY_VERIFY_WITH_TIMEOUT(linesModel(), 5000);
    QCOMPARE(lineDialogs().dialog(), QString());
    QVERIFY(!prefs_->flag(QString::fromLatin1(pref::kIntroduce)));
    app_->root().engineSettings().siteConfig().control.risk_notify = true;
    QVERIFY(prefs_->setFlag(QString::fromLatin1(pref::kIntroduce), true));
  }

  // Special lines first, then one card per node type in order of first
  // appearance, then the promotion when there are no special lines.
  void listOrder() {
    homeWithLines(nodeList(standardShare(), {}, 3));
    QCOMPARE(rowSummary(), (QStringList{"type:A", "s_1", "s_3", "type:B", "s_2", "promo"}));
    QVERIFY(item("homeQuickConnect"));
    QVERIFY(item("linePromoCard"));
    QCOMPARE(rawText("lineHeaderTitle_0"), QStringLiteral("A"));
    QCOMPARE(rawText("lineBandwidth_s_1"), QStringLiteral("Bandwidth:10M "));
    // Three of the five features, coloured by their rules.
    QVERIFY(item("lineFeature_s_1_2"));
    QVERIFY(!item("lineFeature_s_1_3"));
    QCOMPARE(item("lineFeature_s_1_0")->property("color").value<QColor>(),
             QColor(featureTagColour(QStringLiteral("ipv6"))));
    QCOMPARE(item("lineFlag_s_2")->property("source").toUrl().toString(),
             QStringLiteral("qrc:/assets/images/country/default.png"));
    QVERIFY(!item("lineDelay_s_1") || !item("lineDelayValue_s_1"));  // no latency yet
    // The promotion leads to the common issues on lines.
    for (const char* target : {"linePromoLinkArea", "linePromoBuy"}) {
      QVERIFY(click(QString::fromLatin1(target)));
      QCOMPARE(router().location(), QStringLiteral("/common_issue_page?topic=Line%20issue"));
      QCOMPARE(router().stack().size(), 2);
      router().pop();
      QTest::qWait(100);
    }

    homeWithLines(nodeList(standardShare(), {specialJson(7, 6, 0), specialJson(8, 14, 1, QStringLiteral("mine"))}, 3));
    QCOMPARE(rowSummary(), (QStringList{"special:", "p_7", "p_8", "type:A", "s_1", "s_3", "type:B", "s_2"}));
    QVERIFY(!item("linePing_-1") && !item("linePromoCard"));
    QCOMPARE(rawText("lineName_p_7"), QStringLiteral("Pkg 7"));
    QCOMPARE(rawText("lineName_p_8"), QStringLiteral("mine"));
    QCOMPARE(rawText("lineAddr_p_7"), QStringLiteral("[ 203.0.113.9 ] "));
    QCOMPARE(item("lineRemain_p_7")->property("color").value<QColor>(), QColor(QString::fromLatin1(kGradeRed)));
    QCOMPARE(item("lineRemain_p_8")->property("color").value<QColor>(), QColor(QString::fromLatin1(kGradeGreen)));
    QVERIFY(item("lineRepair_p_7"));
    QVERIFY(!item("lineRepair_p_8"));
  }

  // The bar's buttons left to right: Setting, Refresh, then Quickly Connect
  // while the account has a quick line.
  void homeBarOrder() {
    homeWithLines(nodeList(standardShare(), {}, 3));
    const QStringList order{"homeSettings", "homeRefresh", "homeQuickConnect"};
    QCOMPARE(rawText("homeSettings"), QStringLiteral("Setting"));
    QCOMPARE(rawText("homeQuickConnect"), QStringLiteral("Quickly Connect"));
    for (qsizetype i = 1; i < order.size(); ++i) {
      QQuickItem* left = item(order[i - 1]);
      QQuickItem* right = item(order[i]);
      QVERIFY2(left && right, qPrintable(order[i]));
      QVERIFY2(left->mapToScene(QPointF(left->width(), 0)).x() <= right->mapToScene(QPointF(0, 0)).x(),
               qPrintable(order[i - 1] + QStringLiteral(" after ") + order[i]));
    }
    // Without a quick line the other two keep their places.
    homeWithLines(nodeList(standardShare(), {}, -1));
    QVERIFY(!item("homeQuickConnect"));
    QVERIFY(item("homeSettings")->mapToScene(QPointF(0, 0)).x() < item("homeRefresh")->mapToScene(QPointF(0, 0)).x());
  }

  // Names, types and addresses from the backend are drawn as the text they
  // are: no markup, and no image fetched from an address in them.
  void backendTextsAreDrawnAsText() {
    testing::FetchRecorder recorder;
    const QString image = QStringLiteral("<img src=\"%1\">").arg(recorder.url(QStringLiteral("/x")));
    const QString bold = QStringLiteral("<b>x</b>");
    QJsonObject first = shareJson(1, QStringLiteral("<i>A</i>"), "jp", QStringLiteral("<u>gpt</u>"));
    first.insert("node_name", image);
    QJsonObject second = shareJson(2, QStringLiteral("<i>A</i>"), "jp");
    second.insert("node_name", bold);
    QJsonObject special = specialJson(7, 60, 0, bold);
    special.insert("addr", QStringLiteral("<b>203.0.113.9</b>"));
    homeWithLines(nodeList({first, second}, {special}, 1));
    expectDrawnAsPlainText(QStringLiteral("lineName_s_1"), image);
    expectDrawnAsPlainText(QStringLiteral("lineName_s_2"), bold);
    expectDrawnAsPlainText(QStringLiteral("lineName_p_7"), bold);
    expectDrawnAsPlainText(QStringLiteral("lineAddr_p_7"), QStringLiteral("[ <b>203.0.113.9</b> ] "));
    expectDrawnAsPlainText(QStringLiteral("lineHeaderTitle_0"), QStringLiteral("<i>A</i>"));
    inBothLanguages([&](const QString& l) { saveShot(QStringLiteral("desktop-home-marked-names") + l); });

    ShareNode node = shareNodeFromJson(first).value();
    router().go(connectLocation(node).replace(QStringLiteral("auto=true"), QStringLiteral("auto=false")));
    QTRY_VERIFY(item("connectLineName"));
    expectDrawnAsPlainText(QStringLiteral("connectLineName"), image);
    QTest::qWait(500);  // a fetch, had one started, would have reached the listener by now
    QCOMPARE(recorder.connections(), 0);
  }

  // The header button pings its card's lines; the Ping events colour each row.
  void groupPing() {
    homeWithLines(nodeList(standardShare(), {}, 3));
    const qsizetype from = bridge_->calls().size();
    QVERIFY(click(QStringLiteral("linePing_0")));
    QTRY_COMPARE(callsOf(NativeBridge::kPing, from).size(), 1);
    const QStringList sent = callsOf(NativeBridge::kPing, from)[0].argument.toStringList();
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent[0], QStringLiteral(R"({"id":1,"tag":"s_1","settings":"ss://line-1\u007cx","type":"share",)"
                                     R"("name":"Line 1","contry":"jp"})"));
    QVERIFY(sent[1].contains(QStringLiteral("\"tag\":\"s_3\"")));

    const struct {
      int ms;
      const char* text;
      const char* colour;
    } grades[] = {{350, "350", kGradeGreen}, {351, "351", kGradeYellow}, {1000, "1000", kGradeYellow},
                  {1001, "1001", kGradeRed},  {0, " Timeout", kGradeRed},  {-1, " Timeout", kGradeRed},
                  {-2, " Timeout", kGradeRed}};
    for (const auto& g : grades) {
      bridge_->sendEvent(QStringLiteral("Ping tag:s_1,delay:%1|Ping tag:s_999,delay:5|").arg(g.ms));
      QCOMPARE(rawText("lineDelayValue_s_1"), QString::fromUtf8(g.text));
      QCOMPARE(item("lineDelayValue_s_1")->property("color").value<QColor>(), QColor(QString::fromLatin1(g.colour)));
    }
    QVERIFY(!item("lineDelayValue_s_3"));  // no event for it yet
    QCOMPARE(nodes().latency(QStringLiteral("s_999")), std::optional<int>(5));
  }

  // A refused line leaves the user where they were, with its dialog.
  void gatesShowTheirDialogs_data() {
    QTest::addColumn<qint64>("role");
    QTest::addColumn<qint64>("flow");
    QTest::addColumn<qint64>("time");
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("pushed");
    QTest::newRow("role 2 used up, buy") << 2LL << 0LL << 9LL << "s_1" << "monthlyTrafficUsed" << 0 << "/market";
    QTest::newRow("role 3 days, cancel") << 3LL << 5LL << 0LL << "s_1" << "vipExpired" << 1 << "";
    QTest::newRow("role 4 used up") << 4LL << 0LL << 0LL << "s_1" << "trafficUsed" << 0 << "/market";
    QTest::newRow("role 5, share") << 5LL << 5LL << 0LL << "s_1" << "vipExpiredInvite" << 1 << "/invite_friend_page";
    QTest::newRow("special expired") << 1LL << 5LL << 5LL << "p_9" << "specialLineExpired" << 0 << "";
    QTest::newRow("special in repair") << 1LL << 5LL << 5LL << "p_7" << "specialLineRepair" << 0 << "";
  }
  void gatesShowTheirDialogs() {
    QFETCH(qint64, role);
    QFETCH(qint64, flow);
    QFETCH(qint64, time);
    QFETCH(QString, row);
    QFETCH(QString, dialog);
    QFETCH(int, button);
    QFETCH(QString, pushed);
    homeWithLines(nodeList(standardShare(), {specialJson(7, 6, 0), specialJson(9, 0, 0)}, 3));
    setProfile(role, flow, 0, time);
    QVERIFY(click(QStringLiteral("lineRowArea_") + row));
    QCOMPARE(lineDialogs().dialog(), dialog);
    QCOMPARE(router().location(), QStringLiteral("/desktop_home"));
    QVERIFY(click(QStringLiteral("lineDialogButton_%1").arg(button)));
    QCOMPARE(lineDialogs().dialog(), QString());
    QCOMPARE(router().location(), pushed.isEmpty() ? QStringLiteral("/desktop_home") : pushed);
    QCOMPARE(router().stack().size(), pushed.isEmpty() ? 1 : 2);
    setProfile(1, 1024000, 0, 30);
  }

  // Quick connect with special lines uses the first one only, and only when
  // it is not in repair.
  void quickConnect() {
    homeWithLines(nodeList(standardShare(), {specialJson(7, 6, 0), specialJson(8, 14, 1)}, 3));
    QVERIFY(click(QStringLiteral("homeQuickConnect")));
    QCOMPARE(router().location(), QStringLiteral("/desktop_home"));
    QCOMPARE(lineDialogs().dialog(), QString());
    homeWithLines(nodeList(standardShare(), {}, 3));
    QVERIFY(click(QStringLiteral("homeQuickConnect")));
    QVERIFY(router().location().startsWith(QStringLiteral("/zelmio?type=share&auto=true&param=")));
    QTRY_COMPARE_WITH_TIMEOUT(controller().status(), ZelmioStatus::Connecting, 5000);
    idle();
  }

  // Choosing a line opens the connect page, which starts the exact record;
  // the engine's events then fill the page.
  void chooseConnectAndFollow() {
    // Limits of 1.5 s and a half-second tick: short, yet long enough for a
    // loaded machine to look at a status before its limit ends it.
    scaleAppTimings(0.5);
    homeWithLines(nodeList(standardShare(), {}, 3));
    const qsizetype from = bridge_->calls().size();
    QVERIFY(click(QStringLiteral("lineRowArea_s_3")));
    const auto loc = parseLocation(router().location());
    QVERIFY(loc);
    QCOMPARE(loc->path, QStringLiteral("/zelmio"));
    QCOMPARE(loc->value("type"), std::optional<QString>(QStringLiteral("share")));
    QCOMPARE(loc->value("auto"), std::optional<QString>(QStringLiteral("true")));
    const QJsonObject param = QJsonDocument::fromJson(decodeBase64Text(*loc->value("param"))->toUtf8()).object();
    QCOMPARE(param.value("id").toInt(), 3);
    QCOMPARE(param.value("link").toString(), QStringLiteral("ss://line-3|x"));

    QTRY_COMPARE_WITH_TIMEOUT(callsOf(NativeBridge::kStartSystem, from).size(), 1, 5000);
    QCOMPARE(callsOf(NativeBridge::kStartTun, from).size(), 0);
    QCOMPARE(callsOf(NativeBridge::kStartSystem, from)[0].argument.toMap().value("outbound").toString(),
             QStringLiteral(R"({"id":3,"tag":"s_3","settings":"ss://line-3\u007cx","type":"share",)"
                            R"("name":"Line 3","contry":"us"})"));
    QCOMPARE(controller().status(), ZelmioStatus::Connecting);
    QCOMPARE(controller().currentLine()->tag, QStringLiteral("s_3"));
    QVERIFY(controller().quotaCheck());
    QVERIFY(app_->root().engineSettings().config().ctl.report_flow);
    QCOMPARE(rawText("connectButtonCaption"), QStringLiteral("Connecting..."));
    QCOMPARE(rawText("connectTrafficText"), QStringLiteral(":1024000K (1G)"));
    QVERIFY(!item("connectStatusCard"));

    bridge_->sendEvent(QStringLiteral("Started|"));
    QCOMPARE(controller().status(), ZelmioStatus::Connected);
    QVERIFY(item("connectStatusCard"));
    QCOMPARE(rawText("connectButtonCaption"), QStringLiteral("connected"));
    QCOMPARE(rawText("connectRunTime"), QStringLiteral("00:00:00"));
    QTRY_COMPARE_WITH_TIMEOUT(rawText("connectRunTime"), QStringLiteral("00:00:02"), 5000);
    bridge_->sendEvent(QStringLiteral("Flow id:3,rx:1572864,tx:1023|"));
    QCOMPARE(rawText("connectTx"), QStringLiteral("0 K"));
    QCOMPARE(rawText("connectRx"), QStringLiteral("1536 K"));
    // Three lines, one under the other: transmit, receive, run time.
    const QStringList statusLines{"connectTxLine", "connectRxLine", "connectRunTimeLine"};
    QCOMPARE(item("connectTxLine")->property("line").toString(), QStringLiteral("Transmit 0 K"));
    QCOMPARE(item("connectRxLine")->property("line").toString(), QStringLiteral("Receive 1536 K"));
    QVERIFY(item("connectRunTimeLine")->property("line").toString().startsWith(QStringLiteral("Run Time 00:00:0")));
    // Laid out on the next polish of the card that just appeared.
    auto stacked = [&] {
      for (qsizetype i = 1; i < statusLines.size(); ++i) {
        const QRectF above = item(statusLines[i - 1])->mapRectToScene(item(statusLines[i - 1])->boundingRect());
        const QRectF below = item(statusLines[i])->mapRectToScene(item(statusLines[i])->boundingRect());
        if (below.top() < above.bottom() || below.left() != above.left()) return false;
      }
      return true;
    };
    QTRY_VERIFY(stacked());
    bridge_->sendEvent(QStringLiteral("Ping tag:s_3,delay:120|"));
    QCOMPARE(rawText("connectDelayValue"), QStringLiteral(":120ms"));
    const qsizetype beforePing = bridge_->calls().size();
    QVERIFY(click(QStringLiteral("connectPing")));
    QTRY_COMPARE(callsOf(NativeBridge::kPing, beforePing).size(), 1);
    QCOMPARE(callsOf(NativeBridge::kPing, beforePing)[0].argument.toStringList().size(), 1);

    // Leaving the page keeps the connection; "/home" leads back to it.
    router().go(QStringLiteral("/home"));
    QVERIFY(router().location().startsWith(QStringLiteral("/zelmio?type=share&auto=false")));
    QCOMPARE(controller().status(), ZelmioStatus::Connected);
  }

  // The TUN switch while connected: stop, a pause, then the TUN start.
  void switchToTunRestarts() {
    QCOMPARE(controller().status(), ZelmioStatus::Connected);
    const qsizetype from = bridge_->calls().size();
    QVERIFY(click(QStringLiteral("connectTunSwitch")));
    QCOMPARE(prefs_->text(QString::fromLatin1(pref::kRunMode)), std::optional<QString>(QStringLiteral("tun")));
    QCOMPARE(app_->root().engineSettings().runMode(), WindowsRunMode::Tun);
    QTRY_COMPARE(callsOf(NativeBridge::kStop, from).size(), 1);
    QCOMPARE(callsOf(NativeBridge::kStartTun, from).size(), 0);  // not before the pause
    QTRY_COMPARE_WITH_TIMEOUT(callsOf(NativeBridge::kStartTun, from).size(), 1, 5000);
    QCOMPARE(callsOf(NativeBridge::kStartSystem, from).size(), 0);
    QVERIFY(callsOf(NativeBridge::kStartTun, from)[0].argument.toMap().value("outbound").toString().contains("\"s_3\""));
    QCOMPARE(controller().status(), ZelmioStatus::Connecting);
    bridge_->sendEvent(QStringLiteral("Started|"));
    QVERIFY(item("connectTunText")->property("text").toString().contains(QStringLiteral("[tun mode on]")));

    // While idle the switch only stores the mode.
    idle();
    const qsizetype idleFrom = bridge_->calls().size();
    QVERIFY(click(QStringLiteral("connectTunSwitch")));
    QCOMPARE(prefs_->text(QString::fromLatin1(pref::kRunMode)), std::optional<QString>(QStringLiteral("system")));
    QTest::qWait(300);
    QCOMPARE(bridge_->calls().size(), idleFrom);
  }

  // The proxy-model picker sends the policy in every status and stores nothing.
  void proxyModel() {
    const std::optional<QString> stored = prefs_->text(QString::fromLatin1(pref::kProxyModel));
    QCOMPARE(rawText("connectProxyName"), QStringLiteral("Branch Base DNS"));
    QVERIFY(click(QStringLiteral("connectProxyRow")));
    QTRY_VERIFY(item("proxyItem_0"));
    QVERIFY(item("proxyItem_3")->property("checked").toBool());
    const qsizetype from = bridge_->calls().size();
    QVERIFY(click(QStringLiteral("proxyItem_0")));
    QTRY_COMPARE(callsOf(NativeBridge::kSetProxyPolicy, from).size(), 1);
    QCOMPARE(callsOf(NativeBridge::kSetProxyPolicy, from)[0].argument.toInt(), 0);
    QCOMPARE(rawText("connectProxyName"), QStringLiteral("Global Proxy"));
    QCOMPARE(prefs_->text(QString::fromLatin1(pref::kProxyModel)), stored);
    // DIRECT, from a stored default, reads as the white list and selects nothing.
    app_->root().engineSettings().setProxyMode(ProxyMode::DIRECT);
    QCOMPARE(rawText("connectProxyName"), QStringLiteral("Branch Base Rule"));
    QVERIFY(click(QStringLiteral("connectProxyRow")));
    QTRY_VERIFY(item("proxyItem_1"));
    for (const char* name : {"proxyItem_0", "proxyItem_1", "proxyItem_3"}) {
      QVERIFY(!item(QString::fromLatin1(name))->property("checked").toBool());
    }
    QTest::keyClick(window_, Qt::Key_Escape);
    QTRY_VERIFY(!item("proxyItem_1"));
    app_->root().engineSettings().setProxyMode(ProxyMode::AUTO_DNS);
  }

  // A refused start: the dialog, and Idle once the start limit passes.
  void refusedStart() {
    idle();
    bridge_->answer(NativeBridge::kStartTun, false);
    const qsizetype from = bridge_->calls().size();
    QVERIFY(click(QStringLiteral("connectTunSwitch")));  // back to TUN, idle: nothing sent
    QCOMPARE(app_->root().engineSettings().runMode(), WindowsRunMode::Tun);
    auto* page = item(QStringLiteral("page_ConnectPage"))->findChild<ConnectPageModel*>();
    QVERIFY(page);
    // Two taps before the answer: the second finds the page connecting.
    page->toggleConnection();
    QCOMPARE(controller().status(), ZelmioStatus::Connecting);
    page->toggleConnection();
    QTRY_COMPARE(lineDialogs().dialog(), QStringLiteral("startFailed"));
    QCOMPARE(callsOf(NativeBridge::kStartTun, from).size(), 1);
    QCOMPARE(controller().status(), ZelmioStatus::Connecting);
    QTRY_COMPARE_WITH_TIMEOUT(controller().status(), ZelmioStatus::Idle, 5000);
    QVERIFY(item("lineDialogOutside"));
    tapOutsideDialog();
    QCOMPARE(lineDialogs().dialog(), QString());
    bridge_->answer(NativeBridge::kStartTun, true);
  }

  // Used-up traffic on a share line: a toast, home, nothing started.
  void usedUpTrafficGoesHome() {
    idle();
    QCOMPARE(rawText("connectTrafficText"), QStringLiteral(":1024000K (1G)"));
    app_->root().accountState().updateRemainingTraffic(-5, 0);  // as a "Sync" event lowers it
    QCOMPARE(rawText("connectTrafficText"), QStringLiteral(":0K (0G)"));
    const qsizetype from = bridge_->calls().size();
    QVERIFY(click(QStringLiteral("connectButtonArea")));
    QCOMPARE(app_->overlay().text(), QStringLiteral("Your traffic has been consumed."));
    QCOMPARE(router().location(), QStringLiteral("/desktop_home"));
    QTest::qWait(200);
    QCOMPARE(callsOf(NativeBridge::kStartTun, from).size() + callsOf(NativeBridge::kStartSystem, from).size(), 0);
    app_->overlay().dismiss();
    setProfile(1, 1024000, 0, 30);
  }

  // The back arrow: the question while connected, home otherwise.
  void backArrow() {
    SpecialLine line = specialLineFromJson(specialJson(8, 29, 1)).value();
    router().go(connectLocation(line).replace(QStringLiteral("auto=true"), QStringLiteral("auto=false")));
    QTRY_VERIFY(item("connectBandwidthCard"));
    QCOMPARE(rawText("connectBandwidthText"), QStringLiteral("Bandwidth:20M "));
    QCOMPARE(rawText("connectAddrText"), QStringLiteral("Ip:[203.0.113.9]"));
    QCOMPARE(rawText("connectBenefitDays"), QStringLiteral("29"));
    QCOMPARE(controller().currentLine()->tag, QStringLiteral("p_8"));
    QVERIFY(!controller().quotaCheck());
    QVERIFY(!app_->root().engineSettings().config().ctl.report_flow);
    QTest::qWait(300);
    QCOMPARE(controller().status(), ZelmioStatus::Idle);  // auto false starts nothing

    bridge_->sendEvent(QStringLiteral("Started|"));
    QCOMPARE(controller().status(), ZelmioStatus::Connected);
    QVERIFY(click(QStringLiteral("connectBack")));
    QCOMPARE(lineDialogs().dialog(), QStringLiteral("disconnectConfirm"));
    QVERIFY(click(QStringLiteral("lineDialogButton_0")));  // keep
    QCOMPARE(controller().status(), ZelmioStatus::Connected);
    QVERIFY(router().location().startsWith(QStringLiteral("/zelmio")));
    const qsizetype from = bridge_->calls().size();
    QTest::keyClick(window_, Qt::Key_Escape);  // the system back asks the same
    QCOMPARE(lineDialogs().dialog(), QStringLiteral("disconnectConfirm"));
    QVERIFY(click(QStringLiteral("lineDialogButton_1")));  // disconnect
    QCOMPARE(controller().status(), ZelmioStatus::DisConnecting);
    QTRY_COMPARE(callsOf(NativeBridge::kStop, from).size(), 1);
    QVERIFY(router().location().startsWith(QStringLiteral("/zelmio")));
    QTRY_COMPARE_WITH_TIMEOUT(controller().status(), ZelmioStatus::Idle, 5000);
    QVERIFY(click(QStringLiteral("connectBack")));
    QCOMPARE(router().location(), QStringLiteral("/desktop_home"));
  }

  // The phone frame moves a connected user to the connect page without a line.
  void phoneFrame() {
    bridge_->sendEvent(QStringLiteral("Started|"));
    const qsizetype from = bridge_->calls().size();
    router().go(QStringLiteral("/phone_home"));
    QVERIFY(item("phoneTabBar"));
    QTRY_COMPARE_WITH_TIMEOUT(router().location(), QStringLiteral("/zelmio?type=empty"), 5000);
    QVERIFY(callsOf(QStringLiteral("aliveCheck"), from).isEmpty());  // never sent on this platform
    QVERIFY(!item("connectLineName") && !item("connectTrafficCard") && !item("connectBenefitCard"));
    QVERIFY(item("connectStatusCard"));
    QCOMPARE(controller().currentLine()->tag, QStringLiteral("p_8"));  // kept
    idle();
    router().go(QStringLiteral("/phone_home"));
    QTest::qWait(600);
    QCOMPARE(router().location(), QStringLiteral("/phone_home"));
    scaleAppTimings(1.0);
  }

  // Bad lists: a wrong-typed field keeps the old list and says so; an empty
  // list shows nothing; hundreds of lines scroll to their end.
  void badLists() {
    homeWithLines(nodeList(standardShare(), {}, 3));
    QJsonObject wrong = shareJson(4, "A", "jp");
    wrong.insert("bandwidth", "fast");
    QJsonObject missing = shareJson(5, "A", "jp");
    missing.remove("link");
    for (const QJsonObject& bad : {wrong, missing}) {
      backend_.scenario("main", kNodeList, {nodeList({bad}, {}, 3)}, true);
      QSignalSpy notices(&app_->overlay(), &Overlay::shown);
      QVERIFY(click(QStringLiteral("homeRefresh")));
      QCOMPARE(app_->overlay().text(), QStringLiteral("Loading..."));
      QTRY_VERIFY_WITH_TIMEOUT(notices.size() == 2, 60000);
      QCOMPARE(notices[1][1].toString(), QStringLiteral("Network Error"));
      QCOMPARE(rowSummary(), (QStringList{"type:A", "s_1", "s_3", "type:B", "s_2", "promo"}));
    }

    app_->root().engineSettings().siteConfig().control.special_node_null_notice = false;
    homeWithLines(nodeList({}, {}, 0));
    QCOMPARE(rows().size(), 0);
    QVERIFY(!item("homeQuickConnect"));

    QJsonArray many;
    for (int i = 1; i <= 400; ++i) many.append(shareJson(i, QStringLiteral("T%1").arg(i % 4), "sg", "udp,移动"));
    homeWithLines(nodeList(many, {}, 400));
    QCOMPARE(rows().size(), 404);
    auto* list = item("lineList");
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    QTRY_VERIFY(item("lineRow_s_400"));
    for (int i = 1; i <= 400; ++i) nodes().setDelay(QStringLiteral("s_%1").arg(i), i * 3);
    QCOMPARE(rawText("lineDelayValue_s_400"), QStringLiteral("1200"));
    app_->root().engineSettings().siteConfig().control.special_node_null_notice = true;
  }

  // The new screens and every dialog of them in both languages, for a look by eye.
  void screenshots() {
    homeWithLines(nodeList(standardShare(), {specialJson(7, 6, 0), specialJson(8, 29, 1)}, 3));
    for (auto [language, code] : {std::pair{AppLocalizations::ChineseLocalizations, "zh"},
                                  std::pair{AppLocalizations::EnglishLocalizations, "en"}}) {
      app_->language().setActive(language);
      const QString suffix = QStringLiteral("-") + QLatin1String(code);
      homeWithLines(nodeList(standardShare(), {specialJson(7, 6, 0), specialJson(8, 29, 1)}, 3));
      bridge_->sendEvent(QStringLiteral("Ping tag:s_1,delay:88|Ping tag:s_3,delay:640|Ping tag:s_2,delay:-1|"
                                        "Ping tag:p_8,delay:1500|"));
      saveShot(QStringLiteral("desktop-home") + suffix);
      homeWithLines(nodeList(standardShare(), {}, 3));
      saveShot(QStringLiteral("desktop-home-promo") + suffix);
      for (LineRefusal r : {LineRefusal::MonthlyTrafficUsed, LineRefusal::VipExpired, LineRefusal::TrafficUsed,
                            LineRefusal::VipExpiredInvite, LineRefusal::SpecialLineRepair,
                            LineRefusal::SpecialLineExpired}) {
        lineDialogs().showRefusal(r);
        saveShot(QStringLiteral("dialog-") + lineDialogs().dialog() + suffix);
      }
      lineDialogs().showUserGuide(true);
      saveShot(QStringLiteral("guide-desktop") + suffix);
      lineDialogs().close();
      router().go(QStringLiteral("/phone_home"));
      lineDialogs().showUserGuide(false);
      saveShot(QStringLiteral("guide-phone") + suffix);
      lineDialogs().close();
      saveShot(QStringLiteral("phone-home") + suffix);

      ShareNode node = shareNodeFromJson(shareJson(1, "A", "jp", "ipv6,gpt")).value();
      setProfile(3, 3584000, 0, 12);
      router().go(connectLocation(node).replace(QStringLiteral("auto=true"), QStringLiteral("auto=false")));
      bridge_->sendEvent(QStringLiteral("Started|Flow id:1,rx:5242880,tx:1048576|"));
      saveShot(QStringLiteral("connect-share-connected") + suffix);
      lineDialogs().showDisconnectConfirm([] {});
      saveShot(QStringLiteral("dialog-disconnect") + suffix);
      lineDialogs().showStartFailed();
      saveShot(QStringLiteral("dialog-start-failed") + suffix);
      lineDialogs().close();
      idle();
      SpecialLine line = specialLineFromJson(specialJson(8, 0, 1)).value();
      router().go(connectLocation(line).replace(QStringLiteral("auto=true"), QStringLiteral("auto=false")));
      saveShot(QStringLiteral("connect-special-idle") + suffix);
      QVERIFY(click(QStringLiteral("connectProxyRow")));
      saveShot(QStringLiteral("proxy-picker") + suffix);
      QTest::keyClick(window_, Qt::Key_Escape);
      setProfile(1, 1024000, 0, 30);
    }
  }
};

int main(int argc, char** argv) {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  LineScreensIntegrationTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "line_screens_integration_test.moc"
