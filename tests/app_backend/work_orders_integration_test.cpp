// Work orders offscreen against the fake backend: the list with its first
// load and refresh, creating one (the button's rule, the request, the
// dialog that leads back to the list), and the detail page with its
// conversation, replies and closing, which the list learns without a new
// load. Screenshots of the three pages in both languages. Runs in UTC, so
// that every time shown has one right text.

#include <cstdlib>

#include <QGuiApplication>
#include <QJsonArray>

#include "app/core/pages/work_orders.h"
#include "tests/app_backend/app_screen_fixture.h"

using namespace zelmio::app;
using zelmio::app::testing::apiReply;

namespace {

const QString kList = QStringLiteral("/api_v2/list_order");
const QString kCreate = QStringLiteral("/api_v2/create_ticket");
const QString kInfo = QStringLiteral("/api_v2/info_order");
const QString kMessages = QStringLiteral("/api_v2/order_message");
const QString kUpdate = QStringLiteral("/api_v2/update_order");

QJsonObject order(int id, const QString& createdAt, const QString& title, const QString& text, const QString& status) {
  return QJsonObject{
      {"id", id}, {"created_at", createdAt}, {"title", title}, {"form_data", text}, {"status", status}};
}

QJsonObject message(const QString& createdAt, const QString& receiver, const QString& content) {
  return QJsonObject{{"created_at", createdAt},
                     {"send_user_nick_name", receiver == QLatin1String("admin_api") ? "tester" : "support"},
                     {"rev_user_nick_name", receiver},
                     {"content", content}};
}

QJsonObject info(int id, const QString& status, const QJsonValue& messages) {
  QJsonObject o{{"w_id", id}, {"create_date", "1999-01-01T00:00:00Z"}, {"status", status}, {"title", "other"}};
  if (!messages.isUndefined()) o.insert("form_date", messages);
  return o;
}

// Three work orders: one open, one whose time does not read, one closed in capitals.
QJsonArray threeOrders() {
  return {order(12, "2025-03-07T09:05:02Z", "Node connection issue",
                "The Tokyo line drops every few minutes since yesterday evening, on two computers.", "Waiting"),
          order(13, "sometime", "Recharge issue", "paid twice", "Processing"),
          order(14, "2025-12-31T23:59:59+08:00", "Other questions", "thanks", "CLOSED")};
}

QJsonObject body(const QJsonValue& logEntry) { return logEntry.toObject().value("body").toObject(); }

}  // namespace

class WorkOrdersIntegrationTest : public zelmio::app::testing::AppScreenFixture {
  Q_OBJECT

  WorkOrderCreateModel* createModel() { return pageModel<WorkOrderCreateModel>(QStringLiteral("page_WorkOrderCreatePage")); }
  QQuickItem* bubble(int i) { return item(QStringLiteral("workOrderMessage_%1").arg(i)); }

  // The list page anew with `orders`, its first load done.
  void listWith(const QJsonArray& orders) {
    backend_.scenario("main", kList, {apiReply(0, orders)});
    router().go(QStringLiteral("/work_order_list"));
    if (!orders.isEmpty()) QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("workOrderCard_%1").arg(orders.size() - 1)), 20000);
    backend_.takeLog();
  }

  // The detail page of the list's first card, with this reply to its load.
  void openFirstWith(const QJsonObject& infoReply) {
    backend_.scenario("main", kInfo, {infoReply});
    QVERIFY(click(QStringLiteral("workOrderCard_0")));
    QTRY_COMPARE(router().location().section(u'?', 0, 0), QStringLiteral("/work_order_desc"));
    waitForRequests(kInfo, 1);
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QString(), 20000);
  }

 private slots:
  void initTestCase() {
    // Signed in as a visitor: the frame of "/desktop_home" from here on.
    startSignedIn();
  }

  void cleanupTestCase() { app_.reset(); }

  void cleanup() {
    app_->dialogs().close();
    overlay().dismiss();
  }

  // The cards in reply order: time (raw when unreadable, local otherwise),
  // number, issue, description and status.
  void listShowsTheReply() {
    backend_.takeLog();
    backend_.scenario("main", kList, {apiReply(0, threeOrders())});
    router().go(QStringLiteral("/work_order_list"));
    QTRY_VERIFY_WITH_TIMEOUT(item("workOrderCard_2"), 20000);
    const QJsonArray first = takeLog(kList);
    QCOMPARE(first.size(), 1);
    QCOMPARE(first[0].toObject().value("method").toString(), QStringLiteral("POST"));
    QCOMPARE(testing::keyPaths(first[0].toObject()).mid(0, 2), (QStringList{"uid", "device_info"}));
    QCOMPARE(body(first[0]).value("uid").toInt(), 7);
    QCOMPARE(overlay().kind(), QString());  // the first load shows no indicator

    QCOMPARE(textOf("workOrderTime_0"), QStringLiteral("Time: 3/7 9:5:2"));
    QCOMPARE(textOf("workOrderNumber_0"), QStringLiteral("Order number: 12"));
    QCOMPARE(textOf("workOrderIssue_0"), QStringLiteral("Issue: Node connection issue"));
    QVERIFY(textOf("workOrderDescribe_0").startsWith(QStringLiteral("Describe: The Tokyo line")));
    QCOMPARE(textOf("workOrderStatus_0"), QStringLiteral("Status: Waiting"));
    QCOMPARE(textOf("workOrderTime_1"), QStringLiteral("Time: sometime"));
    QCOMPARE(textOf("workOrderTime_2"), QStringLiteral("Time: 12/31 15:59:59"));
    QCOMPARE(textOf("workOrderStatus_2"), QStringLiteral("Status: CLOSED"));
    inBothLanguages([&](const QString& l) { saveShot(QStringLiteral("work-order-list") + l); });
    app_->language().setActive(AppLocalizations::ChineseLocalizations);
    QTRY_COMPARE(textOf("workOrderNumber_0"), QStringLiteral("单号: 12"));
    app_->language().setActive(AppLocalizations::EnglishLocalizations);
  }

  // An issue and a description from the backend are drawn as the text they
  // are: no markup, and no image fetched from an address in them.
  void issuesAreDrawnAsText() {
    testing::FetchRecorder recorder;
    const QString image = QStringLiteral("<img src=\"%1\">").arg(recorder.url(QStringLiteral("/x")));
    listWith({order(21, "2025-03-07T09:05:02Z", image, QStringLiteral("<b>x</b>"), "Waiting")});
    expectDrawnAsPlainText(QStringLiteral("workOrderIssue_0"), QStringLiteral("Issue: ") + image);
    expectDrawnAsPlainText(QStringLiteral("workOrderDescribe_0"), QStringLiteral("Describe: <b>x</b>"));
    inBothLanguages([&](const QString& l) { saveShot(QStringLiteral("work-order-list-marked") + l); });
    QTest::qWait(500);  // a fetch, had one started, would have reached the listener by now
    QCOMPARE(recorder.connections(), 0);
  }

  // The first load: an empty list says "No Record", a refusal its code and
  // message, a failed request the retry toast; no cards in each case.
  void firstLoadOutcomes_data() {
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty list") << apiReply(0, QJsonArray{}) << "toast" << "No Record";
    QTest::newRow("refused") << apiReply(1005, {}, QStringLiteral("busy")) << "progress" << "error[1005] : busy] ";
    QTest::newRow("null data") << apiReply(0, QJsonValue::Null) << "progress" << "error[0] : success] ";
    QTest::newRow("server error") << QJsonObject{{"status", 500}} << "toast" << "Loading Failed! pull to retry!";
    QTest::newRow("malformed item") << apiReply(0, QJsonArray{QJsonObject{{"id", "x"}}}) << "toast"
                                    << "Loading Failed! pull to retry!";
  }
  void firstLoadOutcomes() {
    QFETCH(QJsonObject, answer);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    backend_.scenario("main", kList, {answer});
    router().go(QStringLiteral("/work_order_list"));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), text, 20000);
    QCOMPARE(overlay().kind(), kind);
    QVERIFY(overlay().tapCloses());
    QVERIFY(!item("workOrderCard_0"));
  }

  // Refresh shows its indicator; an empty list replaces the cards; a
  // refusal says "Error Code:" and a failure the toast, the cards kept.
  void refresh() {
    listWith(threeOrders());
    backend_.scenario("main", kList, {apiReply(0, QJsonArray{threeOrders()[1]})});
    QVERIFY(click(QStringLiteral("workOrderRefresh")));
    QCOMPARE(overlay().text(), QStringLiteral("Loading..."));
    QTRY_VERIFY_WITH_TIMEOUT(!item("workOrderCard_1"), 20000);
    QCOMPARE(textOf("workOrderNumber_0"), QStringLiteral("Order number: 13"));
    QTRY_COMPARE(overlay().kind(), QString());

    backend_.scenario("main", kList, {apiReply(2001)});
    QVERIFY(click(QStringLiteral("workOrderRefresh")));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Error Code:2001"), 20000);
    QCOMPARE(overlay().kind(), QStringLiteral("error"));
    QVERIFY(item("workOrderCard_0"));

    backend_.scenario("main", kList, {QJsonObject{{"status", 502}}});
    QVERIFY(click(QStringLiteral("workOrderRefresh")));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Loading Failed! pull to retry!"), 20000);
    QVERIFY(item("workOrderCard_0"));

    backend_.scenario("main", kList, {apiReply(0, QJsonArray{})});
    QVERIFY(click(QStringLiteral("workOrderRefresh")));
    QTRY_VERIFY_WITH_TIMEOUT(!item("workOrderCard_0"), 20000);
  }

  // The button waits for a type and a description, then stays on; the
  // request carries the shown type, the text, the e-mail even when empty and
  // an empty photo; the dialog's button leaves only the list.
  void createAWorkOrder() {
    listWith(threeOrders());
    QVERIFY(click(QStringLiteral("workOrderNew")));
    QTRY_COMPARE(router().location(), QStringLiteral("/work_order_create"));
    QCOMPARE(router().stack().size(), 2);
    QTRY_VERIFY(item("workOrderSubmit"));
    WorkOrderCreateModel* form = createModel();
    QVERIFY(form);
    QVERIFY(!item("workOrderSubmit")->isEnabled());
    QCOMPARE(item("workOrderQuestion")->property("displayText").toString(), QStringLiteral("Choose your question"));

    typeInto(QStringLiteral("workOrderDescribe"), QStringLiteral("line drops"));
    QCOMPARE(form->description(), QStringLiteral("line drops"));
    QCOMPARE(textOf("workOrderCounter"), QStringLiteral("10/600"));
    QVERIFY(!item("workOrderSubmit")->isEnabled());
    // Chosen as a user does: the drop-down opens, the third choice is tapped.
    QVERIFY(click(QStringLiteral("workOrderQuestion")));
    QVERIFY(click(QStringLiteral("workOrderQuestion_2")));
    QTRY_COMPARE(form->questionIndex(), 2);
    QTRY_VERIFY(item("workOrderSubmit")->isEnabled());
    QCOMPARE(item("workOrderQuestion")->property("displayText").toString(), QStringLiteral("Recharge issue"));
    form->setDescription(QString());
    QVERIFY(item("workOrderSubmit")->isEnabled());  // stays on once on
    form->setDescription(QString(700, u'x'));
    QCOMPARE(form->description().size(), kMaxWorkOrderText);
    form->setDescription(QStringLiteral("I paid twice for one month"));
    inBothLanguages([&](const QString& l) { saveShot(QStringLiteral("work-order-create") + l); });
    // The chosen type follows the language and stays chosen.
    QTRY_COMPARE(item("workOrderQuestion")->property("displayText").toString(), QStringLiteral("Recharge issue"));

    backend_.takeLog();
    backend_.scenario("main", kCreate, {apiReply(0, QJsonObject{{"wid", 15}})});
    backend_.scenario("main", kList, {apiReply(0, threeOrders())});
    QVERIFY(click(QStringLiteral("workOrderSubmit")));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Submit Success"), 20000);
    const QJsonArray log = takeLog(kCreate);
    QCOMPARE(log.size(), 1);
    QCOMPARE(log[0].toObject().value("method").toString(), QStringLiteral("POST"));
    QStringList paths = testing::keyPaths(log[0].toObject());
    QCOMPARE(paths.mid(0, 2), (QStringList{"uid", "device_info"}));
    QCOMPARE(paths.mid(paths.size() - 5), (QStringList{"work_order", "work_order.title", "work_order.form_data",
                                                       "work_order.email", "work_order.photo"}));
    const QJsonObject sent = body(log[0]).value("work_order").toObject();
    QCOMPARE(sent.value("title").toString(), QStringLiteral("Recharge issue"));
    QCOMPARE(sent.value("form_data").toString(), QStringLiteral("I paid twice for one month"));
    QCOMPARE(sent.value("email"), QJsonValue(QString()));
    QCOMPARE(sent.value("photo"), QJsonValue(QString()));

    QTRY_VERIFY_WITH_TIMEOUT(item("workOrderCreatedDialog"), 5000);
    QCOMPARE(overlay().kind(), QString());
    QCOMPARE(textOf("workOrderCreatedText"),
             QStringLiteral("Work order created successfully!\nYou can communicate with us on [My Work Order]!"));
    inBothLanguages([&](const QString& l) { saveShot(QStringLiteral("work-order-created") + l); });
    QVERIFY(click(QStringLiteral("workOrderCreatedOk")));
    QTRY_COMPARE(router().location(), QStringLiteral("/work_order_list"));
    QCOMPARE(router().stack().size(), 1);  // replaced, not pushed
    QTRY_VERIFY(!item("workOrderCreatedDialog"));
    QTRY_VERIFY_WITH_TIMEOUT(item("workOrderCard_2"), 20000);
  }

  // A refusal names its code in the error box; a failed request only takes
  // the indicator down; the form keeps its input either way.
  void createRefusedOrFailed() {
    router().go(QStringLiteral("/work_order_create"));
    QTRY_VERIFY(createModel());
    WorkOrderCreateModel* form = createModel();
    typeInto(QStringLiteral("workOrderEmail"), QStringLiteral("me@example.com"));
    form->setQuestionIndex(0);
    form->setDescription(QStringLiteral("slow"));
    backend_.takeLog();
    backend_.scenario("main", kCreate, {apiReply(1005), QJsonObject{{"status", 500}}});
    QVERIFY(click(QStringLiteral("workOrderSubmit")));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Submit Work Order Failed,Error Code:1005"), 20000);
    QVERIFY(overlay().tapCloses());
    QCOMPARE(body(takeLog(kCreate).at(0)).value("work_order").toObject().value("email").toString(),
             QStringLiteral("me@example.com"));
    overlay().dismiss();
    QVERIFY(click(QStringLiteral("workOrderSubmit")));
    QCOMPARE(overlay().text(), QStringLiteral("Submitting"));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().kind(), QString(), 20000);
    QVERIFY(!item("workOrderCreatedDialog"));
    QCOMPARE(form->description(), QStringLiteral("slow"));
    QCOMPARE(router().location(), QStringLiteral("/work_order_create"));
  }

  // The detail shows the route's work order at once, then the reply's status
  // and messages (the header keeps the route's other values): the user's
  // own by the receiver name, times as in the list.
  void detailShowsTheConversation() {
    listWith(threeOrders());
    backend_.scenario("main", kInfo,
                      {apiReply(0, info(12, "Processing",
                                        QJsonArray{message("2025-03-07T10:00:00Z", "admin_api", "It drops."),
                                                   message("not a time", "tester", "Which line?"),
                                                   message("2025-03-08T01:02:03+02:00", "admin_api ", "Tokyo 1")}))});
    QVERIFY(click(QStringLiteral("workOrderCard_0")));
    QTRY_VERIFY(item("page_WorkOrderDetailPage"));
    QCOMPARE(textOf("workOrderDetailTime"), QStringLiteral("Time: 3/7 9:5:2"));
    QCOMPARE(textOf("workOrderDetailNumber"), QStringLiteral("Order number:12"));
    QCOMPARE(textOf("workOrderDetailIssue"), QStringLiteral("Issue: Node connection issue"));
    QTRY_COMPARE_WITH_TIMEOUT(textOf("workOrderDetailStatus"), QStringLiteral("Status: Processing"), 20000);
    const QJsonArray log = takeLog(kInfo);
    QCOMPARE(log.size(), 1);
    QCOMPARE(testing::keyPaths(log[0].toObject()).mid(0, 2), (QStringList{"uid", "device_info"}));
    QCOMPARE(testing::keyPaths(log[0].toObject()).last(), QStringLiteral("id"));
    QCOMPARE(body(log[0]).value("id").toInt(), 12);
    QTRY_VERIFY(bubble(2));
    QCOMPARE(textOf("workOrderDetailTime"), QStringLiteral("Time: 3/7 9:5:2"));  // not the reply's date
    QCOMPARE(textOf("workOrderMessage_0Time"), QStringLiteral("3/7 10:0:0"));
    QCOMPARE(textOf("workOrderMessage_0Content"), QStringLiteral("It drops."));
    QCOMPARE(bubble(0)->property("mine").toBool(), true);
    QCOMPARE(textOf("workOrderMessage_1Time"), QStringLiteral("not a time"));
    QCOMPARE(bubble(1)->property("mine").toBool(), false);
    QCOMPARE(textOf("workOrderMessage_2Time"), QStringLiteral("3/7 23:2:3"));
    QCOMPARE(bubble(2)->property("mine").toBool(), false);
    QVERIFY(item("workOrderClose"));
    QVERIFY(item("workOrderReplyBar"));
    QVERIFY(!item("workOrderSend")->isEnabled());
    inBothLanguages([&](const QString& l) { saveShot(QStringLiteral("work-order-detail") + l); });
    // Back without a result: the list's card is as it was.
    QVERIFY(click(QStringLiteral("workOrderDetailBack")));
    QTRY_COMPARE(router().location(), QStringLiteral("/work_order_list"));
    QCOMPARE(textOf("workOrderStatus_0"), QStringLiteral("Status: Waiting"));
  }

  // The detail load: a refusal says its code, a failure "Inner Error"; the
  // route's work order stays shown.
  void detailLoadOutcomes_data() {
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QString>("text");
    QTest::newRow("refused") << apiReply(1005) << "Error Code:1005";
    QTest::newRow("server error") << QJsonObject{{"status", 500}} << "Inner Error";
    QTest::newRow("messages not a list") << apiReply(0, info(12, "x", QStringLiteral("none"))) << "Inner Error";
  }
  void detailLoadOutcomes() {
    QFETCH(QJsonObject, answer);
    QFETCH(QString, text);
    listWith(threeOrders());
    backend_.scenario("main", kInfo, {answer});
    QVERIFY(click(QStringLiteral("workOrderCard_0")));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), text, 20000);
    QCOMPARE(overlay().kind(), QStringLiteral("error"));
    QCOMPARE(textOf("workOrderDetailStatus"), QStringLiteral("Status: Waiting"));
    QVERIFY(!bubble(0));
  }

  // Typing and erasing leaves send on; a reply goes out as "Waiting", the
  // status follows, the messages load again (by `wid`), the field empties and
  // send goes off. An empty messages reply keeps the conversation.
  void replyToSupport() {
    listWith(threeOrders());
    openFirstWith(apiReply(0, info(12, "Processing", QJsonArray{message("2025-03-07T10:00:00Z", "x", "Hello")})));
    QTRY_VERIFY(bubble(0));
    typeInto(QStringLiteral("workOrderReply"), QStringLiteral("ab"));
    QTRY_VERIFY(item("workOrderSend")->isEnabled());
    QCOMPARE(textOf("workOrderReplyCounter"), QStringLiteral("2/600"));
    QTest::keyClick(window_, Qt::Key_Backspace);
    QTest::keyClick(window_, Qt::Key_Backspace);
    QTRY_COMPARE(textOf("workOrderReply"), QString());
    QVERIFY(item("workOrderSend")->isEnabled());
    typeInto(QStringLiteral("workOrderReply"), QStringLiteral("Tokyo 1"));

    backend_.scenario("main", kUpdate, {apiReply(0)});
    backend_.scenario("main", kMessages,
                      {apiReply(0, QJsonArray{message("2025-03-07T10:00:00Z", "x", "Hello"),
                                              message("2025-03-07T10:05:00Z", "admin_api", "Tokyo 1")})});
    QVERIFY(click(QStringLiteral("workOrderSend")));
    QTRY_VERIFY_WITH_TIMEOUT(bubble(1), 20000);
    QTRY_COMPARE(textOf("workOrderDetailStatus"), QStringLiteral("Status: Waiting"));
    QCOMPARE(bubble(1)->property("mine").toBool(), true);
    QTRY_COMPARE(textOf("workOrderReply"), QString());
    QVERIFY(!item("workOrderSend")->isEnabled());
    // One look at the log for both paths: each look forgets what it saw.
    QJsonArray update, messages;
    for (const QJsonValue& e : backend_.takeLog()) {
      const QString path = e.toObject().value("path").toString();
      if (path == kUpdate) update.append(e);
      if (path == kMessages) messages.append(e);
    }
    QCOMPARE(update.size(), 1);
    QCOMPARE(update[0].toObject().value("method").toString(), QStringLiteral("PUT"));
    QStringList paths = testing::keyPaths(update[0].toObject());
    QCOMPARE(paths.mid(0, 2), (QStringList{"uid", "device_info"}));
    QCOMPARE(paths.mid(paths.size() - 4),
             (QStringList{"update_work", "update_work.id", "update_work.form_data", "update_work.status"}));
    const QJsonObject work = body(update[0]).value("update_work").toObject();
    QCOMPARE(work.value("id").toInt(), 12);
    QCOMPARE(work.value("form_data").toString(), QStringLiteral("Tokyo 1"));
    QCOMPARE(work.value("status").toString(), QStringLiteral("Waiting"));
    QCOMPARE(messages.size(), 1);
    QCOMPARE(testing::keyPaths(messages[0].toObject()).last(), QStringLiteral("wid"));
    QCOMPARE(body(messages[0]).value("wid").toInt(), 12);

    // Refresh with an empty list keeps both messages; a refused one says "Inner Error".
    QTRY_COMPARE(overlay().kind(), QString());
    backend_.scenario("main", kMessages, {apiReply(0, QJsonArray{}), apiReply(1005)});
    QVERIFY(click(QStringLiteral("workOrderDetailRefresh")));
    QCOMPARE(overlay().text(), QStringLiteral("Loading..."));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().kind(), QString(), 20000);
    QVERIFY(bubble(1));
    QVERIFY(click(QStringLiteral("workOrderDetailRefresh")));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Inner Error"), 20000);
    QVERIFY(bubble(1));
  }

  // A refused reply says its code, a failed one the "Inner Error" toast; the
  // status stays, the field empties and send goes off in both cases.
  void replyRefusedOrFailed_data() {
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("refused") << apiReply(1005) << "error" << "Error Code:1005";
    QTest::newRow("server error") << QJsonObject{{"status", 500}} << "toast" << "Inner Error";
  }
  void replyRefusedOrFailed() {
    QFETCH(QJsonObject, answer);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    listWith(threeOrders());
    openFirstWith(apiReply(0, info(12, "Processing", QJsonValue::Undefined)));
    typeInto(QStringLiteral("workOrderReply"), QStringLiteral("hi"));
    backend_.scenario("main", kUpdate, {answer});
    QVERIFY(click(QStringLiteral("workOrderSend")));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), text, 20000);
    QCOMPARE(overlay().kind(), kind);
    QCOMPARE(textOf("workOrderDetailStatus"), QStringLiteral("Status: Processing"));
    QTRY_COMPARE(textOf("workOrderReply"), QString());
    QVERIFY(!item("workOrderSend")->isEnabled());
    QVERIFY(takeLog(kMessages).isEmpty());
  }

  // Closing: refused and failed attempts keep the page; a closing that goes
  // through leaves the page, and the list's card says "Closed" without a new
  // load of the list.
  void closeFromTheDetail() {
    listWith(threeOrders());
    openFirstWith(apiReply(0, info(12, "Processing", QJsonValue::Undefined)));
    backend_.scenario("main", kUpdate, {apiReply(1007), QJsonObject{{"status", 500}}, apiReply(0)});
    QVERIFY(click(QStringLiteral("workOrderClose")));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Error Code:1007"), 20000);
    QVERIFY(click(QStringLiteral("workOrderClose")));
    QTRY_COMPARE_WITH_TIMEOUT(overlay().text(), QStringLiteral("Inner Error"), 20000);
    QCOMPARE(overlay().kind(), QStringLiteral("toast"));
    QVERIFY(item("page_WorkOrderDetailPage"));
    backend_.takeLog();
    QVERIFY(click(QStringLiteral("workOrderClose")));
    QTRY_COMPARE_WITH_TIMEOUT(router().location(), QStringLiteral("/work_order_list"), 20000);
    QTRY_COMPARE(textOf("workOrderStatus_0"), QStringLiteral("Status: Closed"));
    QCOMPARE(textOf("workOrderStatus_1"), QStringLiteral("Status: Processing"));
    const QJsonArray all = backend_.takeLog();
    QCOMPARE(all.size(), 1);
    QCOMPARE(all[0].toObject().value("path").toString(), kUpdate);
    const QJsonObject work = body(all[0]).value("update_work").toObject();
    QCOMPARE(work.value("form_data").toString(), QStringLiteral("Close"));
    QCOMPARE(work.value("status").toString(), QStringLiteral("Closed"));
  }

  // A status holding "closed" in any case: no close button, no reply field.
  void closedShowsNoActions_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("closed");
    QTest::newRow("Closed") << "Closed" << true;
    QTest::newRow("capitals, longer") << "CLOSED BY SUPPORT" << true;
    QTest::newRow("Waiting") << "Waiting" << false;
  }
  void closedShowsNoActions() {
    QFETCH(QString, status);
    QFETCH(bool, closed);
    listWith(threeOrders());
    openFirstWith(apiReply(0, info(12, status, QJsonArray{})));
    QTRY_COMPARE(textOf("workOrderDetailStatus"), QStringLiteral("Status: ") + status);
    QCOMPARE(item("workOrderClose") == nullptr, closed);
    QCOMPARE(item("workOrderReplyBar") == nullptr, closed);
  }

  // Without its work order the detail location is the not-found page.
  void detailWithoutParam() {
    router().go(QStringLiteral("/work_order_desc"));
    QTRY_VERIFY(item("page_NotFoundPage"));
    QCOMPARE(textOf("notFoundText"), QStringLiteral("Inner Error"));
  }
};

int main(int argc, char** argv) {
  setenv("TZ", "UTC", 1);
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  WorkOrdersIntegrationTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "work_orders_integration_test.moc"
