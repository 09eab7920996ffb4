// The member pages' own rules: the shipped issue lists and documents, the
// opening of sections and questions by query, the invitation message, the
// Markdown that keeps raw HTML as plain text, and the coupon, purchase-record
// and agent replies with their figures.

#include <QTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <limits>

#include "app/core/pages/account_records.h"
#include "app/core/pages/info_pages.h"
#include "app/core/state/packages.h"

using namespace zelmio::app;

// Most checks come in pairs: a _data slot fills a table and Qt Test runs the slot of the same name
// once per row, where QFETCH must repeat the column's name and type. The coupon, record, agent and
// package parsers answer on two levels: an empty outer result is a format fault, an empty inner
// one means the reply had no data. That is why the checks read "list && *list", and why some
// tables use negative counts for these cases.
class MemberPagesTest : public QObject {
  Q_OBJECT

 private slots:
  // Every issue list that ships reads as a list of {title, desc}; both
  // documents are there.
  void shippedAssetsRead() {
    // Plain C strings serve here because QVERIFY2 takes one as its message, so a failure names the
    // list. A new list is covered only once its name is added.
    for (const char* f : {"issue_account", "issue_finance", "issue_line", "issue_other"}) {
      auto text = loadAssetText(QStringLiteral("assets/doc/") + QLatin1String(f) + QStringLiteral(".json"));
      QVERIFY2(text, f);
      auto items = parseIssueItems(*text);
      QVERIFY2(items, f);
      QVERIFY(!items->isEmpty());
    }
    QVERIFY(loadAssetText(QStringLiteral("assets/doc/privacy.md")));
    QVERIFY(loadAssetText(QStringLiteral("assets/doc/agreement.md")));
    // A missing file has to give no value; otherwise the two checks above would prove nothing.
    QVERIFY(!loadAssetText(QStringLiteral("assets/doc/none.md")));
  }

  void issueListFormat_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<int>("count");  // -1: a format fault
    // An empty desc is still a desc. Only a missing key or a value of another type is a fault, as
    // the rows below show.
    QTest::newRow("two items") << R"([{"title":"a","desc":"b"},{"title":"c","desc":""}])" << 2;
    // A valid list with no items must stay distinct from a fault, hence 0 here and -1 there.
    QTest::newRow("empty list") << "[]" << 0;
    QTest::newRow("object, not a list") << R"({"title":"a","desc":"b"})" << -1;
    QTest::newRow("desc missing") << R"([{"title":"a"}])" << -1;
    QTest::newRow("title a number") << R"([{"title":1,"desc":"b"}])" << -1;
    QTest::newRow("item a text") << R"(["a"])" << -1;
    QTest::newRow("not JSON") << "[{" << -1;
  }
  void issueListFormat() {
    QFETCH(QString, json);
    QFETCH(int, count);
    auto items = parseIssueItems(json);
    QCOMPARE(items.has_value(), count >= 0);
    // Fault rows stop mattering after the check above; the guard keeps them from reading a list
    // that is not there.
    if (items) QCOMPARE(items->size(), count);
  }

  // A section or question opens when the query begins with its title.
  void opensByPrefix_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("open");
    QTest::newRow("no query") << "" << "节点问题" << false;
    QTest::newRow("equal") << "节点问题" << "节点问题" << true;
    QTest::newRow("longer query") << "Line issue: timeouts" << "Line issue" << true;
    // The match is tied to the start of the query, so finding the title further on is not enough.
    // The last row adds that upper and lower case count.
    QTest::newRow("title later in the query") << "My Line issue" << "Line issue" << false;
    QTest::newRow("other language") << "Line issue" << "节点问题" << false;
    QTest::newRow("case differs") << "line issue" << "Line issue" << false;
  }
  void opensByPrefix() {
    QFETCH(QString, query);
    QFETCH(QString, title);
    QFETCH(bool, open);
    // The order of arguments matters: with query and title swapped, the "longer query" row would
    // turn false.
    QCOMPARE(opensFor(query, title), open);
  }

  // The whole message is compared, so line breaks and spaces count as much as the words. The last
  // argument picks the language: false for English, true for Chinese.
  void invitationText() {
    QCOMPARE(invitationMessage(QStringLiteral("AB12CD"), QStringLiteral("W"), false),
             QStringLiteral("I am using ZelMiot and my invitation code is: \nAB12CDThe official website  is: \nW"
                            "After downloading and installing, in [Me - Account Binding], fill in my invitation "
                            "code and you can get more trial benefits!"));
    // With no site given, the heading for it stays and the install hint follows on the next line.
    QCOMPARE(invitationMessage(QStringLiteral("AB12CD"), QString(), true),
             QStringLiteral("我正在使用ZelMio.\n我的邀请码是:AB12CD\n他家的官网是:\n下载安装后，在[我的-账号绑定]里，"
                            "填写我的邀请码，你可以获得更多试用福利!"));
  }

  // Raw HTML becomes text; Markdown itself and fenced code stay as written.
  void markdownKeepsHtmlAsText_data() {
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("plain") << "# T\n\n*a* and **b**" << "# T\n\n*a* and **b**";
    // Only the opening bracket gets a backslash, which is enough for Markdown to show the tag as
    // text. The closing bracket and the content between the tags stay as they are.
    QTest::newRow("script") << "x<script>alert(1)</script>" << "x\\<script>alert(1)\\</script>";
    QTest::newRow("image tag") << "<img src=\"http://h/x.png\">" << "\\<img src=\"http://h/x.png\">";
    // Autolinks are Markdown, yet they begin with the same bracket and are escaped like tags.
    QTest::newRow("autolink") << "<https://h/>" << "\\<https://h/>";
    // The same tag stands inside and after the fence: the first stays, the second is escaped, so
    // the closing fence must end the exception.
    QTest::newRow("fenced") << "```\n<b>\n```\n<b>" << "```\n<b>\n```\n\\<b>";
  }
  void markdownKeepsHtmlAsText() {
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(markdownWithoutHtml(in), out);
  }

  // Coupon and record lists: absent data is none, a non-list is empty, one bad item spoils the reply.
  void recordListFormats_data() {
    QTest::addColumn<QString>("coupons");
    QTest::addColumn<int>("count");  // -1 fault, -2 none
    const QString ok = R"({"id":1,"name":"n","flow":0,"money":0,"status":"open","time":0,"validity":"2025-03-07"})";
    QTest::newRow("one coupon") << "[" + ok + "]" << 1;
    QTest::newRow("null data") << "null" << -2;
    // For coupons a value that is not a list reads as an empty list. The package lists further
    // down are stricter and treat an object as a fault.
    QTest::newRow("object, not a list") << "{}" << 0;
    QTest::newRow("money as text") << R"([{"id":1,"name":"n","flow":0,"money":"5","status":"open","time":0,"validity":""}])" << -1;
    QTest::newRow("validity missing") << R"([{"id":1,"name":"n","flow":0,"money":0,"status":"open","time":0}])" << -1;
    // The first item is valid by itself, so the fault can come only from the second; the good one
    // is not kept.
    QTest::newRow("good then bad") << "[" + ok + R"(, {"id":"2"}])" << -1;
  }
  void recordListFormats() {
    QFETCH(QString, coupons);
    QFETCH(int, count);
    // QJsonDocument reads only an object or an array at the top level, so the value is wrapped in
    // a list and taken out again. The text "null" becomes "[null]", and at(0) gives a real null.
    const QJsonValue data = QJsonDocument::fromJson("[" + coupons.toUtf8() + "]").array().at(0);
    auto list = parseCouponList(data);
    // Only -1 is a fault. The -2 row must parse as well, and the next line then checks that it
    // holds no list.
    QCOMPARE(list.has_value(), count != -1);
    if (count == -2) QVERIFY(!*list);
    if (count >= 0) QCOMPARE((*list)->size(), count);
  }

  void purchaseRecordFormat() {
    const QJsonValue good = QJsonDocument::fromJson(
        R"([{"id":56,"uid":1234,"created_at":"x","money":1999,"package_name":"P","status":"paid"}])").array();
    auto list = parsePurchaseRecords(good);
    QVERIFY(list && *list);
    // The number is the uid followed by the record's id: 1234 and 56 give 123456.
    QCOMPARE(orderNumber((*list)->at(0)), QStringLiteral("123456"));
    // The same record with just the status changed to a number, so its type alone explains the
    // refusal.
    const QJsonValue badStatus = QJsonDocument::fromJson(
        R"([{"id":56,"uid":1234,"created_at":"x","money":1999,"package_name":"P","status":1}])").array();
    QVERIFY(!parsePurchaseRecords(badStatus));
  }

  void agentDetailFormat_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("ok");
    // A fragment without outer braces: each row adds its own "today" and, where needed, "reports",
    // then closes the object.
    const QString head = R"("over_view":{"uid":1,"slave_count":2,"vip_count":3,"pending_money":4,"scale":5,"settle_type":6},"month":{"new_slave":1,"order":2,"money":3})";
    QTest::newRow("without reports") << "{" + head + R"(,"today":{"new_slave":1,"order":2,"money":3}})" << true;
    QTest::newRow("reports null") << "{" + head + R"(,"today":{"new_slave":1,"order":2,"money":3},"reports":null})" << true;
    QTest::newRow("one report") << "{" + head + R"(,"today":{"new_slave":1,"order":2,"money":3},"reports":[{"id":1,"uid":2,"record_date":"d","new_slave":1,"total_slave":2,"money":3,"settle":true}]})" << true;
    // A missing figure is a fault, not a zero, whereas the reports may be absent or null.
    QTest::newRow("today without order") << "{" + head + R"(,"today":{"new_slave":1,"money":3}})" << false;
    // The number 1 does not pass for true.
    QTest::newRow("report settle a number") << "{" + head + R"(,"today":{"new_slave":1,"order":2,"money":3},"reports":[{"id":1,"uid":2,"record_date":"d","new_slave":1,"total_slave":2,"money":3,"settle":1}]})" << false;
  }
  void agentDetailFormat() {
    QFETCH(QString, json);
    QFETCH(bool, ok);
    QCOMPARE(parseAgentDetail(QJsonDocument::fromJson(json.toUtf8()).object()).has_value(), ok);
  }

  // Every figure is kept where the page reads it, reports in reply order.
  void agentDetailKeepsFigures() {
    // Today and month carry different figures, such as orders 4 and 40, so a mix-up between the
    // two blocks would fail.
    const QByteArray json = R"({"over_view":{"uid":71,"slave_count":12,"vip_count":5,"pending_money":123456,
        "scale":30,"settle_type":2},"today":{"new_slave":3,"order":4,"money":1999},
        "month":{"new_slave":30,"order":40,"money":50},
        "reports":[{"id":9,"uid":71,"record_date":"2025-03-07","new_slave":1,"total_slave":11,"money":700,"settle":true},
                   {"id":10,"uid":71,"record_date":"x","new_slave":2,"total_slave":12,"money":5,"settle":false}]})";
    auto parsed = parseAgentDetail(QJsonDocument::fromJson(json).object());
    QVERIFY(parsed && *parsed);
    const AgentDetail& d = **parsed;
    QCOMPARE(d.over_view.uid, 71);
    QCOMPARE(d.over_view.slave_count, 12);
    QCOMPARE(d.over_view.vip_count, 5);
    QCOMPARE(d.over_view.pending_money, 123456);
    QCOMPARE(d.over_view.scale, 30);
    QCOMPARE(d.over_view.settle_type, 2);
    QCOMPARE(d.today.new_slave, 3);
    QCOMPARE(d.today.order, 4);
    QCOMPARE(d.today.money, 1999);
    QCOMPARE(d.month.new_slave, 30);
    QCOMPARE(d.month.order, 40);
    QCOMPARE(d.month.money, 50);
    // QCOMPARE leaves the slot on a mismatch, so the indexed reads below run only with two reports
    // present.
    QCOMPARE(d.reports.size(), 2);
    QCOMPARE(d.reports[0].id, 9);
    QCOMPARE(d.reports[0].record_date, QStringLiteral("2025-03-07"));
    QCOMPARE(d.reports[0].total_slave, 11);
    QCOMPARE(d.reports[0].money, 700);
    QVERIFY(d.reports[0].settle);
    QCOMPARE(d.reports[1].new_slave, 2);
    QVERIFY(!d.reports[1].settle);
    // A reply without data is none, not a fault.
    auto none = parseAgentDetail(QJsonValue());
    QVERIFY(none && !*none);
  }

  void centsTexts_data() {
    QTest::addColumn<qint64>("cents");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole and cents") << qint64(1999) << "19.99";
    // Cents are padded to two digits: 5 gives "0.05", not "0.5".
    QTest::newRow("below one") << qint64(5) << "0.05";
    QTest::newRow("zero") << qint64(0) << "0.00";
    QTest::newRow("negative") << qint64(-250) << "-2.50";
    // The positive counterpart of this value does not fit in qint64, so code that simply negates
    // the number would overflow. The row asks for every digit.
    QTest::newRow("smallest") << std::numeric_limits<qint64>::min() << "-92233720368547758.08";
  }
  void centsTexts() {
    QFETCH(qint64, cents);
    QFETCH(QString, text);
    QCOMPARE(centsText(cents), text);
  }

  // Pending first by the status as received; the card's test ignores case.
  void couponOrderAndKinds() {
    QList<Coupon> list;
    // The mix tells the two rules apart: "OPEN" and "xopen" must not move forward, "open2" must.
    for (const char* s : {"close", "OPEN", "open", "over", "closed", "xopen", "open2"}) {
      Coupon c;
      c.status = QLatin1String(s);
      list.append(c);
    }
    orderCoupons(list);
    QStringList order;
    for (const Coupon& c : list) order.append(c.status);
    // "open" and "open2" move up by their exact lower-case beginning, and the other five keep
    // their order, so the sort has to be stable.
    QCOMPARE(order, (QStringList{"open", "open2", "close", "OPEN", "over", "closed", "xopen"}));
    QCOMPARE(couponStatusKind(QStringLiteral("OPEN")), QStringLiteral("open"));
    QCOMPARE(couponStatusKind(QStringLiteral("closed")), QStringLiteral("close"));
    // Here a beginning in any case is enough, so "Overdue" counts as over; "xopen" has "open" in
    // the wrong place and gets no kind.
    QCOMPARE(couponStatusKind(QStringLiteral("Overdue")), QStringLiteral("over"));
    QCOMPARE(couponStatusKind(QStringLiteral("xopen")), QString());
  }

  // The results are worked out while the table is built, so figures from different functions share
  // one comparing slot.
  void figures_data() {
    QTest::addColumn<QString>("got");
    QTest::addColumn<QString>("want");
    QTest::newRow("2,048,000 KB") << couponTrafficText(2048000) << "2G";
    QTest::newRow("1,048,576 KB") << couponTrafficText(1048576) << "1G";
    // G starts at 1,024,000 KB. One less is divided by 1024 and cut, not rounded: 999.99 becomes
    // "999M".
    QTest::newRow("1,023,999 KB") << couponTrafficText(1023999) << "999M";
    QTest::newRow("500 KB") << couponTrafficText(500) << "0M";
    QTest::newRow("1 cent") << couponMoneyText(1) << "0.01";
    // At least one decimal stays and a second zero is dropped: 500 gives "5.0" and 1250 gives
    // "12.5".
    QTest::newRow("500 cents") << couponMoneyText(500) << "5.0";
    QTest::newRow("1250 cents") << couponMoneyText(1250) << "12.5";
    QTest::newRow("price 50") << recordPriceText(50) << "0.00";
    QTest::newRow("price 12345") << recordPriceText(12345) << "123.00";
    QTest::newRow("price 1999") << recordPriceText(1999) << "19.00";
    // The braces fill the id first and the uid second, while the number puts the uid in front: 7
    // and 1200 give 71200.
    QTest::newRow("order 7/1200") << orderNumber(PurchaseRecord{1200, 7, {}, 0, {}}) << "71200";
    // Month and day lose their leading zeros. A date that cannot be read gives no value, which
    // value_or turns into "none".
    QTest::newRow("date only") << shortLocalDate(QStringLiteral("2025-03-07")).value_or("none") << "2025-3-7";
    QTest::newRow("unreadable date") << shortLocalDate(QStringLiteral("7 March")).value_or("none") << "none";
  }
  void figures() {
    QFETCH(QString, got);
    QFETCH(QString, want);
    QCOMPARE(got, want);
  }

  // A date-time with its zone lands on the local calendar day.
  void dateInLocalTime() {
    const QDateTime utc(QDate(2025, 3, 7), QTime(23, 30), QTimeZone::utc());
    // The expected day is computed because it depends on the machine's zone: one hour east of UTC,
    // 23:30 on 7 March is already 8 March.
    const QDate local = utc.toLocalTime().date();
    QCOMPARE(shortLocalDate(QStringLiteral("2025-03-07T23:30:00Z")),
             QStringLiteral("%1-%2-%3").arg(local.year()).arg(local.month()).arg(local.day()));
  }

  // ---- Packages ----

  void packageListFormat_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<int>("vips");  // -1 fault
    const QString v = R"({"id":1,"package_name":"V","node_count":1,"device_limit":1,"period":30,"flow":1,"price":1,"tag":"t"})";
    // An absent or null list counts as empty, so a reply may leave out whole sections.
    QTest::newRow("lists absent") << "{}" << 0;
    QTest::newRow("lists null") << R"({"vip_info":null,"flow_info":null,"special_info":null})" << 0;
    QTest::newRow("one VIP") << R"({"vip_info":[)" + v + "]}" << 1;
    QTest::newRow("price a text") << R"({"vip_info":[{"id":1,"package_name":"V","node_count":1,"device_limit":1,"period":30,"flow":1,"price":"1","tag":"t"}]})" << -1;
    // A period of 30.5 is refused rather than cut to 30.
    QTest::newRow("period a real") << R"({"vip_info":[{"id":1,"package_name":"V","node_count":1,"device_limit":1,"period":30.5,"flow":1,"price":1,"tag":"t"}]})" << -1;
    // No VIP package is involved, yet the reply fails: a bad item in one section spoils all three.
    QTest::newRow("special without stock") << R"({"special_info":[{"id":1,"package_name":"S","country":"jp","bandwidth":1,"flow":1,"price":1,"device_limit":1,"tag":"t"}]})" << -1;
    QTest::newRow("traffic list an object") << R"({"flow_info":{}})" << -1;
  }
  void packageListFormat() {
    QFETCH(QString, json);
    QFETCH(int, vips);
    auto list = parsePackageList(QJsonDocument::fromJson(json.toUtf8()).object());
    QCOMPARE(list.has_value(), vips >= 0);
    if (list) QCOMPARE((*list)->vip_info.size(), vips);
  }

  void marketFigures_data() {
    QTest::addColumn<QString>("got");
    QTest::addColumn<QString>("want");
    QTest::newRow("us, English") << countryName("us", false) << " America";
    QTest::newRow("uk, English") << countryName("uk", false) << "United Kiongdom";
    QTest::newRow("uk, Chinese") << countryName("uk", true) << "英国";
    // Codes are compared exactly. "uk" is known while "gb" is not, and "JP" differs from "jp".
    QTest::newRow("gb unknown") << countryName("gb", false) << "Unknown";
    QTest::newRow("gb unknown, Chinese") << countryName("gb", true) << "未知";
    QTest::newRow("JP is not jp") << countryName("JP", false) << "Unknown";
    QTest::newRow("1,024,000") << trafficSizeText(1024000) << "1G";
    // Below 1,024,000 the figure is in M, divided by 1024: 512,000 gives 500.
    QTest::newRow("512,000") << trafficSizeText(512000) << "500M";
    QTest::newRow("VIP 1999") << shortestPriceText(1999) << "19.99";
    QTest::newRow("VIP 3000") << shortestPriceText(3000) << "30.0";
    QTest::newRow("VIP 2990") << shortestPriceText(2990) << "29.9";
  }
  void marketFigures() {
    QFETCH(QString, got);
    QFETCH(QString, want);
    QCOMPARE(got, want);
  }

  // Group and monthly price are separate results: 60 days belongs to no group but still has a
  // price per month, while 30 days has a group and no conversion.
  void vipGroupsAndConversion_data() {
    QTest::addColumn<int>("period");
    QTest::addColumn<int>("price");
    QTest::addColumn<int>("group");
    QTest::addColumn<int>("monthly");  // -1: no conversion line
    QTest::newRow("30 days") << 30 << 1999 << int(VipGroup::Month) << -1;
    QTest::newRow("32 days") << 32 << 3000 << int(VipGroup::Month) << -1;
    // The groups leave a gap: 32 days is still a month, 90 is the first quarter, and 33 to 89 have
    // no group. The later rows put the other edge between 360 and 361.
    QTest::newRow("33 days") << 33 << 3000 << int(VipGroup::None) << -1;
    QTest::newRow("60 days") << 60 << 6000 << int(VipGroup::None) << 30;
    QTest::newRow("89 days") << 89 << 6000 << int(VipGroup::None) << 20;
    QTest::newRow("90 days, 9000") << 90 << 9000 << int(VipGroup::Quarter) << 30;
    // 105 / 30 is 3.5, taken as 4 months; 90 / 4 is 22.5, shown as 23.
    QTest::newRow("105 days: 3.5 rounds to 4") << 105 << 9000 << int(VipGroup::Quarter) << 23;
    QTest::newRow("360 days") << 360 << 36000 << int(VipGroup::Quarter) << 30;
    QTest::newRow("361 days") << 361 << 36000 << int(VipGroup::Year) << 30;
    // This row shows that the price goes up and not to the nearest whole: 20.50 over 2 months is
    // 10.25, and 11 is expected.
    QTest::newRow("45 days: 1.5 rounds to 2") << 45 << 2050 << int(VipGroup::None) << 11;
  }
  void vipGroupsAndConversion() {
    QFETCH(int, period);
    QFETCH(int, price);
    QFETCH(int, group);
    QFETCH(int, monthly);
    QCOMPARE(int(vipGroupOf(period)), group);
    VipPackage p;
    p.period = period;
    p.price = price;
    // No conversion maps to the table's -1. The cast is needed because QCOMPARE wants both sides
    // of one type.
    QCOMPARE(vipMonthlyPrice(p).value_or(-1), std::int64_t(monthly));
  }

  void clipboardWriter() {
    QString got;
    // The writer holds a reference to the local got, so it must be taken out again before this
    // slot ends.
    setClipboardWriter([&](const QString& t) { got = t; });
    writeClipboard(QStringLiteral("copied text"));
    QCOMPARE(got, QStringLiteral("copied text"));
    setClipboardWriter({});
    writeClipboard(QStringLiteral("lost"));  // no writer: logged, nothing else
    // The earlier text is still there, which shows that the removed writer was not called again.
    QCOMPARE(got, QStringLiteral("copied text"));
  }
};

// The guiless main starts only a core application, so these tests run without a display. The moc
// include below is needed because the Q_OBJECT class stands in a .cpp file.
QTEST_GUILESS_MAIN(MemberPagesTest)
#include "member_pages_test.moc"
