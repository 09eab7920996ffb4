// What the side menu, its account card and the Me page show for a profile:
// entries by role and e-mail, the selection and expansion by route, the
// traffic figures and their rounding, and the Me page's cards.

#include <QTest>

#include "app/core/pages/account_pages.h"

using namespace zelmio::app;

namespace {

// The baseline that the tests then alter field by field. The flow of 1536000 K is exactly 1.5 G,
// so it shows "2G" only if halves round up, and the packets' 2048 K is 2 M but 0 G, which tells
// the two units apart.
UserProfile profile(std::int64_t role, const QString& email = {}) {
  UserProfile p;
  p.uid = 7;
  p.user_name = QStringLiteral("user-7");
  p.nick_name = QStringLiteral("nick");
  p.email = email;
  p.role = role;
  p.time = 30;
  p.flow = 1536000;
  p.pflow = 2048;
  return p;
}

// Every route the menu offers, children included, in order.
QStringList routes(const QList<SideMenuEntry>& entries) {
  // A group heading has no route, so it is listed as "[" plus its text id, for example
  // "[menu_profit". That keeps headings in the flat list, where a group that moved or vanished
  // changes the comparison.
  QStringList out;
  for (const SideMenuEntry& e : entries) {
    out.append(e.route.isEmpty() ? QStringLiteral("[") + QString::fromLatin1(e.title) : e.route);
    for (const SideMenuLink& c : e.children) out.append(c.route);
  }
  return out;
}

// Joins the segments' texts and drops their tones, so the tests built on this check wording and
// not colour.
QString plain(const TextLine& line) {
  QString out;
  for (const QVariant& s : line) out += s.toMap().value(QStringLiteral("text")).toString();
  return out;
}

// Gives one string per line. A line without text stays in the list as "", which the Me header test
// relies on.
QStringList plain(const QList<TextLine>& lines) {
  QStringList out;
  for (const TextLine& l : lines) out.append(plain(l));
  return out;
}

// Collects the text ids rather than translated words, so the expected lists don't depend on the
// language.
QStringList titles(const QList<MeEntry>& entries) {
  QStringList out;
  for (const MeEntry& e : entries) out.append(QString::fromLatin1(e.title));
  return out;
}

}  // namespace

// The cases call the page functions directly with hand-made profiles, so no sign-in context,
// network or view is needed. Qt Test runs each private slot, and a slot ending in _data supplies
// the rows for the slot of the same name without that ending.
class AccountPagesTest : public QObject {
  Q_OBJECT

 private slots:
  // One row per role from 1 to 5. Only role 2 gets the special line and only role 4 the
  // cancellation entry. The one-character e-mail "x" already counts as bound here, while the Me
  // header below shows no e-mail line for one character.
  void menuEntriesByRoleAndEmail_data() {
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("email");
    QTest::addColumn<bool>("special");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<bool>("bound");
    QTest::newRow("role 1, no e-mail") << 1 << "" << false << false << false;
    QTest::newRow("role 2") << 2 << "a@b.cd" << true << false << true;
    QTest::newRow("role 3") << 3 << "" << false << false << false;
    QTest::newRow("role 4") << 4 << "x" << false << true << true;
    QTest::newRow("role 5") << 5 << "" << false << false << false;
  }
  void menuEntriesByRoleAndEmail() {
    QFETCH(int, role);
    QFETCH(QString, email);
    QFETCH(bool, special);
    QFETCH(bool, cancel);
    QFETCH(bool, bound);
    const QStringList r = routes(buildSideMenuEntries(profile(role, email)));
    QCOMPARE(r.contains(QStringLiteral("/my_special_line")), special);
    // The cancellation entry carries "/404" as its route, so finding that route means the entry is
    // offered.
    QCOMPARE(r.contains(QStringLiteral("/404")), cancel);
    QCOMPARE(r.contains(QStringLiteral("/user_change_email")), bound);
    // Binding and changing an e-mail exclude each other: with an e-mail the menu offers the
    // change, without one the binding.
    QCOMPARE(r.contains(QStringLiteral("/user_bind_account")), !bound);
    QCOMPARE(r.first(), QStringLiteral("/home"));
    QCOMPARE(r.last(), QStringLiteral("/about_us_page"));
  }

  // Pins the whole menu, order included, for the case of no profile: the bind entry appears, and
  // neither the special line nor the cancellation does.
  void menuWithoutProfile() {
    const QStringList r = routes(buildSideMenuEntries(std::nullopt));
    QCOMPARE(r, (QStringList{"/home", "/market", "/work_order_list", "[menu_profit", "/profit_record_page",
                             "/coupon_page", "/invite_friend_page", "[menu_my_account", "/user_bind_account",
                             "/user_change_pw", "/user_change_name", "[menu_platform", "/common_issue_page",
                             "/agreement", "/privacy", "/about_us_page"}));
  }

  // The selected line and the open group for the current route.
  void selectionFollowsTheRoute_data() {
    // The "/404" row selects the cancellation entry, which has that route. "/desktop_home" matches
    // no entry, so nothing is selected or open. In the last row the part from "?" on must be
    // ignored when routes are compared.
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("expanded");
    QTest::newRow("coupon") << "/coupon_page" << "/coupon_page" << "menu_profit";
    QTest::newRow("password") << "/user_change_pw" << "/user_change_pw" << "menu_my_account";
    QTest::newRow("market") << "/market" << "/market" << "";
    QTest::newRow("not found") << "/404" << "/404" << "menu_my_account";
    QTest::newRow("home is a redirect") << "/desktop_home" << "" << "";
    QTest::newRow("with a query") << "/common_issue_page?topic=a" << "/common_issue_page" << "menu_platform";
  }
  void selectionFollowsTheRoute() {
    QFETCH(QString, route);
    QFETCH(QString, selected);
    QFETCH(QString, expanded);
    QStringList sel, open;
    // Role 4 with an e-mail is used because only then does the menu hold the cancellation entry
    // that the "/404" row needs.
    for (const QVariant& v : sideMenuView(buildSideMenuEntries(profile(4, QStringLiteral("a@b.cd"))), route)) {
      const QVariantMap e = v.toMap();
      if (e.value("selected").toBool()) sel.append(e.value("route").toString());
      if (e.value("expanded").toBool()) open.append(e.value("title").toString());
      for (const QVariant& c : e.value("children").toList()) {
        if (c.toMap().value("selected").toBool()) sel.append(c.toMap().value("route").toString());
      }
    }
    // The lists gather every hit across entries and children, so comparing with a list of at most
    // one item also proves that nothing else is selected or expanded. A heading wrongly marked as
    // selected would add its empty route and fail too.
    QCOMPARE(sel, selected.isEmpty() ? QStringList{} : QStringList{selected});
    QCOMPARE(open, expanded.isEmpty() ? QStringList{} : QStringList{expanded});
  }

  void rounding_data() {
    QTest::addColumn<qint64>("amount");
    QTest::addColumn<qint64>("unit");
    QTest::addColumn<qint64>("result");
    // Half of 1024000 is 512000, so 511999 gives 0 and 512000 gives 1, with the negative case
    // mirrored.
    QTest::newRow("511999 K is 0 G") << qint64(511999) << qint64(1024000) << qint64(0);
    QTest::newRow("512000 K is 1 G") << qint64(512000) << qint64(1024000) << qint64(1);
    QTest::newRow("1536000 K is 2 G") << qint64(1536000) << qint64(1024000) << qint64(2);
    QTest::newRow("-512000 K is -1 G") << qint64(-512000) << qint64(1024000) << qint64(-1);
    QTest::newRow("2048 K is 2 M") << qint64(2048) << qint64(1024) << qint64(2);
    QTest::newRow("511 K is 0 M") << qint64(511) << qint64(1024) << qint64(0);
    // INT64_MAX / 1024000 is 9007199254740 with a remainder above half, so the result is one more.
    // Adding half a unit before dividing would overflow here, so these two rows guard against that
    // way of rounding.
    QTest::newRow("largest") << qint64(INT64_MAX) << qint64(1024000) << qint64(INT64_MAX / 1024000 + 1);
    QTest::newRow("smallest") << qint64(INT64_MIN) << qint64(1024000) << qint64(INT64_MIN / 1024000 - 1);
  }
  void rounding() {
    QFETCH(qint64, amount);
    QFETCH(qint64, unit);
    QFETCH(qint64, result);
    QCOMPARE(roundedDiv(amount, unit), result);
  }

  // The card's name falls back from e-mail to nickname to user name, seen by clearing one field at
  // a time. The Me page's name starts with the nickname instead.
  void accountCardByRole() {
    UserProfile p = profile(1, QStringLiteral("mail@x.example"));
    QCOMPARE(plain(sideAccountCardLines(p, false)), QStringList{"mail@x.example"});
    p.email.clear();
    QCOMPARE(plain(sideAccountCardLines(p, false)), QStringList{"nick"});
    p.nick_name.clear();
    QCOMPARE(plain(sideAccountCardLines(p, false)), QStringList{"user-7"});
    p.role = 5;
    QCOMPARE(plain(sideAccountCardLines(p, true)), (QStringList{"user-7", "使用受限"}));
    p.role = 2;
    // The card gives both figures in G, so 2048 K of packets reads "0G", while the Me header shows
    // the same amount as "2M".
    QCOMPARE(plain(sideAccountCardLines(p, true)),
             (QStringList{"user-7", "剩余流量 :1536000K (2G)", "流量包 :2048K (0G)"}));
    p.role = 3;
    QCOMPARE(plain(sideAccountCardLines(p, false)).last(), QStringLiteral("vip still has:30 days to expire"));
    p.time = 0;
    QCOMPARE(plain(sideAccountCardLines(p, false)).last(), QStringLiteral("Your Vip has expired"));
    p.time = -3;
    QCOMPARE(plain(sideAccountCardLines(p, true)).last(), QStringLiteral("vip线路套餐已过期"));
  }

  void meHeaderLines() {
    UserProfile p = profile(3, QStringLiteral("a@b.cd"));
    p.nick_name.clear();
    // The namespace must be spelled out: inside this slot the plain name finds the slot itself,
    // which hides the free function.
    QCOMPARE(plain(zelmio::app::meHeaderLines(p, false)),
             (QStringList{"a@b.cd", "Email:a@b.cd", "Remain1536000K - (2G)", "vip still has30 days to expire",
                          "traffic packets2048K - (2M)"}));
    p.email = QStringLiteral("a");  // one character: no e-mail line, the name still shows it
    p.nick_name = QStringLiteral("nick");
    p.role = 1;
    p.pflow = 0;
    p.flow = 2048;
    // With role 1 and no packets the last line is present but empty, so the count of lines matters
    // as well as their text.
    QCOMPARE(plain(zelmio::app::meHeaderLines(p, true)), (QStringList{"nick", "剩余流量2048K - (2M)", ""}));
    p.flow = 100;
    p.role = 4;
    p.time = 0;
    // mid(1) skips the name line. At 100 K the traffic line has no rounded figure in brackets.
    QCOMPARE(plain(zelmio::app::meHeaderLines(p, false)).mid(1),
             (QStringList{"Remain100K", "Your Vip has expired"}));
  }

  // Only a count of exactly none is expired in the Me header; the side
  // menu's card reads a count below one as expired.
  void membershipByDaysLeft_data() {
    QTest::addColumn<qint64>("time");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("card");
    // The LL suffix makes each value a qint64, the declared column type. Qt Test stops the run
    // when a row's type differs from its column.
    QTest::newRow("negative") << -3LL << "vip still has-3 days to expire" << "Your Vip has expired";
    QTest::newRow("none") << 0LL << "Your Vip has expired" << "Your Vip has expired";
    QTest::newRow("one") << 1LL << "vip still has1 days to expire" << "vip still has:1 days to expire";
    QTest::newRow("thirty") << 30LL << "vip still has30 days to expire" << "vip still has:30 days to expire";
  }
  void membershipByDaysLeft() {
    QFETCH(qint64, time);
    QFETCH(QString, header);
    QFETCH(QString, card);
    for (std::int64_t role : {3, 4}) {
      UserProfile p = profile(role);
      // A packets line would follow the membership line in the header, so the packets are set to
      // zero to make last() the membership line.
      p.pflow = 0;
      p.time = time;
      QCOMPARE(plain(zelmio::app::meHeaderLines(p, false)).last(), header);
      QCOMPARE(plain(sideAccountCardLines(p, false)).last(), card);
    }
  }

  // The same profile is changed step by step, so the order of the blocks matters: it starts as
  // role 2 without an e-mail, becomes an agent, then turns into role 4 with an e-mail.
  void meCards() {
    UserProfile p = profile(2);
    AppVersionInfo v;
    v.version = QStringLiteral("1.2.0");
    QCOMPARE(titles(meEntries(MeSection::Shortcuts, p, v, "1.0.0")),
             (QStringList{"menu_vip_package", "menu_coupon", "feedback_issue"}));
    p.agent = true;
    QCOMPARE(titles(meEntries(MeSection::Shortcuts, p, v, "1.0.0")).last(), QStringLiteral("agent"));
    QCOMPARE(titles(meEntries(MeSection::Services, p, v, "1.0.0")).last(), QStringLiteral("menu_special_line"));
    QCOMPARE(titles(meEntries(MeSection::Account, p, v, "1.0.0")),
             (QStringList{"menu_bind_account", "menu_change_password", "menu_change_nickname"}));
    p.role = 4;
    p.email = QStringLiteral("a@b.cd");
    QCOMPARE(titles(meEntries(MeSection::Services, p, v, "1.0.0")).size(), 3);
    QCOMPARE(titles(meEntries(MeSection::Account, p, v, "1.0.0")),
             (QStringList{"menu_change_email", "menu_change_password", "menu_change_nickname", "menu_cancel_account"}));
    const QList<MeEntry> info = meEntries(MeSection::Information, p, v, "1.0.0");
    QCOMPARE(titles(info), (QStringList{"menu_common_issue", "version_update", "menu_agreement", "menu_privacy",
                                        "menu_about"}));
    // The update entry is second and carries the offered version. It is there because 1.2.0
    // differs from the running 1.0.0; when both are 1.2.0, the next check finds four entries
    // instead of five.
    QCOMPARE(info[1].extra, QStringLiteral("1.2.0"));
    QCOMPARE(titles(meEntries(MeSection::Information, p, v, "1.2.0")).size(), 4);
    // No version record counts as a different version.
    QCOMPARE(titles(meEntries(MeSection::Information, p, std::nullopt, "1.2.0")).size(), 5);
  }

  // The request bodies, keys in the backend's order.
  void requestBodies() {
    Device d;
    // The first 62 characters end right after the "device_info" key, so the test fixes the order
    // of the keys without depending on the device's contents. A change to the sample values or
    // keys needs a new count.
    QCOMPARE(bindEmailRequestToJson(7, "e", "p", "", d).text().left(62),
             QStringLiteral(R"({"uid":7,"email":"e","password":"p","inviter":"","device_info")"));
    // Here the device comes before the changed field, unlike the bind request. Checking the start
    // and the end separately leaves the device's contents open.
    QVERIFY(changeEmailRequestToJson(7, d, "e").text().startsWith(QStringLiteral(R"({"uid":7,"device_info":{)")));
    QVERIFY(changeEmailRequestToJson(7, d, "e").text().endsWith(QStringLiteral(R"("email":"e"})")));
    QVERIFY(changeNicknameRequestToJson(7, d, "n").text().endsWith(QStringLiteral(R"("nick_name":"n"})")));
    QVERIFY(changePasswordRequestToJson(7, d, "p").text().endsWith(QStringLiteral(R"("password":"p"})")));
  }
};

// Runs the tests with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(AccountPagesTest)
#include "account_pages_test.moc"
