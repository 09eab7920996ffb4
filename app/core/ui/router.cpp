/*
 * Turns route locations into page entries and keeps the stack of open pages. A location goes
 * through Router::resolve(), where redirectHome() may swap "/home" for another location, and then
 * through matchRoute(), which finds the page and decodes its arguments; failures become error
 * pages, so navigation still gets an entry. go() and pushForResult() store the entry and signal
 * its map form. stack_ and results_ are parallel lists and must grow, shrink and be replaced
 * together.
 */
#include "app/core/ui/router.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "app/core/ui/route_param.h"
#include "app/core/util/app_log.h"

namespace zelmio::app {
namespace {

struct Route {
  const char* path;
  PageKind kind;
};

// Routes without query values of their own.
constexpr Route kPlainRoutes[] = {
    {"/splash", PageKind::WelcomePage},
    {"/login", PageKind::LoginPage},
    {"/regist", PageKind::RegisterPage},
    {"/desktop_home", PageKind::DesktopHomePage},
    {"/phone_home", PageKind::PhoneHomePage},
    {"/lines_page", PageKind::LinesPage},
    {"/settings", PageKind::SettingsPage},
    {"/my_special_line", PageKind::MySpecialLinePage},
    {"/work_order_list", PageKind::WorkOrderListPage},
    {"/work_order_create", PageKind::WorkOrderCreatePage},
    {"/market", PageKind::MarketPage},
    {"/profit_record_page", PageKind::ProfitRecordPage},
    {"/coupon_page", PageKind::CouponPage},
    {"/invite_friend_page", PageKind::InviteFriendPage},
    {"/agent", PageKind::AgentPage},
    {"/user_bind_account", PageKind::BindAccountPage},
    {"/user_change_email", PageKind::ChangeEmailPage},
    {"/user_change_name", PageKind::ChangeNicknamePage},
    {"/user_change_pw", PageKind::ChangePasswordPage},
    {"/about_us_page", PageKind::AboutUsPage},
};

// The JSON object inside a `param` value; none when any step fails.
std::optional<QJsonObject> paramObject(const std::optional<QString>& param) {
  if (!param) return std::nullopt;
  auto text = decodeBase64Text(*param);
  if (!text) return std::nullopt;
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &err);
  // An array such as [1] is valid JSON but has no fields to read, so it is refused like a syntax
  // error.
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

PageEntry page(PageKind kind, const QString& location, PageArgs args = {}) {
  return PageEntry{kind, location, std::move(args)};
}

// A page whose query does not hold what it needs shows the not-found page.
PageEntry notFound(const QString& location, const QString& why) {
  // Logs the path without the query, which may carry a whole encoded record.
  logError(QStringLiteral("route ") + location.section(u'?', 0, 0) + QStringLiteral(": ") + why);
  return page(PageKind::NotFoundPage, location);
}

PageEntry connectPage(const Location& loc, const QString& location) {
  const auto type = loc.value(QStringLiteral("type"));
  // An exact match: a missing value, "1" or "TRUE" leaves the line unstarted.
  const bool autoStart = loc.value(QStringLiteral("auto")) == QStringLiteral("true");
  if (type == QStringLiteral("empty")) return page(PageKind::ConnectPage, location, ConnectArgs{});
  if (type == QStringLiteral("share") || type == QStringLiteral("special")) {
    auto obj = paramObject(loc.value(QStringLiteral("param")));
    if (!obj) return notFound(location, QStringLiteral("param is missing or does not decode"));
    ConnectArgs args;
    args.autoStart = autoStart;
    if (type == QStringLiteral("share")) {
      auto node = shareNodeFromJson(*obj);
      if (!node) return notFound(location, node.error().text);
      args.share = *node;
    } else {
      auto line = specialLineFromJson(*obj);
      if (!line) return notFound(location, line.error().text);
      args.special = *line;
    }
    return page(PageKind::ConnectPage, location, std::move(args));
  }
  return notFound(location, QStringLiteral("unknown line type"));
}

// Builds the location that connectPage() reads back. "auto" is "false" because the line is already
// the connected one when redirectHome() calls this.
QString paramLocation(const QString& type, const OrderedJson& record) {
  return buildLocation(QStringLiteral("/zelmio"), {{QStringLiteral("type"), type},
                                                   {QStringLiteral("auto"), QStringLiteral("false")},
                                                   {QStringLiteral("param"), encodeBase64Text(record.text())}});
}

}  // namespace

QString pageName(PageKind kind) {
  // Indexed by the enum value, so the order must follow PageKind. The assertion below compares the
  // number of names, here 26, but would not notice two names swapped.
  static const char* const kNames[] = {
      "WelcomePage",        "LoginPage",          "RegisterPage",        "DesktopHomePage",
      "PhoneHomePage",      "LinesPage",          "ConnectPage",         "SettingsPage",
      "MySpecialLinePage",  "WorkOrderListPage",  "WorkOrderCreatePage", "WorkOrderDetailPage",
      "MarketPage",         "ProfitRecordPage",   "CouponPage",          "InviteFriendPage",
      "AgentPage",          "BindAccountPage",    "ChangeEmailPage",     "ChangeNicknamePage",
      "ChangePasswordPage", "CommonIssuePage",    "AboutUsPage",         "DocumentPage",
      "NotFoundPage",       "RouterErrorPage",
  };
  static_assert(std::size(kNames) == static_cast<std::size_t>(PageKind::RouterErrorPage) + 1);
  return QString::fromLatin1(kNames[static_cast<int>(kind)]);
}

QVariantMap PageEntry::toVariant() const {
  QVariantMap m{{QStringLiteral("page"), pageName(kind)}, {QStringLiteral("location"), location}};
  // At most one of these tests succeeds, since args holds one alternative. Connect and work order
  // arguments add no keys here.
  if (const auto* e = std::get_if<RouterErrorArgs>(&args)) m.insert(QStringLiteral("error"), e->error);
  if (const auto* d = std::get_if<DocumentArgs>(&args)) m.insert(QStringLiteral("asset"), d->asset);
  if (const auto* c = std::get_if<CommonIssueArgs>(&args)) {
    m.insert(QStringLiteral("topic"), c->topic.value_or(QString()));
    m.insert(QStringLiteral("tag"), c->tag.value_or(QString()));
  }
  return m;
}

// Parses first, so a broken query sends even a known path to the router's error page. Paths then
// match whole and with case: "/LOGIN" or "/login/" finds no route.
PageEntry matchRoute(const QString& location) {
  auto loc = parseLocation(location);
  if (!loc) return page(PageKind::RouterErrorPage, location, RouterErrorArgs{loc.error()});
  for (const Route& r : kPlainRoutes) {
    if (loc->path == QLatin1String(r.path)) return page(r.kind, location);
  }
  if (loc->path == QLatin1String("/zelmio")) return connectPage(*loc, location);
  if (loc->path == QLatin1String("/work_order_desc")) {
    auto obj = paramObject(loc->value(QStringLiteral("param")));
    if (!obj) return notFound(location, QStringLiteral("param is missing or does not decode"));
    auto order = workOrderFromJson(*obj);
    if (!order) return notFound(location, order.error().text);
    return page(PageKind::WorkOrderDetailPage, location, *order);
  }
  if (loc->path == QLatin1String("/common_issue_page")) {
    return page(PageKind::CommonIssuePage, location,
                CommonIssueArgs{loc->value(QStringLiteral("topic")), loc->value(QStringLiteral("tag"))});
  }
  if (loc->path == QLatin1String("/agreement")) {
    return page(PageKind::DocumentPage, location, DocumentArgs{QStringLiteral("assets/doc/agreement.md")});
  }
  if (loc->path == QLatin1String("/privacy")) {
    return page(PageKind::DocumentPage, location, DocumentArgs{QStringLiteral("assets/doc/privacy.md")});
  }
  return page(PageKind::RouterErrorPage, location,
              RouterErrorArgs{QStringLiteral("no routes for location: ") + location});
}

std::optional<QString> redirectHome(const QString& location, ZelmioStatus status,
                                    const std::optional<OutboundRecord>& currentLine,
                                    const NodeListState& nodes) {
  auto loc = parseLocation(location);
  // An unreadable location is no redirect either; matchRoute() parses it again and reports the
  // error.
  if (!loc || loc->path != QLatin1String("/home")) return std::nullopt;
  const QString home = QStringLiteral("/desktop_home");
  if (status != ZelmioStatus::Connected || !currentLine) return home;
  const QString& tag = currentLine->tag;
  if (tag.startsWith(QLatin1String("s_")) && !nodes.shareNodes().isEmpty()) {
    for (const auto& [type, list] : nodes.shareNodes()) {
      for (const ShareNode& n : list) {
        // Whole tags are compared, so "s_1" does not find node 12.
        if (shareNodeTag(n) == tag) return paramLocation(QStringLiteral("share"), shareNodeToJson(n));
      }
    }
  } else if (tag.startsWith(QLatin1String("p_")) && !nodes.specialLines().isEmpty()) {
    for (const SpecialLine& l : nodes.specialLines()) {
      if (specialLineTag(l) == tag) return paramLocation(QStringLiteral("special"), specialLineToJson(l));
    }
  }
  return home;
}

// Keeps references, so the controller and the node list must outlive the router; their state is
// read anew at each resolve().
Router::Router(const ConnectionController& controller, const NodeListState& nodes, QObject* parent)
    : QObject(parent), controller_(controller), nodes_(nodes) {}

// Follows redirects until redirectHome() has none, then builds the page from the last location.
// "/home" while idle gives "/desktop_home", which has no further redirect, so the entry carries
// "/desktop_home".
PageEntry Router::resolve(const QString& location) const {
  QString current = location;
  QStringList seen{current};
  for (int redirects = 0;; ++redirects) {
    auto next = redirectHome(current, controller_.status(), controller_.currentLine(), nodes_);
    if (!next) return matchRoute(current);
    // Tested when a further redirect is wanted: five are followed, a sixth ends here. The entry
    // keeps the location first asked for.
    if (redirects == kMaxRedirects) {
      return page(PageKind::RouterErrorPage, location, RouterErrorArgs{QStringLiteral("too many redirects")});
    }
    if (seen.contains(*next)) {
      return page(PageKind::RouterErrorPage, location, RouterErrorArgs{QStringLiteral("redirect loop detected")});
    }
    seen.append(*next);
    current = *next;
  }
}

void Router::start() { go(QString::fromLatin1(kInitialLocation)); }

void Router::go(const QString& location) {
  PageEntry entry = resolve(location);
  stack_ = {entry};
  // One empty callback matches the one entry. Callbacks of the replaced pages are destroyed here
  // without a call.
  results_ = {nullptr};
  // The signals follow the list changes, so a listener that reads location() sees the new page.
  emit replaced(entry.toVariant());
  emit navigated();
}

void Router::push(const QString& location) { pushForResult(location, nullptr); }

void Router::pushForResult(const QString& location, std::function<void(const QString&)> onResult) {
  PageEntry entry = resolve(location);
  stack_.append(entry);
  results_.append(std::move(onResult));
  emit pushed(entry.toVariant());
  emit navigated();
}

void Router::pop() { popWithResult(QString()); }

void Router::popWithResult(const QString& result) {
  // The bottom page cannot be popped, so location() keeps a page to name once start() or go() has
  // run. On an empty stack this does nothing either.
  if (stack_.size() < 2) return;
  stack_.removeLast();
  // Taken out before the signals and the call, so a callback that navigates itself finds both
  // lists already in step.
  auto onResult = results_.takeLast();
  emit popped();
  emit navigated();
  // The page below is on top again before it hears the result.
  if (onResult) onResult(result);
}

}  // namespace zelmio::app
