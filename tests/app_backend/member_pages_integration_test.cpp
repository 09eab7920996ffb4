// The member pages offscreen against the fake backend: about, common
// issues, the documents and the invitation page (what reaches the
// clipboard), with screenshots in both languages for a look by eye.

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/bridge/fake_bridge.h"
#include "app/core/local/preferences.h"
#include "app/core/pages/checkout.h"
#include "app/core/pages/market_page.h"
#include "app/core/pages/sign_in_pages.h"
#include "app/core/pages/special_line_page.h"
#include "app/core/state/engine_settings.h"
#include "app/core/ui/texts.h"
#include "app/core/util/app_timing.h"
#include "app/shell/application.h"
#include "tests/app_backend/app_screen_fixture.h"

using namespace zelmio::app;
using zelmio::app::testing::apiReply;

namespace {

// These paths serve twice: as the key under which a reply is scripted on the fake backend and as
// the filter on its request log. They must match what the client requests character for character,
// or a scripted reply goes unused and a count of requests comes out as zero.
const QString kCoupons = QStringLiteral("/api_v2/coupons_list");
const QString kRedeem = QStringLiteral("/api_v2/coupons");
const QString kOrders = QStringLiteral("/api_v2/order_list");
const QString kAgent = QStringLiteral("/api_v2/agent_detail");
const QString kCheckout = QStringLiteral("/api_v2/checkout");
const QString kPackages = QStringLiteral("/api_v2/package_list");
const QString kRename = QStringLiteral("/api_v2/update_special_name");
const QString kRenew = QStringLiteral("/api_v2/speical_node_renew");

// Builds a line that differs only in what the cases look at. The bandwidth of 20480 is shown as
// 20M (20480 / 1024). The address may be empty, in which case the page shows an empty pair of
// brackets. The id need not be unique: one case gives two lines the same id.
SpecialLine specialLine(std::int64_t id, const QString& name, std::int64_t remain, const QString& addr) {
  SpecialLine l;
  l.id = id;
  l.package_name = QStringLiteral("Pkg %1").arg(id);
  l.country = QStringLiteral("jp");
  l.addr = addr;
  l.bandwidth = 20480;
  l.link = QStringLiteral("ss://x");
  l.remain = remain;
  l.node_name = name;
  return l;
}

// A VIP package as the backend sends it. The period is in days, the price in cents, and the flow
// is in units of which 1024000 make one G on the card, so 102400000 is shown as 100G and 1999 as
// 19.99.
QJsonObject vip(int id, int period, int flow, int price) {
  return QJsonObject{{"id", id},       {"package_name", QStringLiteral("VIP %1").arg(id)},
                     {"node_count", 20}, {"device_limit", 3},
                     {"period", period}, {"flow", flow},
                     {"price", price},   {"tag", "vip"}};
}
const QString kOrderInfo = QStringLiteral("/api_v2/order_info");
const QString kUserInfo = QStringLiteral("/api_v2/user_info");

// The payment address travels as Base64 in "param", and the order id is fixed, so the order
// queries that follow can be checked against "o-77". A referer left Undefined leaves the key out,
// while Null puts the key in with a null value; checkoutPlatforms tests both forms.
QJsonObject checkoutData(const QByteArray& address, const QString& platform = QStringLiteral("stripe"),
                         const QJsonValue& referer = QJsonValue::Undefined) {
  QJsonObject o{{"param", QString::fromLatin1(address.toBase64())}, {"oid", "o-77"}, {"platform", platform}};
  if (!referer.isUndefined()) o.insert("referer", referer);
  return o;
}


// Money is in cents and flow in the same unit as for packages. A zero in time, flow or money
// stands for a coupon that doesn't give that benefit, and its line is left off the card.
QJsonObject coupon(int id, const QString& name, int flow, int money, const QString& status, int time,
                   const QString& validity) {
  return QJsonObject{{"id", id},         {"name", name}, {"flow", flow},        {"money", money},
                     {"status", status}, {"time", time}, {"validity", validity}};
}

// The fields are fixed except the inviter, which works as a marker: a case scripts a reply with a
// value of its own, such as "PAID", and knows that the reply has become the account's profile once
// that value shows up there.
QJsonObject profileJson(const QString& inviter) {
  return QJsonObject{{"uid", 7},        {"user_name", "user@example.com"}, {"nick_name", "tester"},
                     {"email", ""},     {"inviter", inviter},              {"token", "tok-9"},
                     {"role", 1},       {"time", 60},                      {"flow", 4096000},
                     {"pflow", 0},      {"agent", false},                  {"money", 0}};
}
}  // namespace

// The cases share one running application, and Qt Test runs the slots in the order they are
// declared. State therefore carries over: the package list loaded in market() is still there in
// packageNamesAreDrawnAsText(), which has to refresh to get its own. A case that changes the
// language or the timings sets them back itself.
class MemberPagesIntegrationTest : public zelmio::app::testing::AppScreenFixture {
  Q_OBJECT

  struct Opened {
    // Filled by the opener while the event loop runs, so a case waits on its size rather than
    // reading it straight after a purchase.
    QList<UrlOpenRequest> requests;
  };

  // One purchase from a page of its own; returns what reached the launcher.
  std::shared_ptr<Opened> buy(QObject* page, bool inAppView = false) {
    // Shared ownership is needed because the opener stays installed after this method returns and
    // still appends to the list. Returning true tells the application that the address was opened,
    // though nothing is launched.
    auto opened = std::make_shared<Opened>();
    setUrlOpener([opened](const UrlOpenRequest& r) {
      opened->requests.append(r);
      return true;
    }, inAppView);
    // The goods are gid 3, price 1999, name "Quarter", count 1 and tag "vip"; checkoutPaidAtOnce
    // expects these same values in the goods_info of the request. The purchase carries on after
    // this call, so the page object must outlive the part of it that a case waits for.
    auto* flow = new PurchaseFlow(app_->signIn(), page);
    flow->purchaseGoods(7, GoodsInfo{3, 1999, QStringLiteral("Quarter"), 1, QStringLiteral("vip")});
    return opened;
  }

 private slots:
  // Runs once before all cases, so the sign-in isn't repeated and later cases start from whatever
  // the earlier ones left in the account.
  void initTestCase() {
    // Signed in as a visitor: the frame of "/desktop_home" from here on.
    startSignedIn();
  }

  void cleanupTestCase() { app_.reset(); }

  // Qt Test calls this after each case and after each data row, also when one has failed. Open
  // dialogs or a notice would otherwise lie over the next page and take its clicks. Language,
  // timings and scripted replies are not touched here.
  void cleanup() {
    pageDialogs().close();
    app_->dialogs().close();
    overlay().dismiss();
    if (window_ && window_->size() != QSize(960, 720)) resize(960);
  }

  // The parameters come as e-mail, web, telegram, but SiteContacts takes e-mail, telegram, web.
  // All three are strings, so a mix-up would compile. The settings are written through a
  // reference, which tells nobody, hence the signal sent by hand for pages that are already open.
  void setContacts(const QString& email, const QString& web, const QString& telegram) {
    SiteConfig& site = app_->root().engineSettings().siteConfig();
    site.sys = SiteContacts{email, telegram, web};
    emit app_->root().engineSettings().changed();
  }

  // The contacts as the site settings give them; a one-character telegram
  // value hides its row; the copy sign copies the value without its label.
  void aboutPage_data() {
    // The rows are the full expected list in display order. Their number matters as well, because
    // the test also checks that no row follows the last one.
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("telegram");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("all three") << "help@zelmio.example" << "https://t.me/zelmio"
                               << QStringList{"email: help@zelmio.example", "web: https://www.zelmio.example",
                                              "telegram: https://t.me/zelmio"};
    QTest::newRow("telegram of one character") << "help@zelmio.example" << "x"
                                               << QStringList{"email: help@zelmio.example",
                                                              "web: https://www.zelmio.example"};
    // The two empty values behave differently: an empty e-mail keeps its row with just the label,
    // while an empty telegram loses its row.
    QTest::newRow("empty e-mail") << "" << "" << QStringList{"email: ", "web: https://www.zelmio.example"};
  }
  void aboutPage() {
    QFETCH(QString, email);
    QFETCH(QString, telegram);
    QFETCH(QStringList, rows);
    setContacts(email, QStringLiteral("https://www.zelmio.example"), telegram);
    router().go(QStringLiteral("/about_us_page"));
    QTRY_VERIFY(item("aboutSlogan"));
    QCOMPARE(textOf("aboutVersion"), QStringLiteral("Version ") + globals_.appVersion);
    // Checks each expected row and then that the next index doesn't exist. With two rows,
    // aboutContactText_0 and _1 are compared and aboutContactText_2 must be missing.
    for (int i = 0; i < rows.size(); ++i) QCOMPARE(textOf(QStringLiteral("aboutContactText_%1").arg(i)), rows[i]);
    QVERIFY(!item(QStringLiteral("aboutContactText_%1").arg(rows.size())));
    // Cleared first so that text left by an earlier row can't satisfy the comparison. Index 1 is
    // the web row, which is present in each data row whatever the telegram value is.
    QGuiApplication::clipboard()->clear();
    QVERIFY(click(QStringLiteral("aboutCopy_1")));
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("https://www.zelmio.example"));
    QCOMPARE(overlay().text(), QString());  // no notice follows
    // Only the data row with a full telegram address is pictured. The others would write to the
    // same file names and replace the picture that shows all three contacts.
    if (telegram.size() > 1) inBothLanguages([&](const QString& l) { saveShot(QStringLiteral("about") + l); });
  }

  // The topic opens a section by its title in the shown language; the tag a question.
  void commonIssues_data() {
    // A topic that matches no title in the shown language isn't an error: the page opens with all
    // sections closed, which openSection -1 stands for. questionOpen refers to the first question
    // of section 2.
    QTest::addColumn<QString>("location");
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<int>("openSection");  // -1: none
    QTest::addColumn<bool>("questionOpen");
    QTest::newRow("no query") << "/common_issue_page" << false << -1 << false;
    QTest::newRow("English topic") << "/common_issue_page?topic=Line%20issue" << false << 2 << false;
    QTest::newRow("English topic, Chinese shown") << "/common_issue_page?topic=Line%20issue" << true << -1 << false;
    QTest::newRow("Chinese topic") << "/common_issue_page?topic=%E8%8A%82%E7%82%B9%E9%97%AE%E9%A2%98" << true << 2
                                   << false;
    QTest::newRow("topic and tag") << "/common_issue_page?topic=Line%20issue&tag=A%20line%20shows%20Timeout%21"
                                   << false << 2 << true;
    // The section still opens by its topic, but this tag, which begins with "Why", must leave the
    // question closed, unlike the tag in the row above.
    QTest::newRow("tag later in the text") << "/common_issue_page?topic=Line%20issue&tag=Why%20A%20line%20shows"
                                           << false << 2 << false;
  }
  void commonIssues() {
    QFETCH(QString, location);
    QFETCH(bool, chinese);
    QFETCH(int, openSection);
    QFETCH(bool, questionOpen);
    // Set before navigating, because the topic in the location is matched against the titles of
    // the language shown at that moment.
    app_->language().setActive(chinese ? AppLocalizations::ChineseLocalizations
                                       : AppLocalizations::EnglishLocalizations);
    router().go(location);
    // Waits for the last of the four sections, so that the checks below for missing items look at
    // a finished page and not at one still being built.
    QTRY_VERIFY(item("issueSection_3"));
    // An answerable item exists only while its section is open, so existence stands for the open
    // state. For openSection 2 the loop expects no, no, yes, no; for -1 it expects no four times.
    for (int s = 0; s < 4; ++s) QCOMPARE(bool(item(QStringLiteral("issueItem_%1_0").arg(s))), s == openSection);
    QCOMPARE(bool(item("issueItemDesc_2_0")), questionOpen);
    if (openSection < 0) {
      // A tap opens a section; its answers stay closed until tapped.
      QVERIFY(click(QStringLiteral("issueSectionHead_0")));
      QTRY_VERIFY(item("issueItem_0_0"));
      QVERIFY(!item("issueItemDesc_0_0"));
      QVERIFY(click(QStringLiteral("issueItemHead_0_0")));
      QTRY_VERIFY(item("issueItemDesc_0_0"));
    }
    // Back to English, since the texts that later cases compare are the English ones and cleanup()
    // doesn't reset the language.
    app_->language().setActive(AppLocalizations::EnglishLocalizations);
  }

  void commonIssueShots() {
    router().go(QStringLiteral("/common_issue_page?topic=Line%20issue&tag=A%20line"));
    inBothLanguages([&](const QString& l) {
      // The page is opened anew for each language because a topic in one language opens no section
      // in the other. The suffix passed in is "-zh" for Chinese, and it also goes into the name of
      // the picture.
      router().go(l == QLatin1String("-zh") ? QStringLiteral("/common_issue_page?topic=%E8%8A%82%E7%82%B9%E9%97%AE%E9%A2%98")
                                            : QStringLiteral("/common_issue_page?topic=Line%20issue"));
      QTRY_VERIFY(item("issueItem_2_0"));
      QVERIFY(click(QStringLiteral("issueItemHead_2_0")));
      saveShot(QStringLiteral("common-issues") + l);
    });
  }

  // Both documents render from their Markdown; the menu follows the location.
  void documents() {
    for (auto [path, heading] : {std::pair{"/privacy", "Privacy Policy"}, std::pair{"/agreement", "User Agreement"}}) {
      router().go(QLatin1String(path));
      QTRY_VERIFY(item("documentText"));
      QVERIFY(!item("documentLoading"));
      QQuickItem* text = item("documentText");
      // The text property holds the Markdown source, so the "# " mark is expected here even though
      // it isn't drawn. The height check below makes sure that a document of some length was
      // really laid out.
      QVERIFY(text->property("text").toString().startsWith(QStringLiteral("# ") + QLatin1String(heading)));
      // Drawn as Markdown: the heading mark is not shown as text.
      QVERIFY(text->property("implicitHeight").toReal() > 200);
      inBothLanguages([&](const QString& l) { saveShot(QStringLiteral("document") + QString(path).replace('/', '-') + l); });
    }
    QVERIFY(item("sideMenuItem_menu_agreement"));
  }

  // The list with pending coupons first; each card's words and figures.
  void couponList() {
    // Empties the request log, so the count of one further down covers only the load that this
    // visit starts.
    backend_.takeLog();
    backend_.scenario("main", kCoupons,
                      {apiReply(0, QJsonArray{coupon(1, "Used one", 2048000, 0, "close", 0, "2025-03-07"),
                                           coupon(2, "Traffic", 1023999, 0, "open", 3, "2025-12-01T10:00:00"),
                                           coupon(3, "Cash", 0, 1250, "over", 0, "not a date"),
                                           coupon(4, "Odd", 500, 0, "pending-review", 0, "2025-01-02")})});
    router().go(QStringLiteral("/coupon_page"));
    // Index 3 is the last of the four cards; once it exists, the others can be read without
    // waiting.
    QTRY_VERIFY_WITH_TIMEOUT(item("couponCard_3"), 20000);
    const QJsonArray log = takeLog(kCoupons);
    QCOMPARE(log.size(), 1);
    // The order of the keys in the request body is part of the check, so a reordering fails even
    // if the content is the same.
    QCOMPARE(testing::keyPaths(log[0].toObject()).mid(0, 2), (QStringList{"uid", "device_info"}));
    QCOMPARE(textOf("couponTitle_0"), QStringLiteral("Traffic"));
    QCOMPARE(textOf("couponStatus_0"), QStringLiteral(" (Pending)"));
    QCOMPARE(textOf("couponLine_0_0"), QStringLiteral("3day's VIP"));
    // The figure is cut, not rounded: 1023999 is one short of a full G, and 1023999 / 1024 =
    // 999.999 is shown as 999M. At 2048000 the card below switches to G and shows 2G.
    QCOMPARE(textOf("couponLine_0_1"), QStringLiteral("Traffic Flow:999M"));
    QVERIFY(item("couponConvert_0"));
    QCOMPARE(textOf("couponStatus_1"), QStringLiteral(" (Used)"));
    QCOMPARE(textOf("couponLine_1_0"), QStringLiteral("Traffic Flow:2G"));
    // The month is written without a leading zero. The day is left out of the comparison.
    QVERIFY(textOf("couponExpiry_1").startsWith(QStringLiteral("expiry date:2025-3-")));
    QVERIFY(!item("couponConvert_1"));
    QCOMPARE(textOf("couponStatus_2"), QStringLiteral(" (invalid)"));
    // 1250 cents become 12.5, without the trailing zero. The expiry "not a date" can't be read as
    // a date, and the card then shows an empty expiry text, not the raw value.
    QCOMPARE(textOf("couponLine_2_0"), QStringLiteral(" 12.5Dollar"));
    QCOMPARE(textOf("couponExpiry_2"), QString());
    // A status the page has no word for is shown as it came, in brackets, and such a coupon is
    // still listed.
    QCOMPARE(textOf("couponStatus_3"), QStringLiteral(" (pending-review)"));
    inBothLanguages([&](const QString& l) { saveShot(QStringLiteral("coupons") + l); });

    // An empty list on refresh keeps the cards; a refusal says its code.
    backend_.scenario("main", kCoupons, {apiReply(0, QJsonArray{}), apiReply(1005)});
    // The two scripted replies are used up in order: this click gets the empty list, the second
    // one gets the refusal.
    QVERIFY(click(QStringLiteral("couponRefresh")));
    // The cards are there before the reply as well, so their presence proves nothing until the
    // request has gone out and the indicator is down again.
    waitForRequests(kCoupons, 1);
    QTRY_COMPARE(overlay().kind(), QString());
    QVERIFY(item("couponCard_3"));
    QVERIFY(click(QStringLiteral("couponRefresh")));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Error Code :1005"), 20000);
    QVERIFY(item("couponCard_3"));
  }

  // Redeeming: the new profile is kept, every card with that id turns used;
  // 1026 says "invalid"; a failure "Inner Error"; the cards survive.
  void couponRedeem() {
    // Two coupons share id 5 on purpose. Converting the first must mark both as used and leave id
    // 6 alone, which shows that cards are matched by id and not by position.
    backend_.scenario("main", kCoupons,
                      {apiReply(0, QJsonArray{coupon(5, "Twin", 1024000, 0, "open", 0, "2025-03-07"),
                                           coupon(5, "Twin", 1024000, 0, "open", 0, "2025-03-07"),
                                           coupon(6, "Other", 1024000, 0, "open", 0, "2025-03-07")})});
    router().go(QStringLiteral("/coupon_page"));
    QTRY_VERIFY_WITH_TIMEOUT(item("couponConvert_2"), 20000);
    // The cards can appear while the loading indicator is still up, so the case waits for it to go
    // before it clicks.
    QTRY_COMPARE_WITH_TIMEOUT(overlay().kind(), QString(), 20000);
    backend_.takeLog();
    backend_.scenario("main", kRedeem, {apiReply(0, profileJson("NEW1"))});
    QVERIFY(click(QStringLiteral("couponConvert_0")));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Convert Success"), 20000);
    const QJsonArray log = takeLog(kRedeem);
    QCOMPARE(log.size(), 1);
    QCOMPARE(log[0].toObject().value("method").toString(), QStringLiteral("PUT"));
    QCOMPARE(testing::keyPaths(log[0].toObject()).mid(0, 3), (QStringList{"id", "uid", "device_info"}));
    QCOMPARE(log[0].toObject().value("body").toObject().value("id").toInt(), 5);
    // The reply to a redemption is a whole profile, and it replaces the one held by the account;
    // the inviter "NEW1" shows that it has arrived.
    QCOMPARE(account().profile()->inviter, QStringLiteral("NEW1"));
    QTRY_COMPARE(textOf("couponStatus_0"), QStringLiteral(" (Used)"));
    QCOMPARE(textOf("couponStatus_1"), QStringLiteral(" (Used)"));
    QCOMPARE(textOf("couponStatus_2"), QStringLiteral(" (Pending)"));
    QVERIFY(!item("couponConvert_0"));

    for (auto [answer, text] : {std::pair{apiReply(1026), "invalid"}, std::pair{apiReply(1005), "Error Code :1005"},
                                std::pair{QJsonObject{{"status", 500}}, "Inner Error"}}) {
      // Removes the notice of the previous round, which would otherwise cover the button. The
      // coupon at index 2 stays pending after each failure, so the same button serves all three
      // rounds.
      overlay().dismiss();
      backend_.scenario("main", kRedeem, {answer});
      QVERIFY(click(QStringLiteral("couponConvert_2")));
      QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QLatin1String(text), 20000);
      QCOMPARE(textOf("couponStatus_2"), QStringLiteral(" (Pending)"));
    }
  }

  // The counterpart to the refresh in couponList: an empty reply leaves existing cards alone, but
  // on a first load there are none to keep, so the page shows its empty text.
  void couponsNone() {
    backend_.scenario("main", kCoupons, {apiReply(0, QJsonArray{})});
    router().go(QStringLiteral("/coupon_page"));
    QTRY_VERIFY(item("couponEmpty"));
    QCOMPARE(textOf("couponEmpty"), QStringLiteral("You don't have a coupon right now"));
    // The first load's indicator holds the page until its reply is in.
    QTRY_COMPARE_WITH_TIMEOUT(overlay().kind(), QString(), 20000);
    // A list with one malformed item is a failed load: "Inner Error", no cards.
    backend_.scenario("main", kCoupons, {apiReply(0, QJsonArray{QJsonObject{{"id", "x"}}})});
    // The id is a string where a number belongs. The reply has code 0, yet the page treats it as a
    // failed load and stays on its empty text.
    QVERIFY(click(QStringLiteral("couponRefresh")));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Inner Error"), 20000);
    QVERIFY(item("couponEmpty"));
  }

  void purchaseRecords() {
    backend_.scenario("main", kOrders,
                      {apiReply(0, QJsonArray{QJsonObject{{"id", 1200}, {"uid", 7}, {"created_at", "2025-03-07"},
                                                       {"money", 1999}, {"package_name", "Quarter"},
                                                       {"status", "paid"}},
                                           QJsonObject{{"id", 56}, {"uid", 1234}, {"created_at", "yesterday"},
                                                       {"money", 50}, {"package_name", "Traffic 10G"},
                                                       {"status", "paid"}}})});
    router().go(QStringLiteral("/profit_record_page"));
    QTRY_VERIFY_WITH_TIMEOUT(item("recordRow_1"), 20000);
    // The price keeps only the whole units here: 1999 cents are shown as 19.00, and the 50 cents
    // of the second record as 0.00.
    QCOMPARE(textOf("recordBuy_0"), QStringLiteral("buy: Quarter"));
    QCOMPARE(textOf("recordPrice_0"), QStringLiteral("Price: 19.00Dollar"));
    // The order number is the uid and the record id written one after the other, not added: 7 and
    // 1200 give 71200, and 1234 and 56 give 123456.
    QCOMPARE(textOf("recordOrder_0"), QStringLiteral("Order number: 71200"));
    // A date that can't be read is shown as it came, whereas a coupon's expiry is left empty in
    // that case.
    QCOMPARE(textOf("recordDate_1"), QStringLiteral("yesterday"));
    QCOMPARE(textOf("recordPrice_1"), QStringLiteral("Price: 0.00Dollar"));
    QCOMPARE(textOf("recordOrder_1"), QStringLiteral("Order number: 123456"));
    QTRY_COMPARE(overlay().kind(), QString());
    inBothLanguages([&](const QString& l) { saveShot(QStringLiteral("purchase-records") + l); });
    backend_.scenario("main", kOrders, {apiReply(0, QJsonArray{}), apiReply(2001)});
    QVERIFY(click(QStringLiteral("recordRefresh")));
    // Gives the refresh time to put its indicator up and take it down. Checking at once could find
    // no indicator simply because it hasn't appeared yet, and the next click would come too early.
    QTest::qWait(500);
    QTRY_COMPARE_WITH_TIMEOUT(overlay().kind(), QString(), 20000);
    QVERIFY(item("recordRow_1"));
    QVERIFY(click(QStringLiteral("recordRefresh")));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Error Code :2001"), 20000);
    QVERIFY(item("recordRow_1"));
  }

  // The agent figures load once; a failure is silent and only takes the indicator down.
  void agentPage() {
    backend_.takeLog();
    backend_.scenario("main", kAgent, {apiReply(1005)});
    router().push(QStringLiteral("/agent"));
    // The indicator may be missing before the load has begun, so the request is awaited first and
    // only then the end of the indicator.
    waitForRequests(kAgent, 1);
    QTRY_COMPARE_WITH_TIMEOUT(overlay().kind(), QString(), 20000);
    // After the failure the page keeps its loading text and shows no figures; neither a notice nor
    // the code 1005 appears.
    QCOMPARE(textOf("agentState"), QStringLiteral("Loading..."));
    QVERIFY(!item("agentFigures"));
    // The page was pushed, so it is popped again. The next push then builds a new page, which asks
    // for the figures again and receives the good reply.
    router().pop();

    // The figures as the reply has them: money in cents, reports in order.
    const QJsonObject figures{
        {"over_view", QJsonObject{{"uid", 7}, {"slave_count", 12}, {"vip_count", 5}, {"pending_money", 123456},
                                  {"scale", 30}, {"settle_type", 2}}},
        {"today", QJsonObject{{"new_slave", 3}, {"order", 4}, {"money", 1999}}},
        {"month", QJsonObject{{"new_slave", 30}, {"order", 40}, {"money", 50}}},
        {"reports", QJsonArray{QJsonObject{{"id", 9}, {"uid", 7}, {"record_date", "2025-03-07"}, {"new_slave", 1},
                                           {"total_slave", 11}, {"money", 700}, {"settle", true}},
                               QJsonObject{{"id", 10}, {"uid", 7}, {"record_date", "last week"}, {"new_slave", 2},
                                           {"total_slave", 12}, {"money", 5}, {"settle", false}}}}};
    backend_.scenario("main", kAgent, {apiReply(0, figures)});
    router().push(QStringLiteral("/agent"));
    QTRY_VERIFY_WITH_TIMEOUT(item("agentSection_2"), 20000);
    QVERIFY(!item("agentState"));
    QCOMPARE(textOf("agentSectionTitle_0"), QStringLiteral("Overview"));
    QStringList overview;
    for (int i = 0; i < 6; ++i) overview.append(textOf(QStringLiteral("agentFigure_0_%1").arg(i)));
    // In order: uid, slave_count, vip_count, pending_money, scale and settle_type. Only the money
    // is converted, 123456 cents to 1234.56; the others are printed as they came. Unlike in the
    // purchase records, the cents are kept, so 1999 gives 19.99 and 50 gives 0.50 below.
    QCOMPARE(overview, (QStringList{"7", "12", "5", "1234.56", "30", "2"}));
    QCOMPARE(textOf("agentSectionTitle_1"), QStringLiteral("Today"));
    QCOMPARE(textOf("agentFigure_1_2"), QStringLiteral("19.99"));
    QCOMPARE(textOf("agentSectionTitle_2"), QStringLiteral("This month"));
    QCOMPARE(textOf("agentFigure_2_0"), QStringLiteral("30"));
    QCOMPARE(textOf("agentFigure_2_1"), QStringLiteral("40"));
    QCOMPARE(textOf("agentFigure_2_2"), QStringLiteral("0.50"));
    // A readable date loses its leading zeros, so 2025-03-07 becomes 2025-3-7, while "last week"
    // in the second report is shown unchanged.
    QCOMPARE(textOf("agentReportDate_0"), QStringLiteral("2025-3-7"));
    QCOMPARE(textOf("agentReportLine_0"), QStringLiteral("New members: 1   All members: 11   Amount: 7.00"));
    QCOMPARE(textOf("agentReportSettled_0"), QStringLiteral("Settled"));
    QCOMPARE(textOf("agentReportDate_1"), QStringLiteral("last week"));
    QCOMPARE(textOf("agentReportSettled_1"), QStringLiteral("Not settled"));
    QTRY_COMPARE(overlay().kind(), QString());
    inBothLanguages([&](const QString& l) { saveShot(QStringLiteral("agent") + l); });
    router().pop();
  }

  // ---- Checkout and order polling (timings scaled to a tenth) ----

  void checkoutPaidAtOnce() {
    // Shortens the application's own waits, among them those between order queries. The factor
    // applies to the whole process, so it is set back to 1.0 at the end.
    scaleAppTimings(0.1);
    // A bare object stands in for a page, because the purchase needs an owner but no page
    // contents.
    QObject page;
    backend_.takeLog();
    backend_.scenario("main", kCheckout, {apiReply(0, checkoutData("https://pay.example.com/s?o=77"))});
    backend_.scenario("main", kOrderInfo, {apiReply(0, QJsonObject{{"id", "o-77"}, {"status", "successed"}})});
    backend_.scenario("main", kUserInfo, {apiReply(0, profileJson("PAID"))});
    auto opened = buy(&page);
    // Compared without waiting: the indicator must be up as soon as the purchase call returns.
    QCOMPARE(overlay().text(), QStringLiteral("Loading..."));
    QTRY_COMPARE_WITH_TIMEOUT(opened->requests.size(), 1, 20000);
    QCOMPARE(opened->requests[0].url.toString(), QStringLiteral("https://pay.example.com/s?o=77"));
    QVERIFY(!opened->requests[0].inApp);
    QCOMPARE(overlay().text(), QStringLiteral("Loading..."));  // through the wait
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Pay Success!"), 20000);
    // A paid order makes the application fetch the profile again. The marker "PAID" can come only
    // from the reply scripted above, so it proves that the reload ran and was taken over.
    QTRY_COMPARE_WITH_TIMEOUT(account().profile()->inviter, QStringLiteral("PAID"), 20000);
    const QJsonArray log = backend_.takeLog();
    QStringList paths;
    for (const QJsonValue& e : log) paths.append(e.toObject().value("path").toString());
    // One request of each kind: the first order query already reports success, so no second query
    // may follow, and the purchase isn't sent twice.
    QCOMPARE(paths.count(kCheckout), 1);
    QCOMPARE(paths.count(kOrderInfo), 1);
    QCOMPARE(paths.count(kUserInfo), 1);
    for (const QJsonValue& e : log) {
      const QJsonObject entry = e.toObject();
      const QJsonObject body = entry.value("body").toObject();
      if (entry.value("path").toString() == kCheckout) {
        QStringList top;
        // Nested keys are listed as dotted paths; skipping those leaves the top-level keys of the
        // body in the order they were sent.
        for (const QString& k : testing::keyPaths(entry)) if (!k.contains('.')) top.append(k);
        QCOMPARE(top, (QStringList{"uid", "device_info", "goods_info", "platform"}));
        QCOMPARE(body.value("goods_info").toObject(),
                 (QJsonObject{{"gid", 3}, {"price", 1999}, {"name", "Quarter"}, {"count", 1}, {"tag", "vip"}}));
        QCOMPARE(body.value("platform").toString(), QStringLiteral("stripe"));
      }
      if (entry.value("path").toString() == kOrderInfo) {
        QCOMPARE(body.value("oid").toString(), QStringLiteral("o-77"));
        // Two conditions, because reading a missing key also doesn't give a value: the key must be
        // present, and it must hold null.
        QVERIFY(body.contains("platform_order") && body.value("platform_order").isNull());
      }
    }
    scaleAppTimings(1.0);
  }

  // A pending order is asked for exactly ten times, then the indicator goes without a word.
  void checkoutGivesUpAfterTenPolls() {
    // The order never reaches the paid status here, so the case ends by the limit on queries. It
    // runs on shortened waits to stay quick.
    scaleAppTimings(0.1);
    QObject page;
    backend_.takeLog();
    backend_.scenario("main", kCheckout, {apiReply(0, checkoutData("https://pay.example.com/p"))});
    // The capital S is deliberate: the status is compared with regard to case, so "Successed"
    // counts as still pending while "successed" means paid.
    backend_.scenario("main", kOrderInfo, {apiReply(0, QJsonObject{{"id", "o-77"}, {"status", "Successed"}})},
                      true);
    buy(&page);
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Querying order"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(overlay().kind(), QString(), 60000);
    // Leaves time for an eleventh query after the indicator has gone. Without this wait the count
    // would be taken too early to notice polling that goes on in the background.
    QTest::qWait(1500);
    int polls = 0;
    // The comparison yields true or false, which adds 1 or 0, so the sum is the number of order
    // queries in the log.
    for (const QJsonValue& e : backend_.takeLog()) polls += e.toObject().value("path").toString() == kOrderInfo;
    QCOMPARE(polls, 10);
    QCOMPARE(overlay().kind(), QString());
    // Puts the paid answer in place of the pending one, so that an order query in a later case
    // isn't met with "Successed".
    backend_.scenario("main", kOrderInfo, {apiReply(0, QJsonObject{{"id", "o-77"}, {"status", "successed"}})});
    scaleAppTimings(1.0);
  }

  // What each bad answer shows; nothing but a web address reaches the launcher.
  void checkoutFailures_data() {
    // The opened column tells the two stages apart. A failure at checkout comes before the address
    // is launched, so it is 0; a failure of the order query comes after, so it is 1.
    QTest::addColumn<QJsonObject>("checkoutReply");
    QTest::addColumn<QJsonObject>("orderReply");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<int>("opened");
    const QJsonObject paid = apiReply(0, QJsonObject{{"id", "o-77"}, {"status", "successed"}});
    // The two stages word the code differently: "Error Code:2001" at checkout, "Error Code :1005"
    // with a space before the colon at the order query. The comparison is exact, so the space
    // matters.
    QTest::newRow("checkout refused") << apiReply(2001) << paid << "Error Code:2001" << 0;
    // Code 0 alone isn't enough for success. Without data there is no address to open, so the page
    // reports the code it got, which is 0.
    QTest::newRow("checkout without data") << apiReply(0, QJsonValue::Null) << paid << "Error Code:0" << 0;
    QTest::newRow("param not base64") << apiReply(0, QJsonObject{{"param", "%%%"}, {"oid", "o"}, {"platform", "stripe"}})
                                      << paid << "Inner Error" << 0;
    QTest::newRow("javascript address") << apiReply(0, checkoutData("javascript:alert(1)")) << paid << "Inner Error" << 0;
    QTest::newRow("file address") << apiReply(0, checkoutData("file:///etc/passwd")) << paid << "Inner Error" << 0;
    QTest::newRow("checkout fails") << QJsonObject{{"status", 502}} << paid << "Inner Error" << 0;
    QTest::newRow("order refused") << apiReply(0, checkoutData("https://pay.example.com/p")) << apiReply(1005)
                                   << "Error Code :1005" << 1;
    QTest::newRow("order without data") << apiReply(0, checkoutData("https://pay.example.com/p"))
                                        << apiReply(0, QJsonValue::Null) << "Error Code :0" << 1;
    QTest::newRow("order query fails") << apiReply(0, checkoutData("https://pay.example.com/p"))
                                       << QJsonObject{{"status", 500}} << "Inner Error" << 1;
  }
  void checkoutFailures() {
    QFETCH(QJsonObject, checkoutReply);
    QFETCH(QJsonObject, orderReply);
    QFETCH(QString, notice);
    QFETCH(int, opened);
    scaleAppTimings(0.1);
    QObject page;
    backend_.scenario("main", kCheckout, {checkoutReply});
    backend_.scenario("main", kOrderInfo, {orderReply});
    auto got = buy(&page);
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), notice, 20000);
    QCOMPARE(got->requests.size(), opened);
    // These notices belong to the order stage. The half second is long compared with the shortened
    // waits, so a notice that went away by itself would be noticed.
    if (opened) {
      // Dismissed only by a tap.
      QTest::qWait(500);
      QCOMPARE(overlay().text(), notice);
      overlay().tapped();
      QCOMPARE(overlay().kind(), QString());
    }
    scaleAppTimings(1.0);
  }

  // Another platform with a Referer uses the in-app view only where there is one.
  void checkoutPlatforms_data() {
    // The in-app view is used when three things hold together: the platform isn't "stripe", the
    // reply has a referer, and the launcher offers such a view. Each of the other rows takes away
    // one of them.
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QJsonValue>("referer");
    QTest::addColumn<bool>("inAppView");
    QTest::addColumn<bool>("inApp");
    QTest::newRow("stripe with referer") << "stripe" << QJsonValue("https://r.example") << true << false;
    QTest::newRow("other, referer, view") << "alipay" << QJsonValue("https://r.example") << true << true;
    QTest::newRow("other, referer, no view") << "alipay" << QJsonValue("https://r.example") << false << false;
    // A referer that is null and one that is absent are separate rows because the reply differs,
    // but both must lead to the ordinary launcher.
    QTest::newRow("other, referer null") << "alipay" << QJsonValue(QJsonValue::Null) << true << false;
    QTest::newRow("other, no referer") << "alipay" << QJsonValue(QJsonValue::Undefined) << true << false;
  }
  void checkoutPlatforms() {
    QFETCH(QString, platform);
    QFETCH(QJsonValue, referer);
    QFETCH(bool, inAppView);
    QFETCH(bool, inApp);
    QObject page;
    // A plain http address is accepted as well as https; the failure rows above show which kinds
    // are turned away.
    backend_.scenario("main", kCheckout, {apiReply(0, checkoutData("http://pay.example.com/q", platform, referer))});
    auto got = buy(&page, inAppView);
    QTRY_COMPARE_WITH_TIMEOUT(got->requests.size(), 1, 20000);
    QCOMPARE(got->requests[0].inApp, inApp);
    // The referer is handed on only together with the in-app view. In all other rows it must be
    // empty, even where the reply contained one.
    QCOMPARE(got->requests[0].referer, inApp ? referer.toString() : QString());
    // The purchase has moved on to asking about the order, which isn't the subject here, so its
    // indicator is taken down before the next row.
    overlay().dismiss();
  }

  // ---- The market ----

  void market() {
    scaleAppTimings(0.1);
    // Prepares an account that meets both dialogs: without an e-mail the binding suggestion
    // appears, and with time 0 no VIP package is running, so traffic can't be bought. A copy is
    // changed and set back, and the signal is sent by hand so that listeners read it again.
    UserProfile p = *account().profile();
    p.email.clear();
    p.time = 0;
    account().setUserProfile(p);
    emit account().changed();
    // False means that the suggestion hasn't been ignored yet. Ignoring it further down turns the
    // flag to true.
    prefs_->setFlag(QString::fromLatin1(pref::kBindEmail), false);
    backend_.takeLog();
    // The packages are listed out of order, so the cards show the grouping rather than the order
    // of the reply. The package of 60 days fits none of the groups and must be left out.
    backend_.scenario("main", kPackages, {apiReply(0, QJsonObject{
        {"vip_info", QJsonArray{vip(1, 361, 102400000, 36000), vip(2, 30, 102400000, 1999), vip(3, 60, 1, 1),
                                vip(4, 105, 512000, 9000), vip(5, 32, 204800000, 3000)}},
        {"flow_info", QJsonArray{QJsonObject{{"flow", 512000}, {"id", 8}, {"package_name", "Half G"},
                                             {"price", 1999}, {"tag", "flow"}}}},
        {"special_info", QJsonArray{QJsonObject{{"id", 9}, {"package_name", "Tokyo"}, {"country", "jp"},
                                                {"bandwidth", 20480}, {"flow", 2048000}, {"price", 1999},
                                                {"stock", 0}, {"device_limit", 2}, {"tag", "sp"}}}}})});
    router().go(QStringLiteral("/market"));
    QTRY_VERIFY_WITH_TIMEOUT(item("vipCard0"), 20000);
    // Month group (30, 32), quarter (105), year (361); 60 days nowhere.
    QCOMPARE(textOf("vipCardName_0"), QStringLiteral("VIP 2"));
    QCOMPARE(textOf("vipCardName_1"), QStringLiteral("VIP 5"));
    QCOMPARE(textOf("vipCardName_2"), QStringLiteral("VIP 4"));
    QCOMPARE(textOf("vipCardName_3"), QStringLiteral("VIP 1"));
    QVERIFY(!item("vipCard4"));
    QCOMPARE(textOf("vipCardLine_0_0"), QStringLiteral("100G/month  30day"));
    QCOMPARE(textOf("vipCardLine_0_1"), QStringLiteral(".Provided20+nodes"));  // one month: no conversion
    QCOMPARE(textOf("vipCardPrice_0"), QStringLiteral(" ¥19.99Dollar"));
    // 512000 is half a G, and the card shows whole G only, so it reads 0G. The traffic card below
    // gets the same amount in M: 512000 / 1024 = 500.
    QCOMPARE(textOf("vipCardLine_2_0"), QStringLiteral("0G/month  105day"));
    QCOMPARE(textOf("vipCardLine_2_1"), QStringLiteral(".Convert23dollar/month"));  // 90 / 4 months
    // Prices differ by card type: VIP cards keep a fraction, so 9000 cents read 90.0, while
    // traffic and special line cards drop it, so 1999 cents read 19.
    QCOMPARE(textOf("vipCardPrice_2"), QStringLiteral(" ¥90.0Dollar"));
    QCOMPARE(textOf("trafficCardLine_0_0"), QStringLiteral("500M traffic packets"));
    QCOMPARE(textOf("trafficCardPrice_0"), QStringLiteral("¥19Dollar"));
    QCOMPARE(textOf("specialCardPrice_0"), QStringLiteral("¥19Dollar"));
    QCOMPARE(textOf("marketSpecialBonus"),
             QStringLiteral("The dedicated line has unlimited traffic, and an additional2GGG of regular line traffic "
                            "will be given as a monthly bonus"));
    // Three tabs; the year tab jumps the strip past the month and quarter cards.
    QVERIFY(item("marketVipTab_2"));
    QVERIFY(click(QStringLiteral("marketVipTab_2")));
    // Two month cards and one quarter card stand before the year card. The expected offset of 600
    // thus means 200 per card, spacing included, and changes with the card width or the package
    // list above.
    QTRY_COMPARE(item("marketVipStrip")->property("contentX").toReal(), 600.0);
    // In the application's own look: the chosen tab filled with the accent colour.
    for (int tab : {0, 1, 2}) {
      QQuickItem* button = item(QStringLiteral("marketVipTab_%1").arg(tab));
      QCOMPARE(button->property("checked").toBool(), tab == 2);
      // The background is an item of its own behind the button, reached through a property; it is
      // checked for null before its colour is read.
      auto* background = button->property("background").value<QQuickItem*>();
      QVERIFY(background);
      QCOMPARE(background->property("color").value<QColor>(), QColor(tab == 2 ? "#2F6BFF" : "white"));
    }
    inBothLanguages([&](const QString& l) { saveShot(QStringLiteral("market") + l); });

    // Traffic without a running VIP package: the notice before anything else.
    QVERIFY(click(QStringLiteral("trafficCardArea_0")));
    // The dialog text begins with a space, which the comparison has to include.
    QTRY_COMPARE(textOf("marketDialogText"), QStringLiteral(" ") + appText("traffic_needs_vip", false));
    saveShot(QStringLiteral("market-traffic-needs-vip-en"));
    QVERIFY(click(QStringLiteral("marketDialogFirst")));
    QTRY_VERIFY(!item("marketDialogText"));

    // No e-mail: the suggestion at every tap until ignored; then the purchase.
    QVERIFY(click(QStringLiteral("vipCardArea_0")));
    QTRY_COMPARE(textOf("marketDialogText"), QStringLiteral(" ") + appText("bind_suggest_text", false));
    saveShot(QStringLiteral("market-bind-email-en"));
    // The second button is the one that ignores the suggestion. It closes the dialog and stores
    // the choice; it doesn't go on to the purchase, so the card has to be clicked again.
    QVERIFY(click(QStringLiteral("marketDialogSecond")));
    QTRY_VERIFY(!item("marketDialogText"));
    QCOMPARE(prefs_->flag(QString::fromLatin1(pref::kBindEmail)), std::optional<bool>(true));
    auto opened = std::make_shared<Opened>();
    setUrlOpener([opened](const UrlOpenRequest& r) {
      opened->requests.append(r);
      return true;
    });
    // Drops the entries gathered so far, so that the goods picked from the log below can only come
    // from this purchase.
    backend_.takeLog();
    backend_.scenario("main", kCheckout, {apiReply(0, checkoutData("https://pay.example.com/v"))});
    QVERIFY(click(QStringLiteral("vipCardArea_0")));
    QTRY_COMPARE_WITH_TIMEOUT(opened->requests.size(), 1, 20000);
    QJsonObject goods;
    for (const QJsonValue& e : backend_.takeLog()) {
      if (e.toObject().value("path").toString() == kCheckout) {
        goods = e.toObject().value("body").toObject().value("goods_info").toObject();
      }
    }
    // The first card is package 2, not the first package of the reply, so gid 2 shows that a click
    // buys what the card displays.
    QCOMPARE(goods, (QJsonObject{{"gid", 2}, {"price", 1999}, {"name", "VIP 2"}, {"count", 1}, {"tag", "vip"}}));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Pay Success!"), 20000);
    overlay().dismiss();

    // A special line: the sheet starts at 6, refuses 2 and 13, buys the months shown.
    QQuickItem* scroll = item("marketScroll");
    // Scrolls to the very bottom (content height minus visible height), because the special line
    // card lies below the visible part and a click needs it on screen. The short wait lets the new
    // position take effect.
    scroll->setProperty("contentY", scroll->property("contentHeight").toReal() - scroll->height());
    QTest::qWait(100);
    QVERIFY(click(QStringLiteral("specialCardArea_0")));
    QTRY_VERIFY(item("marketMonths"));
    // The model is fetched so that the number of months can be read and set directly, without
    // working the input control.
    auto* model = pageModel<MarketPageModel>(QStringLiteral("page_MarketPage"));
    QVERIFY(model);
    QCOMPARE(model->months(), 6);
    saveShot(QStringLiteral("market-special-sheet-en"));
    // Both values leave the sheet open: the confirm button is disabled and a hint appears, rather
    // than the number being moved silently to the nearest accepted one.
    for (int months : {2, 13}) {
      item("marketMonths")->setProperty("value", months);
      QTRY_VERIFY(!item("marketDialogFirst")->isEnabled());
      QVERIFY(item("marketMonthsHint"));
    }
    item("marketMonths")->setProperty("value", 4);
    // Control and model are both set to 4, so the sheet shows the same number that the confirm
    // button sends.
    model->setMonths(4);
    QTRY_VERIFY(item("marketDialogFirst")->isEnabled());
    backend_.scenario("main", kCheckout, {apiReply(0, checkoutData("https://pay.example.com/s"))});
    QVERIFY(click(QStringLiteral("marketDialogFirst")));
    QTRY_COMPARE_WITH_TIMEOUT(opened->requests.size(), 2, 20000);
    for (const QJsonValue& e : backend_.takeLog()) {
      if (e.toObject().value("path").toString() == kCheckout) {
        goods = e.toObject().value("body").toObject().value("goods_info").toObject();
      }
    }
    // The price stays that of one month; the four months appear in count, and the product isn't
    // worked out on the client. The reply gave a stock of 0, which doesn't stop the purchase here.
    QCOMPARE(goods, (QJsonObject{{"gid", 9}, {"price", 1999}, {"name", "Tokyo"}, {"count", 4}, {"tag", "sp"}}));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Pay Success!"), 20000);
    overlay().dismiss();

    // The list is kept for the run: a new visit asks for nothing.
    router().go(QStringLiteral("/coupon_page"));
    // The market page has been left by now. The log is emptied so that only requests from the
    // coming visit are counted.
    backend_.takeLog();
    router().go(QStringLiteral("/market"));
    QTRY_VERIFY(item("vipCard0"));
    // Nothing signals that a request was not made, so the case waits a moment before it counts.
    QTest::qWait(300);
    int asked = 0;
    for (const QJsonValue& e : backend_.takeLog()) asked += e.toObject().value("path").toString() == kPackages;
    QCOMPARE(asked, 0);
    scaleAppTimings(1.0);
  }

  // Package names from the backend are drawn as the text they are: no
  // markup, and no image fetched from an address in them.
  void packageNamesAreDrawnAsText() {
    // A local listener that counts connections. The image tag in the first package name points at
    // it, so a name drawn as rich text would show up as a connection.
    testing::FetchRecorder recorder;
    const QString image = QStringLiteral("<img src=\"%1\">").arg(recorder.url(QStringLiteral("/x")));
    // Both packages run for 30 days and so fall into the same group, which makes them the first
    // two cards.
    QJsonObject first = vip(1, 30, 102400000, 3000);
    first.insert("package_name", image);
    QJsonObject second = vip(2, 30, 102400000, 3000);
    second.insert("package_name", QStringLiteral("<b>x</b>"));
    backend_.scenario("main", kPackages, {apiReply(0, QJsonObject{
        {"vip_info", QJsonArray{first, second}},
        {"flow_info", QJsonArray{QJsonObject{{"flow", 512000}, {"id", 8}, {"package_name", "<i>Half G</i>"},
                                             {"price", 1999}, {"tag", "flow"}}}}})});
    router().go(QStringLiteral("/market"));
    QTRY_VERIFY(item("marketRefresh"));
    // The list from the earlier visit is kept for the run, so opening the page isn't enough; the
    // refresh is what fetches the names scripted here.
    QVERIFY(click(QStringLiteral("marketRefresh")));
    // Compares the text as set on the item, and serves as the sign that the new list has replaced
    // the old one.
    QTRY_COMPARE_WITH_TIMEOUT(rawText("vipCardName_1"), QStringLiteral("<b>x</b>"), 20000);
    expectDrawnAsPlainText(QStringLiteral("vipCardName_0"), image);
    expectDrawnAsPlainText(QStringLiteral("vipCardName_1"), QStringLiteral("<b>x</b>"));
    expectDrawnAsPlainText(QStringLiteral("trafficCardName_0"), QStringLiteral("<i>Half G</i>"));
    inBothLanguages([&](const QString& l) { saveShot(QStringLiteral("market-marked-names") + l); });
    QTest::qWait(500);  // a fetch, had one started, would have reached the listener by now
    QCOMPARE(recorder.connections(), 0);
    overlay().dismiss();
  }

  // ---- My special line ----

  void mySpecialLine() {
    scaleAppTimings(0.1);
    // The lines are put straight into the shared node list instead of being scripted on the
    // backend; the page follows that list while it is open, first empty and then filled.
    NodeListState& nodes = app_->root().nodeListState();
    nodes.applyNodeList(NodeListResult{});
    router().go(QStringLiteral("/my_special_line"));
    QTRY_VERIFY(item("specialEmpty"));
    QCOMPARE(textOf("specialEmpty"), QStringLiteral("You haven't opened a Static & Exclusive  line yet"));
    // The first and third line share id 4, so that renaming can be seen to reach every line of an
    // id. The days left, 30 and 31, lie on either side of the limit for the renewal button.
    nodes.applyNodeList(NodeListResult{{}, {specialLine(4, "Tokyo A", 30, "203.0.113.9"),
                                            specialLine(5, "Osaka", 31, ""),
                                            specialLine(4, "Tokyo A again", 3, "203.0.113.9")}, -1});
    QTRY_VERIFY(item("specialCard_2"));
    // The second line has no address; the brackets stay, with nothing between them.
    QVERIFY(textOf("specialLocation_1").endsWith(QStringLiteral("[]")));
    QCOMPARE(textOf("specialBandwidth_0"), QStringLiteral(".Bandwidth: 20M"));
    QCOMPARE(textOf("specialRemain_0"), QStringLiteral("The line still has 30 days to expire"));
    QVERIFY(item("specialRenew_0"));   // 30 days left
    QVERIFY(!item("specialRenew_1"));  // 31
    inBothLanguages([&](const QString& l) { saveShot(QStringLiteral("my-special-line") + l); });

    // The remark: empty refused with the dialog open; twelve characters at most;
    // accepted, every line of that id renamed and no other.
    QVERIFY(click(QStringLiteral("specialRemark_0")));
    QTRY_VERIFY(item("specialRemarkField"));
    QVERIFY(click(QStringLiteral("specialDialogOk")));
    QTRY_COMPARE(overlay().text(), QStringLiteral("Input Null"));
    QVERIFY(item("specialRemarkField"));
    auto* model = pageModel<SpecialLinePageModel>(QStringLiteral("page_MySpecialLinePage"));
    QVERIFY(model);
    // The model cuts the text itself, so the limit holds whichever way the remark is entered: 16
    // characters go in and the first 12 remain.
    model->setRemarkText(QStringLiteral("0123456789abcdef"));
    QCOMPARE(model->remarkText(), QStringLiteral("0123456789ab"));
    saveShot(QStringLiteral("my-special-line-remark-en"));
    backend_.takeLog();
    backend_.scenario("main", kRename, {apiReply(0)});
    QVERIFY(click(QStringLiteral("specialDialogOk")));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Submit Success"), 20000);
    QTRY_VERIFY(!item("specialRemarkField"));
    // The new name shows on the first and third card without the list being loaded again from a
    // scripted reply.
    QCOMPARE(textOf("specialName_0"), QStringLiteral("0123456789ab"));
    QCOMPARE(textOf("specialName_1"), QStringLiteral("Osaka"));
    QCOMPARE(textOf("specialName_2"), QStringLiteral("0123456789ab"));
    QJsonObject body;
    for (const QJsonValue& e : backend_.takeLog()) {
      if (e.toObject().value("path").toString() == kRename) {
        QCOMPARE(e.toObject().value("method").toString(), QStringLiteral("PUT"));
        QStringList top;
        for (const QString& k : testing::keyPaths(e.toObject())) if (!k.contains('.')) top.append(k);
        // Only the top-level keys are compared, and their order counts, as in the checkout
        // request.
        QCOMPARE(top, (QStringList{"uid", "device_info", "special_id", "node_name"}));
        body = e.toObject().value("body").toObject();
      }
    }
    QCOMPARE(body.value("special_id").toInt(), 4);
    // Refused: "Inner Error", names kept, the dialog closes.
    overlay().dismiss();
    backend_.scenario("main", kRename, {apiReply(1005)});
    QVERIFY(click(QStringLiteral("specialRemark_1")));
    QTRY_VERIFY(item("specialRemarkField"));
    model->setRemarkText(QStringLiteral("new"));
    QVERIFY(click(QStringLiteral("specialDialogOk")));
    // The same code 1005 that coupons show as "Error Code :1005" appears here without its number.
    // The dialog closes all the same, unlike after an empty remark.
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Inner Error"), 20000);
    QTRY_VERIFY(!item("specialRemarkField"));
    QCOMPARE(textOf("specialName_1"), QStringLiteral("Osaka"));

    // Renewal: one month is accepted; the paid action reloads profile and lines.
    overlay().dismiss();
    auto opened = std::make_shared<Opened>();
    setUrlOpener([opened](const UrlOpenRequest& r) {
      opened->requests.append(r);
      return true;
    });
    // The renewal has a path of its own, but its reply has the shape of a checkout reply and leads
    // into the same steps: open the address, ask about order "o-77", reload the profile.
    backend_.scenario("main", kRenew, {apiReply(0, checkoutData("https://pay.example.com/r"))});
    backend_.scenario("main", kOrderInfo, {apiReply(0, QJsonObject{{"id", "o-77"}, {"status", "successed"}})});
    backend_.scenario("main", kUserInfo, {apiReply(0, profileJson("RENEWED"))});
    backend_.takeLog();
    QVERIFY(click(QStringLiteral("specialRenew_0")));
    QTRY_VERIFY(item("specialMonths"));
    QCOMPARE(model->months(), 6);
    // Renewing accepts a single month, whereas the sheet for buying a line in the market refuses
    // even two. Both start at 6.
    model->setMonths(1);
    QTRY_VERIFY(item("specialDialogOk")->isEnabled());
    QVERIFY(click(QStringLiteral("specialDialogOk")));
    QTRY_COMPARE_WITH_TIMEOUT(opened->requests.size(), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Pay Success!"), 20000);
    QStringList paths;
    // Reading the log empties it, so each attempt sees only new entries. The paths therefore
    // collect outside the lambda, and the body of the renewal is kept on the one occasion it comes
    // by. The order in which profile and node list are fetched doesn't matter.
    QTRY_VERIFY_WITH_TIMEOUT([&] {
      for (const QJsonValue& e : backend_.takeLog()) {
        const QJsonObject entry = e.toObject();
        paths.append(entry.value("path").toString());
        if (paths.last() == kRenew) body = entry.value("body").toObject();
      }
      return paths.contains(kUserInfo) && paths.contains(QStringLiteral("/api_v2/node_list"));
    }(), 20000);
    // The id of the line goes out as node_id here, while the rename sends it as special_id.
    QCOMPARE(body.value("node_id").toInt(), 4);
    QCOMPARE(body.value("month").toInt(), 1);
    QCOMPARE(body.value("platform").toString(), QStringLiteral("stripe"));
    // The reloaded profile has landed: nothing of this renewal is still on its
    // way to overwrite what the next case sets up.
    QTRY_COMPARE_WITH_TIMEOUT(account().profile()->inviter, QStringLiteral("RENEWED"), 20000);
    scaleAppTimings(1.0);
  }

  // The whole message reaches the clipboard, then "Copied"; the code follows the account.
  void invitation() {
    setContacts(QStringLiteral("help@zelmio.example"), QStringLiteral("https://www.zelmio.example"), QString());
    // A copy of the current profile is changed and set back, so the rest of the account stays as
    // earlier cases left it.
    UserProfile p = *account().profile();
    p.inviter = QStringLiteral("AB12CD");
    account().setUserProfile(p);
    emit account().changed();
    router().go(QStringLiteral("/invite_friend_page"));
    QTRY_COMPARE(textOf("inviteCode"), QStringLiteral("AB12CD"));
    // Emptied first, so that the comparison can't be met by text copied earlier, such as the web
    // address from the about page.
    QGuiApplication::clipboard()->clear();
    QVERIFY(click(QStringLiteral("inviteCopyButton")));
    // The parts are joined exactly as the text has them: the code is followed directly by the next
    // sentence, and so is the address. The web address comes from the contacts set at the start.
    QTRY_COMPARE(QGuiApplication::clipboard()->text(),
                 QStringLiteral("I am using ZelMiot and my invitation code is: \nAB12CDThe official website  is: \n"
                                "https://www.zelmio.exampleAfter downloading and installing, in [Me - Account "
                                "Binding], fill in my invitation code and you can get more trial benefits!"));
    QCOMPARE(overlay().text(), QStringLiteral("Copied"));
    // Changes the code while the page is open. It must follow the account's signal without a new
    // visit.
    p.inviter = QStringLiteral("ZZ99");
    account().setUserProfile(p);
    emit account().changed();
    QTRY_COMPARE(textOf("inviteCode"), QStringLiteral("ZZ99"));
    overlay().dismiss();
    inBothLanguages([&](const QString& l) { saveShot(QStringLiteral("invite") + l); });
  }
};

// Written out by hand because the renderer has to be chosen before the application and its first
// window exist. The generated moc file is included below since the test class is declared in this
// source file.
int main(int argc, char** argv) {
  // The software renderer draws without a graphics card, which lets the pages be drawn and saved
  // as pictures on a machine without a display.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  MemberPagesIntegrationTest test;
  // Returns the number of failed checks, so the process ends with 0 only when all cases have
  // passed.
  return QTest::qExec(&test, argc, argv);
}
#include "member_pages_integration_test.moc"
