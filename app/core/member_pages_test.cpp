// The member pages' own rules: the shipped issue lists and documents, the
// opening of sections and questions by query, the invitation message, and
// the Markdown that keeps raw HTML as plain text.

#include <QTest>

#include "app/core/info_pages.h"

using namespace zelmio::app;

class MemberPagesTest : public QObject {
  Q_OBJECT

 private slots:
  // Every issue list that ships reads as a list of {title, desc}; both
  // documents are there.
  void shippedAssetsRead() {
    for (const char* f : {"issue_account", "issue_finance", "issue_line", "issue_other"}) {
      auto text = loadAssetText(QStringLiteral("assets/doc/") + QLatin1String(f) + QStringLiteral(".json"));
      QVERIFY2(text, f);
      auto items = parseIssueItems(*text);
      QVERIFY2(items, f);
      QVERIFY(!items->isEmpty());
    }
    QVERIFY(loadAssetText(QStringLiteral("assets/doc/privacy.md")));
    QVERIFY(loadAssetText(QStringLiteral("assets/doc/agreement.md")));
    QVERIFY(!loadAssetText(QStringLiteral("assets/doc/none.md")));
  }

  void issueListFormat_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<int>("count");  // -1: a format fault
    QTest::newRow("two items") << R"([{"title":"a","desc":"b"},{"title":"c","desc":""}])" << 2;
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
    QTest::newRow("title later in the query") << "My Line issue" << "Line issue" << false;
    QTest::newRow("other language") << "Line issue" << "节点问题" << false;
    QTest::newRow("case differs") << "line issue" << "Line issue" << false;
  }
  void opensByPrefix() {
    QFETCH(QString, query);
    QFETCH(QString, title);
    QFETCH(bool, open);
    QCOMPARE(opensFor(query, title), open);
  }

  void invitationText() {
    QCOMPARE(invitationMessage(QStringLiteral("AB12CD"), QStringLiteral("W"), false),
             QStringLiteral("I am using ZelMiot and my invitation code is: \nAB12CDThe official website  is: \nW"
                            "After downloading and installing, in [Me - Account Binding], fill in my invitation "
                            "code and you can get more trial benefits!"));
    QCOMPARE(invitationMessage(QStringLiteral("AB12CD"), QString(), true),
             QStringLiteral("我正在使用ZelMio.\n我的邀请码是:AB12CD\n他家的官网是:\n下载安装后，在[我的-账号绑定]里，"
                            "填写我的邀请码，你可以获得更多试用福利!"));
  }

  // Raw HTML becomes text; Markdown itself and fenced code stay as written.
  void markdownKeepsHtmlAsText_data() {
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("plain") << "# T\n\n*a* and **b**" << "# T\n\n*a* and **b**";
    QTest::newRow("script") << "x<script>alert(1)</script>" << "x\\<script>alert(1)\\</script>";
    QTest::newRow("image tag") << "<img src=\"http://h/x.png\">" << "\\<img src=\"http://h/x.png\">";
    QTest::newRow("autolink") << "<https://h/>" << "\\<https://h/>";
    QTest::newRow("fenced") << "```\n<b>\n```\n<b>" << "```\n<b>\n```\n\\<b>";
  }
  void markdownKeepsHtmlAsText() {
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(markdownWithoutHtml(in), out);
  }

  void clipboardWriter() {
    QString got;
    setClipboardWriter([&](const QString& t) { got = t; });
    writeClipboard(QStringLiteral("copied text"));
    QCOMPARE(got, QStringLiteral("copied text"));
    setClipboardWriter({});
    writeClipboard(QStringLiteral("lost"));  // no writer: logged, nothing else
    QCOMPARE(got, QStringLiteral("copied text"));
  }
};

QTEST_GUILESS_MAIN(MemberPagesTest)
#include "member_pages_test.moc"
