// Work orders: the replies as the pages read them (lists, the detail with
// its conversation, the created number), who wrote a message, the closed
// test, the time texts and the detail location's way through the router.
// Runs in UTC so that zone conversions have one right answer.

#include <cstdlib>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include "app/core/pages/work_orders.h"
#include "app/core/ui/router.h"

using namespace zelmio::app;

namespace {
QJsonValue json(const char* text) {
  return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}
}  // namespace

class WorkOrdersTest : public QObject {
  Q_OBJECT

 private slots:
  // -2: none, -1: a format fault, else the count.
  void listReplies_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("count");
    const QByteArray ok = R"({"id":3,"created_at":"2024-01-02T03:04:05Z","title":"t","form_data":"f","status":"Waiting"})";
    QTest::newRow("two orders") << "[" + ok + "," + ok + "]" << 2;
    QTest::newRow("empty list") << QByteArray("[]") << 0;
    QTest::newRow("no data") << QByteArray("null") << -2;
    QTest::newRow("object, not a list") << QByteArray("{}") << 0;
    QTest::newRow("id as text") << QByteArray(R"([{"id":"3","created_at":"x","title":"t","form_data":"f","status":"s"}])") << -1;
    QTest::newRow("status missing") << QByteArray(R"([{"id":3,"created_at":"x","title":"t","form_data":"f"}])") << -1;
    QTest::newRow("fractional id") << QByteArray(R"([{"id":3.5,"created_at":"x","title":"t","form_data":"f","status":"s"}])") << -1;
    QTest::newRow("good then a text") << "[" + ok + R"(,"x"])" << -1;
  }
  void listReplies() {
    QFETCH(QByteArray, data);
    QFETCH(int, count);
    auto list = parseWorkOrderList(json(data.constData()));
    QCOMPARE(list.has_value(), count != -1);
    if (count == -2) QVERIFY(!*list);
    if (count >= 0) QCOMPARE((*list)->size(), count);
  }

  void messageReplies_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("count");
    QTest::newRow("one") << QByteArray(R"([{"created_at":"a","send_user_nick_name":"n","rev_user_nick_name":"admin_api","content":"c"}])") << 1;
    QTest::newRow("no data") << QByteArray("null") << -2;
    QTest::newRow("a text, not a list") << QByteArray(R"("none")") << 0;
    QTest::newRow("sender a number") << QByteArray(R"([{"created_at":"a","send_user_nick_name":1,"rev_user_nick_name":"r","content":"c"}])") << -1;
    QTest::newRow("sender missing") << QByteArray(R"([{"created_at":"a","rev_user_nick_name":"r","content":"c"}])") << -1;
  }
  void messageReplies() {
    QFETCH(QByteArray, data);
    QFETCH(int, count);
    auto list = parseWorkOrderMessages(json(data.constData()));
    QCOMPARE(list.has_value(), count != -1);
    if (count == -2) QVERIFY(!*list);
    if (count >= 0) QCOMPARE((*list)->size(), count);
  }

  // Only the exact receiver name marks the user's own messages.
  void whoWroteIt() {
    for (auto [receiver, mine] : {std::pair{"admin_api", true}, std::pair{"Admin_api", false},
                                  std::pair{"admin_api ", false}, std::pair{"", false}, std::pair{"tester", false}}) {
      WorkOrderMessage m;
      m.rev_user_nick_name = QLatin1String(receiver);
      QVERIFY2(m.mine() == mine, receiver);
    }
  }

  // -1: a format fault; otherwise the number of messages kept.
  void detailReplies_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("messages");
    const QByteArray head = R"("w_id":3,"create_date":"d","status":"Waiting","title":"t")";
    const QByteArray msg = R"({"created_at":"a","send_user_nick_name":"n","rev_user_nick_name":"r","content":"c"})";
    QTest::newRow("without messages") << "{" + head + "}" << 0;
    QTest::newRow("messages null") << "{" + head + R"(,"form_date":null})" << 0;
    QTest::newRow("two messages") << "{" + head + R"(,"form_date":[)" + msg + "," + msg + "]}" << 2;
    QTest::newRow("messages a text") << "{" + head + R"(,"form_date":"none"})" << -1;
    QTest::newRow("a bad message") << "{" + head + R"(,"form_date":[{"created_at":"a"}]})" << -1;
    QTest::newRow("w_id as text") << QByteArray(R"({"w_id":"3","create_date":"d","status":"s","title":"t"})") << -1;
    QTest::newRow("a list, not an object") << QByteArray("[]") << -1;
  }
  void detailReplies() {
    QFETCH(QByteArray, data);
    QFETCH(int, messages);
    auto info = parseWorkOrderInfo(json(data.constData()));
    QCOMPARE(info.has_value(), messages >= 0);
    if (messages >= 0) {
      QVERIFY(*info);
      QCOMPARE((*info)->w_id, 3);
      QCOMPARE((*info)->status, QStringLiteral("Waiting"));
      QCOMPARE((*info)->form_date.size(), messages);
    }
    auto none = parseWorkOrderInfo(QJsonValue());
    QVERIFY(none && !*none);
  }

  void createdReplies() {
    auto ok = parseCreatedWorkOrder(json(R"({"wid":12})"));
    QVERIFY(ok && *ok);
    QCOMPARE(**ok, 12);
    QVERIFY(!parseCreatedWorkOrder(json(R"({"wid":"12"})")));
    QVERIFY(!parseCreatedWorkOrder(json(R"({})")));
    QVERIFY(!parseCreatedWorkOrder(json("[]")));
    auto none = parseCreatedWorkOrder(json("null"));
    QVERIFY(none && !*none);
  }

  void closedStatus_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("closed");
    QTest::newRow("Closed") << "Closed" << true;
    QTest::newRow("upper case") << "CLOSED" << true;
    QTest::newRow("longer text") << "closed by support" << true;
    QTest::newRow("inside a word") << "Unclosedness" << true;
    QTest::newRow("Waiting") << "Waiting" << false;
    QTest::newRow("close alone") << "Close" << false;
    QTest::newRow("empty") << "" << false;
  }
  void closedStatus() {
    QFETCH(QString, status);
    QFETCH(bool, closed);
    QCOMPARE(isClosedStatus(status), closed);
  }

  // Month/day hour:minute:second without leading zeros, in local time (UTC
  // here); anything that does not read as a date comes back as it was.
  void timeTexts_data() {
    QTest::addColumn<QString>("iso");
    QTest::addColumn<QString>("text");
    QTest::newRow("UTC") << "2025-03-07T09:05:02Z" << "3/7 9:5:2";
    QTest::newRow("east of UTC, day before") << "2025-03-07T07:05:02+08:00" << "3/6 23:5:2";
    QTest::newRow("west of UTC, day after") << "2025-03-06T23:05:02-02:00" << "3/7 1:5:2";
    QTest::newRow("milliseconds") << "2025-12-31T23:59:59.250Z" << "12/31 23:59:59";
    QTest::newRow("no zone") << "2025-03-07T09:05:02" << "3/7 9:5:2";
    QTest::newRow("date only") << "2025-03-07" << "3/7 0:0:0";
    QTest::newRow("not a date") << "yesterday" << "yesterday";
    QTest::newRow("impossible day") << "2025-02-30T01:02:03Z" << "2025-02-30T01:02:03Z";
    QTest::newRow("empty") << "" << "";
  }
  void timeTexts() {
    QFETCH(QString, iso);
    QFETCH(QString, text);
    QCOMPARE(workOrderTimeText(iso), text);
  }

  // The detail location carries the whole work order, any text included,
  // and the router gives it back unchanged.
  void detailLocationRoundTrip() {
    WorkOrder w;
    w.id = 4711;
    w.created_at = QStringLiteral("2025-03-07T09:05:02+08:00");
    w.title = QStringLiteral("节点连接问题 & more?=/");
    w.form_data = QStringLiteral("line one\nline \"two\" | 100% + 😀");
    w.status = QStringLiteral("Waiting");
    const QString location = workOrderDetailLocation(w);
    QVERIFY(location.startsWith(QLatin1String("/work_order_desc?param=")));
    const PageEntry entry = matchRoute(location);
    QCOMPARE(entry.kind, PageKind::WorkOrderDetailPage);
    const auto* back = std::get_if<WorkOrder>(&entry.args);
    QVERIFY(back);
    QCOMPARE(back->id, w.id);
    QCOMPARE(back->created_at, w.created_at);
    QCOMPARE(back->title, w.title);
    QCOMPARE(back->form_data, w.form_data);
    QCOMPARE(back->status, w.status);
    const WorkOrderInfo info = workOrderInfoFrom(*back);
    QCOMPARE(info.w_id, 4711);
    QCOMPARE(info.create_date, w.created_at);
    QVERIFY(info.form_date.isEmpty());
  }

  // Six types in a fixed order, the sent value being the shown text.
  void questionTypes() {
    const QStringList en = workOrderQuestionTypes(false);
    const QStringList zh = workOrderQuestionTypes(true);
    QCOMPARE(en.size(), 6);
    QCOMPARE(zh.size(), 6);
    QCOMPARE(en.first(), QStringLiteral("Node connection issue"));
    QCOMPARE(en.last(), QStringLiteral("Other questions"));
    QCOMPARE(zh.at(3), QStringLiteral("app故障或者改进建议"));
  }
};

int main(int argc, char** argv) {
  setenv("TZ", "UTC", 1);
  QCoreApplication app(argc, argv);
  WorkOrdersTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "work_orders_test.moc"
