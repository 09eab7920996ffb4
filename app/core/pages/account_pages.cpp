/*
 * Turns the held profile, the language and the site configuration into the rows and text lines of
 * the side menu and the Me page, and carries out the account changes started there. Free functions
 * build the rows from plain values; AccountView feeds them the current state on each call and
 * passes taps on to the router or to PageDialogs. AccountFormModel checks its input, calls
 * begin(), sends one request and calls finish() when the reply comes. Replies arrive later, so
 * callbacks hold their object through a QPointer but the context through a plain pointer: the
 * context must outlive the requests.
 */
#include "app/core/pages/account_pages.h"

#include <QPointer>
#include <QTimer>

#include "app/core/pages/sign_in.h"
#include "app/core/ui/overlay.h"
#include "app/core/ui/texts.h"
#include "app/core/util/app_log.h"
#include "app/core/util/app_timing.h"

namespace zelmio::app {
namespace {

// The tone is read as Latin-1 and stays an empty string for ordinary text, so a reader finds both
// keys in every segment.
QVariantMap segment(const QString& text, const char* tone = "") {
  return QVariantMap{{QStringLiteral("text"), text}, {QStringLiteral("tone"), QString::fromLatin1(tone)}};
}

TextLine line(std::initializer_list<QVariantMap> segments) {
  TextLine out;
  for (const QVariantMap& s : segments) out.append(s);
  return out;
}

// " :" + K + "K (" + G + "G)", as the side menu's card writes an amount.
QString cardAmount(std::int64_t k) {
  // The G figure is rounded, not cut: 1536000 gives " :1536000K (2G)", and 400000 gives "(0G)".
  return QStringLiteral(" :") + QString::number(k) + QStringLiteral("K (") + QString::number(roundedDiv(k, 1024000)) +
         QStringLiteral("G)");
}

// The Me page's size figure: " - (nG)", else " - (mM)", else nothing.
QString sizeFigure(std::int64_t k) {
  // The unit is chosen after rounding, so 512000 already reads " - (1G)". 300000 rounds to 0 G and
  // falls through to " - (293M)". Below 512 both figures round to 0 and the text is empty, as it
  // is for negative amounts.
  if (const std::int64_t g = roundedDiv(k, 1024000); g > 0) return QStringLiteral(" - (") + QString::number(g) + QStringLiteral("G)");
  if (const std::int64_t m = roundedDiv(k, 1024); m > 0) return QStringLiteral(" - (") + QString::number(m) + QStringLiteral("M)");
  return {};
}

// Membership by days left, or the expired notice. The side menu's card
// counts a negative day count as expired; the Me header only exactly none,
// and shows any other count as it came.
TextLine membershipLine(std::int64_t time, bool expired, bool chinese, const char* dayTone) {
  // An expired line is a single segment, while the other form has three with the lead first.
  // sideAccountCardLines replaces that first segment by index, so the order matters there.
  if (expired) return line({segment(appText("vip_expired", chinese), "red")});
  return line({segment(appText("vip_still_has", chinese)), segment(QString::number(time), dayTone),
               segment(appText("days_to_expire", chinese))});
}

bool routeStartsWith(const QString& current, const QString& route) {
  // Every text starts with an empty one, so without the first test an entry that has no route
  // would count as selected everywhere. The match is on the leading text: "/market/3" selects
  // "/market".
  return !route.isEmpty() && current.startsWith(route);
}

SignInContext* requireContext(SignInContext* ctx) {
  // Logs and still returns null. The form's submit methods therefore test ctx_ before anything
  // else.
  if (!ctx) logError(QStringLiteral("an account page was made before the run's context"));
  return ctx;
}

std::expected<std::optional<UserProfile>, FormatError> optionalProfile(const QJsonValue& data) {
  // Missing or null data is a valid answer without a profile, not a format error. Callers thus see
  // three outcomes: an error, an empty optional, or a profile.
  if (data.isUndefined() || data.isNull()) return std::optional<UserProfile>{};
  auto p = userProfileFromJson(data);
  if (!p) return std::unexpected(p.error());
  return std::optional<UserProfile>(std::move(*p));
}

}  // namespace

// Rounds to the nearest whole unit, halves away from zero; the unit must be positive. C++ division
// cuts toward zero and the remainder takes the sign of the amount, so the remainder's size is
// compared and the step follows the amount's sign. For -1536000 by 1024000, q is -1 and r is
// -512000; twice 512000 reaches the unit, giving -2.
std::int64_t roundedDiv(std::int64_t amount, std::int64_t unit) {
  const std::int64_t q = amount / unit;
  const std::int64_t r = amount % unit;
  // |r| < unit, so twice it stays in range for the units used here.
  if (2 * (r < 0 ? -r : r) >= unit) return q + (amount < 0 ? -1 : 1);
  return q;
}

// Without a profile the role counts as 0 and no email as bound, so the menu still builds, with the
// bind entry and without the role 2 and role 4 entries. An entry with children has an empty route:
// it opens a group and leads nowhere itself.
QList<SideMenuEntry> buildSideMenuEntries(const std::optional<UserProfile>& profile) {
  const std::int64_t role = profile ? profile->role : 0;
  const bool emailBound = profile && !profile->email.isEmpty();
  QList<SideMenuEntry> out;
  out.append({QStringLiteral("/home"), QStringLiteral("home"), "menu_home", {}});
  if (profile && role == 2) {
    out.append({QStringLiteral("/my_special_line"), QStringLiteral("line"), "menu_special_line", {}});
  }
  out.append({QStringLiteral("/market"), QStringLiteral("vip"), "menu_vip_package", {}});
  out.append({QStringLiteral("/work_order_list"), QStringLiteral("ticket"), "menu_work_order", {}});
  out.append({QString(), QStringLiteral("gift"), "menu_profit",
              {{QStringLiteral("/profit_record_page"), QStringLiteral("gift"), "menu_profit", {}},
               {QStringLiteral("/coupon_page"), QStringLiteral("coupon"), "menu_coupon", {}},
               {QStringLiteral("/invite_friend_page"), QStringLiteral("invite"), "menu_invite", {}}}});
  QList<SideMenuLink> account;
  if (emailBound) {
    account.append({QStringLiteral("/user_change_email"), QStringLiteral("mail"), "menu_change_email", {}});
  } else {
    account.append({QStringLiteral("/user_bind_account"), QStringLiteral("mail"), "menu_bind_account", {}});
  }
  account.append({QStringLiteral("/user_change_pw"), QStringLiteral("lock"), "menu_change_password", {}});
  account.append({QStringLiteral("/user_change_name"), QStringLiteral("person"), "menu_change_nickname", {}});
  if (profile && role == 4) {
    // The action is what counts here: AccountView::menuTapped looks at it first and returns, so a
    // tap on this row does not go to the route.
    account.append({QStringLiteral("/404"), QStringLiteral("exit"), "menu_cancel_account",
                    QStringLiteral("cancelAccount")});
  }
  out.append({QString(), QStringLiteral("person"), "menu_my_account", account});
  out.append({QString(), QStringLiteral("info"), "menu_platform",
              {{QStringLiteral("/common_issue_page"), QStringLiteral("help"), "menu_common_issue", {}},
               {QStringLiteral("/agreement"), QStringLiteral("doc"), "menu_agreement", {}},
               {QStringLiteral("/privacy"), QStringLiteral("shield"), "menu_privacy", {}},
               {QStringLiteral("/about_us_page"), QStringLiteral("info"), "menu_about", {}}}});
  return out;
}

// Rows come in two shapes, told apart by "group": a plain row carries "selected", a group carries
// "children" and "expanded" instead. A reader must check "group" before using the other keys.
QVariantList sideMenuView(const QList<SideMenuEntry>& entries, const QString& currentRoute) {
  QVariantList out;
  for (const SideMenuEntry& e : entries) {
    QVariantMap m{{QStringLiteral("route"), e.route},
                  {QStringLiteral("icon"), e.icon},
                  {QStringLiteral("title"), QString::fromLatin1(e.title)},
                  {QStringLiteral("group"), !e.children.isEmpty()}};
    if (e.children.isEmpty()) {
      m.insert(QStringLiteral("selected"), routeStartsWith(currentRoute, e.route));
    } else {
      QVariantList children;
      bool expanded = false;
      for (const SideMenuLink& c : e.children) {
        const bool selected = routeStartsWith(currentRoute, c.route);
        // One selected child is enough to open its group. At "/coupon_page" the gift group is
        // expanded with its second child selected, while the account and platform groups stay
        // closed.
        expanded = expanded || selected;
        children.append(QVariantMap{{QStringLiteral("route"), c.route},
                                    {QStringLiteral("icon"), c.icon},
                                    {QStringLiteral("title"), QString::fromLatin1(c.title)},
                                    {QStringLiteral("action"), c.action},
                                    {QStringLiteral("selected"), selected}});
      }
      m.insert(QStringLiteral("children"), children);
      m.insert(QStringLiteral("expanded"), expanded);
    }
    out.append(m);
  }
  return out;
}

// The role decides how many lines follow the name: two amounts for role 2, the same two and the
// membership for roles 3 and 4, one red notice for role 5, and nothing more for other roles. The
// name prefers the email, unlike meDisplayName, which prefers the nickname.
QList<TextLine> sideAccountCardLines(const UserProfile& p, bool chinese) {
  const QString name = !p.email.isEmpty() ? p.email : !p.nick_name.isEmpty() ? p.nick_name : p.user_name;
  QList<TextLine> out{line({segment(name)})};
  if (p.role == 2 || p.role == 3 || p.role == 4) {
    out.append(line({segment(appText("remain", chinese) + cardAmount(p.flow))}));
    out.append(line({segment(appText("traffic_packets", chinese) + cardAmount(p.pflow))}));
    if (p.role != 2) {
      QVariantList m = membershipLine(p.time, p.time < 1, chinese, "accent");
      // The card writes ":" between the lead and the count.
      if (p.time >= 1) m[0] = segment(appText("vip_still_has", chinese) + u':');
      out.append(m);
    }
  } else if (p.role == 5) {
    out.append(line({segment(appText("account_limited_title", chinese), "red")}));
  }
  return out;
}

// Falls back from nickname to email to user name, so the result is empty only when all three are.
QString meDisplayName(const UserProfile& p) {
  return !p.nick_name.isEmpty() ? p.nick_name : !p.email.isEmpty() ? p.email : p.user_name;
}

QList<TextLine> meHeaderLines(const UserProfile& p, bool chinese) {
  QList<TextLine> out{line({segment(meDisplayName(p))})};
  // An email shorter than two characters gets no line, so the number of header lines varies and
  // readers should not count on fixed positions.
  if (p.email.size() >= 2) out.append(line({segment(appText("email", chinese) + u':' + p.email)}));
  // The header shows the plain remaining traffic, with its figure of the same
  // amount; the packets have their own line below.
  out.append(line({segment(appText("remain", chinese)), segment(QString::number(p.flow) + u'K', "red"),
                   segment(sizeFigure(p.flow))}));
  // Only an exact 0 counts as expired here. With -3 days the header writes -3 as the count, while
  // the side menu's card, which tests for less than 1, shows the expired notice.
  if (p.role == 3 || p.role == 4) {
    out.append(membershipLine(p.time, p.time == 0, chinese, "red"));
  } else {
    out.append(TextLine{});  // a gap of one line's height
  }
  if (p.pflow > 0) {
    out.append(line({segment(appText("traffic_packets", chinese)), segment(QString::number(p.pflow) + u'K'),
                     segment(sizeFigure(p.pflow))}));
  }
  return out;
}

// Each entry is an image name, a text key, a route, an action and an extra text. An entry has
// either a route or an action, which meTapped relies on to decide between opening a page and
// opening a dialog.
QList<MeEntry> meEntries(MeSection section, const UserProfile& p, const std::optional<AppVersionInfo>& offered,
                         const QString& appVersion) {
  QList<MeEntry> out;
  switch (section) {
    case MeSection::Shortcuts:
      out.append({QStringLiteral("me_vip"), "menu_vip_package", QStringLiteral("/market"), {}, {}});
      out.append({QStringLiteral("me_coupon"), "menu_coupon", QStringLiteral("/coupon_page"), {}, {}});
      out.append({QStringLiteral("me_issue"), "feedback_issue", QStringLiteral("/work_order_create"), {}, {}});
      if (p.agent) out.append({QStringLiteral("me_agent"), "agent", QStringLiteral("/agent"), {}, {}});
      break;
    case MeSection::Services:
      out.append({QStringLiteral("me_invite_friend"), "menu_invite", QStringLiteral("/invite_friend_page"), {}, {}});
      out.append({QStringLiteral("me_profit_record"), "profit_record", QStringLiteral("/profit_record_page"), {}, {}});
      out.append({QStringLiteral("me_issue_feedback"), "menu_work_order", QStringLiteral("/work_order_list"), {}, {}});
      if (p.role == 2) {
        out.append({QStringLiteral("me_issue_feedback"), "menu_special_line", QStringLiteral("/my_special_line"), {}, {}});
      }
      break;
    case MeSection::Account:
      // Both cases share one image; only the title and the route tell binding a first email from
      // changing a bound one. buildSideMenuEntries makes the same choice and should stay in step.
      if (p.email.isEmpty()) {
        out.append({QStringLiteral("me_bind_account"), "menu_bind_account", QStringLiteral("/user_bind_account"), {}, {}});
      } else {
        out.append({QStringLiteral("me_bind_account"), "menu_change_email", QStringLiteral("/user_change_email"), {}, {}});
      }
      out.append({QStringLiteral("me_change_pw"), "menu_change_password", QStringLiteral("/user_change_pw"), {}, {}});
      out.append({QStringLiteral("me_nike_name"), "menu_change_nickname", QStringLiteral("/user_change_name"), {}, {}});
      if (p.role == 4) {
        out.append({QStringLiteral("me_exit"), "menu_cancel_account", {}, QStringLiteral("cancelAccount"), {}});
      }
      break;
    case MeSection::Information:
      out.append({QStringLiteral("me_issue_feedback"), "menu_common_issue", QStringLiteral("/common_issue_page"), {}, {}});
      // The row is left out only when the offered version is the same text as the running one.
      // Versions are not ordered, so a lower offered number shows the row too, and so does having
      // no offer at all, then with an empty extra text.
      if (!offered || offered->version != appVersion) {
        out.append({QStringLiteral("me_version"), "version_update", {}, QStringLiteral("upgrade"),
                    offered ? offered->version : QString()});
      }
      out.append({QStringLiteral("me_agreement"), "menu_agreement", QStringLiteral("/agreement"), {}, {}});
      out.append({QStringLiteral("me_privacy"), "menu_privacy", QStringLiteral("/privacy"), {}, {}});
      out.append({QStringLiteral("me_about_us"), "menu_about", QStringLiteral("/about_us_page"), {}, {}});
      break;
  }
  return out;
}

// ---- Requests ----

OrderedJson bindEmailRequestToJson(std::int64_t uid, const QString& email, const QString& password,
                                   const QString& inviter, const Device& device) {
  // The inviter may be empty: submitBindEmail lets a blank invitation code through, and the field
  // is still sent.
  return OrderedJson::Object{{QStringLiteral("uid"), uid},
                             {QStringLiteral("email"), email},
                             {QStringLiteral("password"), password},
                             {QStringLiteral("inviter"), inviter},
                             {QStringLiteral("device_info"), deviceInfoToJson(device)}};
}

OrderedJson changeEmailRequestToJson(std::int64_t uid, const Device& device, const QString& email) {
  return OrderedJson::Object{{QStringLiteral("uid"), uid},
                             {QStringLiteral("device_info"), deviceInfoToJson(device)},
                             {QStringLiteral("email"), email}};
}

OrderedJson changeNicknameRequestToJson(std::int64_t uid, const Device& device, const QString& nickName) {
  return OrderedJson::Object{{QStringLiteral("uid"), uid},
                             {QStringLiteral("device_info"), deviceInfoToJson(device)},
                             {QStringLiteral("nick_name"), nickName}};
}

OrderedJson changePasswordRequestToJson(std::int64_t uid, const Device& device, const QString& password) {
  return OrderedJson::Object{{QStringLiteral("uid"), uid},
                             {QStringLiteral("device_info"), deviceInfoToJson(device)},
                             {QStringLiteral("password"), password}};
}

void bindEmail(const AppGlobals& globals, const QString& email, const QString& inviteCode, const QString& password,
               std::int64_t uid, ApiCallback<std::optional<UserProfile>> done) {
  // This function takes the invitation code before the password, but the request builder takes the
  // password first. Both are QString, so a swap would compile without a word; keep the order of
  // the arguments here.
  postApi<std::optional<UserProfile>>(initApiClient(globals.currentHost),
                                      bindEmailRequestToJson(uid, email, password, inviteCode, globals.device),
                                      optionalProfile, QStringLiteral("/api_v2/user_bind_email"), std::move(done));
}

// The reply carries no profile, so the caller has to update the held one itself; changeHeldField
// does that.
void changeEmail(const AppGlobals& globals, const QString& email, std::int64_t uid, ApiCallback<EmptyResult> done) {
  putApi<EmptyResult>(initApiClient(globals.currentHost), changeEmailRequestToJson(uid, globals.device, email),
                      parseEmptyResult, QStringLiteral("/api_v2/user_email"), std::move(done));
}

void changeNickname(const AppGlobals& globals, const QString& nickName, std::int64_t uid,
                    ApiCallback<EmptyResult> done) {
  putApi<EmptyResult>(initApiClient(globals.currentHost), changeNicknameRequestToJson(uid, globals.device, nickName),
                      parseEmptyResult, QStringLiteral("/api_v2/nick_name"), std::move(done));
}

void changePassword(const AppGlobals& globals, const QString& password, std::int64_t uid,
                    ApiCallback<std::optional<UserProfile>> done) {
  // Unlike the email and nickname changes, this reply can bring a whole profile with a new token,
  // which keepNewProfile takes over.
  putApi<std::optional<UserProfile>>(initApiClient(globals.currentHost),
                                     changePasswordRequestToJson(uid, globals.device, password), optionalProfile,
                                     QStringLiteral("/api_v2/user_password"), std::move(done));
}

void cancelAccount(const AppGlobals& globals, std::int64_t uid, ApiCallback<EmptyResult> done) {
  postApi<EmptyResult>(initApiClient(globals.currentHost), userRequestToJson(uid, globals.device), parseEmptyResult,
                       QStringLiteral("/api_v2/account_cancle"), std::move(done));
}

// ---- What the menu and the Me page read ----

AccountView::AccountView(SignInContext& ctx, PageDialogs& dialogs, QObject* parent)
    : QObject(parent), ctx_(ctx), dialogs_(dialogs) {
  // The three sources of what the pages show all lead to bump(): the profile, the language, and
  // the settings that hold the offered version.
  connect(&ctx_.root.accountState(), &AccountState::changed, this, &AccountView::bump);
  connect(&ctx_.language, &Language::changed, this, &AccountView::bump);
  connect(&ctx_.root.engineSettings(), &EngineSettings::changed, this, &AccountView::bump);
}

// The number rises before the signal, so a listener that reads it during the signal already sees
// the new value. No rows are cached in this class; reading them again after changed() rebuilds
// them from the current state.
void AccountView::bump() {
  ++revision_;
  emit changed();
}

bool AccountView::hasProfile() const { return ctx_.root.accountState().profile().has_value(); }

QString AccountView::displayName() const {
  const auto& p = ctx_.root.accountState().profile();
  return p ? meDisplayName(*p) : QString();
}

QVariantList AccountView::sideMenu(const QString& route) const {
  // An empty route stands for the router's present location. The constructor connects nothing from
  // the router, so a caller that wants the selection to follow a move should pass the route in.
  const QString current = route.isEmpty() ? ctx_.root.router().location() : route;
  return sideMenuView(buildSideMenuEntries(ctx_.root.accountState().profile()), current);
}

QVariantList AccountView::accountCard() const {
  QVariantList out;
  if (const auto& p = ctx_.root.accountState().profile()) {
    // Wrapping each line in a QVariant keeps it as one nested list. Appending the list itself
    // would pick QList's joining overload and run the segments of all lines together.
    for (const TextLine& l : sideAccountCardLines(*p, ctx_.language.isChinese())) out.append(QVariant(l));
  }
  return out;
}

QVariantList AccountView::meHeader() const {
  QVariantList out;
  if (const auto& p = ctx_.root.accountState().profile()) {
    for (const TextLine& l : meHeaderLines(*p, ctx_.language.isChinese())) out.append(QVariant(l));
  }
  return out;
}

// Without a profile, or for a section name not in the table, the result is an empty list rather
// than an error.
QVariantList AccountView::meCard(const QString& section) const {
  static const std::pair<const char*, MeSection> kSections[] = {{"shortcuts", MeSection::Shortcuts},
                                                                 {"services", MeSection::Services},
                                                                 {"account", MeSection::Account},
                                                                 {"information", MeSection::Information}};
  const auto& p = ctx_.root.accountState().profile();
  QVariantList out;
  if (!p) return out;
  // Read on every redraw, so a new site configuration shows at once.
  const auto& offered = ctx_.root.engineSettings().siteConfig().version;
  for (const auto& [name, kind] : kSections) {
    if (section != QLatin1String(name)) continue;
    for (const MeEntry& e : meEntries(kind, *p, offered, ctx_.globals.appVersion)) {
      out.append(QVariantMap{{QStringLiteral("image"), e.image},
                             {QStringLiteral("title"), QString::fromLatin1(e.title)},
                             {QStringLiteral("route"), e.route},
                             {QStringLiteral("action"), e.action},
                             {QStringLiteral("extra"), e.extra}});
    }
  }
  return out;
}

// An action takes precedence over the route, and an unknown action ends the tap without moving.
// Compare meTapped, where an unknown action falls through to the route.
void AccountView::menuTapped(const QString& route, const QString& action) {
  if (!action.isEmpty()) {
    if (action == QLatin1String("cancelAccount")) dialogs_.showCancelAccountNotice();
    return;
  }
  if (!route.isEmpty()) ctx_.root.router().go(route);
}

void AccountView::meTapped(const QString& route, const QString& action) {
  if (action == QLatin1String("cancelAccount")) return dialogs_.showCancelAccountNotice();
  if (action == QLatin1String("upgrade")) {
    return dialogs_.openUpgradeDialog(ctx_.root.engineSettings().siteConfig().version);
  }
  // The page is pushed on top of the present one, so the Me page stays beneath it; the side menu
  // uses go() and replaces the stack.
  if (!route.isEmpty()) ctx_.root.router().push(route);
}

// ---- Dialogs ----

PageDialogs::PageDialogs(SignInContext& ctx, QObject* parent) : QObject(parent), ctx_(ctx) {}

// Only opens the question. Nothing is sent until confirmCancelAccount(). A single name holds the
// open dialog, so opening one replaces the other.
void PageDialogs::showCancelAccountNotice() {
  dialog_ = QStringLiteral("cancelAccount");
  emit changed();
}

void PageDialogs::openUpgradeDialog(const std::optional<AppVersionInfo>& record) {
  // With no offer an empty record is stored, so the address of an earlier offer cannot linger. It
  // is set before the signal because listeners may read it at once.
  upgrade_ = record.value_or(AppVersionInfo{});
  dialog_ = QStringLiteral("upgrade");
  emit changed();
}

void PageDialogs::close() {
  // Closing when nothing is open emits no signal, which lets returnToLogin() call this without
  // checking.
  if (dialog_.isEmpty()) return;
  dialog_.clear();
  emit changed();
}

void PageDialogs::outsideTapped() {
  // The cancellation notice stays open on a tap outside; it has to be answered.
  if (dialog_ == QLatin1String("upgrade")) close();
}

// The address comes from the site configuration, so it is checked before it is handed on. The
// opening itself is left to whoever receives the signal.
void PageDialogs::openUpgradeLink() {
  if (isBrowsableUrl(upgrade_.url)) {
    emit openUrlRequested(upgrade_.url);
  } else {
    logError(QStringLiteral("the offered update address is not an http or https address"));
  }
}

void PageDialogs::showLasting(const QString& text, const QString& sign) {
  // Shown for the notice duration before the overlay is taken down, so the
  // only report of the outcome can be read.
  ctx_.overlay.showProgress(text, false, sign);
  QPointer<PageDialogs> self(this);
  QTimer::singleShot(appTimings().noticeDuration, this, [self, text] {
    // Another message may have taken the overlay while the timer ran. Comparing the text leaves
    // that newer message up instead of dismissing it early.
    if (self && self->ctx_.overlay.text() == text) self->ctx_.overlay.dismiss();
  });
}

void PageDialogs::confirmCancelAccount() {
  // Set while a request is under way, so a second tap cannot send another cancellation.
  if (cancelling_) return;
  ctx_.overlay.showProgress(ctx_.text("loading_dots"), true, QStringLiteral("info"));
  const auto& profile = ctx_.root.accountState().profile();
  if (!profile) {
    ctx_.overlay.showError(ctx_.text("network_error"));
    return;
  }
  // Set only after the profile check: the early return above has no reply to reset it, and setting
  // it sooner would block every later try.
  cancelling_ = true;
  QPointer<PageDialogs> self(this);
  SignInContext* c = &ctx_;
  cancelAccount(ctx_.globals, profile->uid, [self, c](ApiResult<EmptyResult> reply) {
    if (!self) return;
    // Reset before the outcome is looked at, so the user can try again after a failure or a
    // refusal.
    self->cancelling_ = false;
    if (!reply) {
      c->overlay.showError(c->text("network_error"));
      return;
    }
    switch (reply->code) {
      case 0:
        // Forgotten before the pages that show it close: no later start may
        // sign in with the deleted account.
        if (!c->prefs.clearToken()) logError(QStringLiteral("the token of the cancelled account was not removed"));
        c->root.accountState().clearUserProfile();
        // The progress overlay stays up through the delay and is dismissed once the login page has
        // been asked for. With self as the timer's context object, the step is dropped if the
        // dialogs are destroyed first.
        QTimer::singleShot(appTimings().leaveCancelledAccount, self, [self, c] {
          self->returnToLogin();
          c->overlay.dismiss();
        });
        return;
      case 1008: return self->showLasting(c->text("cancel_failed_assets"), QStringLiteral("error"));
      default: return self->showLasting(refusalNoticeText(reply->code, reply->msg), QStringLiteral("warning"));
    }
  });
}

// Closes both this object's dialog and the sign-in context's own, so that neither is left open
// over the login page.
void PageDialogs::returnToLogin() {
  close();
  ctx_.dialogs.close();
  // "go" replaces the whole stack: only the login page remains.
  ctx_.root.router().go(QStringLiteral("/login"));
}

// ---- Account forms ----

AccountFormModel::AccountFormModel(QObject* parent) : QObject(parent), ctx_(requireContext(activeSignInContext())) {}
// Takes the context by reference, so ctx_ cannot be null here as it can after the default
// constructor.
AccountFormModel::AccountFormModel(SignInContext& ctx, QObject* parent) : QObject(parent), ctx_(&ctx) {}

// All setters go through here. An unchanged value emits nothing, which keeps a two-way binding
// from echoing its own update back and forth.
void AccountFormModel::assign(QString& field, const QString& value) {
  if (field == value) return;
  field = value;
  emit changed();
}

void AccountFormModel::setEmail(const QString& v) { assign(email_, v); }
void AccountFormModel::setPassword(const QString& v) { assign(password_, v); }
void AccountFormModel::setInviteCode(const QString& v) { assign(inviteCode_, v); }
// The limit counts UTF-16 units, as QString does, so a character outside the basic plane uses up
// two. The submit method checks only for an empty name and relies on this cut for the length.
void AccountFormModel::setNickname(const QString& v) { assign(nickname_, v.left(kMaxNicknameLength)); }

void AccountFormModel::showErrorBox(const QString& text) { ctx_->overlay.showProgress(text, true, QStringLiteral("error")); }

// The held profile must be there; then "loading" and the button off.
bool AccountFormModel::begin() {
  // The submit methods read profile()->uid straight after begin() returns true, so this check is
  // what keeps them from dereferencing an empty optional. A true result also turns the form off
  // until finish() runs, so call begin() last, once all input checks have passed.
  if (!ctx_->root.accountState().profile()) {
    ctx_->overlay.showToast(ctx_->text("inner_error"));
    return false;
  }
  ctx_->overlay.showInfo(QStringLiteral("loading"));
  enabled_ = false;
  emit changed();
  return true;
}

void AccountFormModel::finish() {
  enabled_ = true;
  emit changed();
}

namespace {

// The profile the backend sent after a change becomes the held one, and its
// token the stored one; kept even when the page has gone, since the backend
// has already changed the account.
void keepNewProfile(SignInContext& c, const ApiResult<std::optional<UserProfile>>& reply) {
  // Four things must hold: a reply arrived, its code is 0, it has data, and that data holds a
  // profile. The last two differ because optionalProfile turns null data into an empty optional.
  // Otherwise the held profile and the stored token stay as they were.
  if (!reply || reply->code != 0 || !reply->data || !*reply->data) return;
  const UserProfile& p = **reply->data;
  c.root.accountState().setUserProfile(p);
  if (!c.prefs.saveToken(p.token)) logError(QStringLiteral("the new token was not saved"));
  // Emitted last, so listeners find both the new profile and its token in place.
  emit c.root.accountState().changed();
}

// One field of the held profile after an accepted change.
void editHeldProfile(SignInContext& c, const std::function<void(UserProfile&)>& edit) {
  AccountState& account = c.root.accountState();
  // The profile may have been cleared while the request was under way; an edit must not bring one
  // back.
  if (!account.profile()) return;
  // Works on a copy and hands it back whole, so the change goes through setUserProfile() and
  // listeners hear of it after the edit is complete.
  UserProfile p = *account.profile();
  edit(p);
  account.setUserProfile(p);
  emit account.changed();
}

}  // namespace

void AccountFormModel::submitBindEmail() {
  // enabled_ is false from begin() to finish(), so a second submit during a request does nothing.
  if (!ctx_ || !enabled_) return;
  if (!isValidEmail(email_)) {
    assign(email_, QString());
    return ctx_->overlay.showToast(ctx_->text("email_format_error"));
  }
  if (!isValidPassword(password_)) return ctx_->overlay.showToast(ctx_->text("password_format_error"));
  // The invitation code is optional: blank passes, but anything typed must be valid.
  if (!inviteCode_.isEmpty() && !isValidInviteCode(inviteCode_)) {
    return ctx_->overlay.showToast(ctx_->text("invite_error"));
  }
  if (!begin()) return;
  QPointer<AccountFormModel> self(this);
  SignInContext* c = ctx_;
  bindEmail(c->globals, email_, inviteCode_, password_, c->root.accountState().profile()->uid,
            [self, c](ApiResult<std::optional<UserProfile>> reply) {
              // Must come before the check of self, since the account has changed whether or not
              // the form still exists. Only what follows touches the form.
              keepNewProfile(*c, reply);
              if (!self) return;
              self->finish();
              if (!reply) return;
              switch (reply->code) {
                case 0: return c->overlay.showSuccess(c->text("bind_success"));
                case 1010: return self->showErrorBox(c->text("email_taken"));
                case 1024:
                  // The refused code is cleared so that it is not sent again; on 1010 the email
                  // stays for the user to correct.
                  self->assign(self->inviteCode_, QString());
                  return self->showErrorBox(c->text("invite_error"));
                default: return self->showErrorBox(refusalNoticeText(reply->code, reply->msg));
              }
            });
}

// The shared path for changes whose reply brings no profile; begin() must have returned true
// before. The request gets the uid and the reply handler, edit changes the held profile on code 0,
// and refusal returns true if it has already told the user about a code. With 1010 for an email,
// refusal shows its own text and returns true, so the general notice is skipped.
void AccountFormModel::changeHeldField(ChangeRequest request, std::function<void(UserProfile&)> edit,
                                       std::function<bool(std::int64_t)> refusal) {
  QPointer<AccountFormModel> self(this);
  SignInContext* c = ctx_;
  request(c->root.accountState().profile()->uid,
          [self, c, edit = std::move(edit), refusal = std::move(refusal)](ApiResult<EmptyResult> reply) {
            if (reply && reply->code == 0) editHeldProfile(*c, edit);
            if (!self) return;
            self->finish();
            if (!reply) return;
            if (reply->code == 0) {
              c->overlay.showSuccess(c->text("change_success"));
              // The edit above shows the new value at once; the reload then asks for the backend's
              // own record. Its result is ignored because success has already been reported.
              c->root.accountState().reloadUserProfile(c->globals, [](std::expected<bool, BException>) {});
            } else if (!refusal(reply->code)) {
              self->showErrorBox(refusalNoticeText(reply->code, reply->msg));
            }
          });
}

void AccountFormModel::submitChangeEmail() {
  if (!ctx_ || !enabled_) return;
  if (!isValidEmail(email_)) {
    assign(email_, QString());
    return ctx_->overlay.showToast(ctx_->text("email_format_error"));
  }
  if (!begin()) return;
  // The field can be edited while the request runs. The copy makes sure the held profile gets the
  // address that was sent, not what the field holds by then.
  const QString email = email_;
  SignInContext* c = ctx_;
  QPointer<AccountFormModel> self(this);
  changeHeldField(
      [c, email](std::int64_t uid, ApiCallback<EmptyResult> done) { changeEmail(c->globals, email, uid, std::move(done)); },
      [email](UserProfile& p) {
        if (!email.isEmpty()) p.email = email;
      },
      [self, c](std::int64_t code) {
        if (code != 1010) return false;
        if (self) self->showErrorBox(c->text("email_taken"));
        return true;
      });
}

void AccountFormModel::submitChangeNickname() {
  if (!ctx_ || !enabled_) return;
  if (nickname_.isEmpty()) return ctx_->overlay.showToast(ctx_->text("input_null"));
  if (!begin()) return;
  const QString nickname = nickname_;
  SignInContext* c = ctx_;
  changeHeldField(
      [c, nickname](std::int64_t uid, ApiCallback<EmptyResult> done) {
        changeNickname(c->globals, nickname, uid, std::move(done));
      },
      [nickname](UserProfile& p) { p.nick_name = nickname; }, [](std::int64_t) { return false; });
}

void AccountFormModel::submitChangePassword() {
  if (!ctx_ || !enabled_) return;
  if (!isValidPassword(password_)) return ctx_->overlay.showToast(ctx_->text("password_format_error"));
  if (!begin()) return;
  QPointer<AccountFormModel> self(this);
  SignInContext* c = ctx_;
  // Does not use changeHeldField, because this reply may carry a full profile. On code 0 without
  // one, keepNewProfile changes nothing and success is still shown.
  changePassword(c->globals, password_, c->root.accountState().profile()->uid,
                 [self, c](ApiResult<std::optional<UserProfile>> reply) {
                   keepNewProfile(*c, reply);
                   if (!self) return;
                   self->finish();
                   if (!reply) return;
                   if (reply->code == 0) {
                     c->overlay.showSuccess(c->text("change_success"));
                   } else {
                     self->showErrorBox(refusalNoticeText(reply->code, reply->msg));
                   }
                 });
}

}  // namespace zelmio::app
