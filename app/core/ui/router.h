#pragma once
// Navigation by route path: the route table, the page each location builds
// from its query values, the "/home" redirect, and the page stack that "go"
// replaces and "push" grows.

#include <functional>
#include <optional>
#include <variant>

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "app/core/state/holders.h"
#include "app/core/util/records.h"

namespace zelmio::app {

enum class PageKind {
  WelcomePage,
  LoginPage,
  RegisterPage,
  DesktopHomePage,
  PhoneHomePage,
  LinesPage,
  ConnectPage,
  SettingsPage,
  MySpecialLinePage,
  WorkOrderListPage,
  WorkOrderCreatePage,
  WorkOrderDetailPage,
  MarketPage,
  ProfitRecordPage,
  CouponPage,
  InviteFriendPage,
  AgentPage,
  BindAccountPage,
  ChangeEmailPage,
  ChangeNicknamePage,
  ChangePasswordPage,
  CommonIssuePage,
  AboutUsPage,
  DocumentPage,
  NotFoundPage,
  RouterErrorPage,  // the router's own page for a location it cannot show
};

QString pageName(PageKind kind);

// "/zelmio": the line to open, if any, and whether to start it at once.
struct ConnectArgs {
  std::optional<ShareNode> share;
  std::optional<SpecialLine> special;
  bool autoStart = false;
};
struct CommonIssueArgs {
  std::optional<QString> topic;
  std::optional<QString> tag;
};
struct DocumentArgs {
  QString asset;
};
struct RouterErrorArgs {
  QString error;
};
using PageArgs = std::variant<std::monostate, ConnectArgs, WorkOrder, CommonIssueArgs, DocumentArgs, RouterErrorArgs>;

struct PageEntry {
  PageKind kind = PageKind::RouterErrorPage;
  QString location;  // as finally shown, after redirects
  PageArgs args;

  // The entry as the QML layer sees it: "page", "location" and the texts of its arguments.
  QVariantMap toVariant() const;
};

inline constexpr const char* kInitialLocation = "/splash";
inline constexpr int kMaxRedirects = 5;

// The page a location builds, without redirects.
PageEntry matchRoute(const QString& location);

// Where "/home" leads: the connect page of the line in use while connected,
// the desktop home page otherwise; none for any other path.
std::optional<QString> redirectHome(const QString& location, ZelmioStatus status,
                                    const std::optional<OutboundRecord>& currentLine,
                                    const NodeListState& nodes);

class Router : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString location READ location NOTIFY navigated)

 public:
  Router(const ConnectionController& controller, const NodeListState& nodes, QObject* parent = nullptr);

  // The page a location leads to after the router-wide redirect (at most
  // kMaxRedirects in a row; a loop or a longer chain is a router error).
  PageEntry resolve(const QString& location) const;

  // Opens the initial location.
  void start();
  Q_INVOKABLE void go(const QString& location);
  Q_INVOKABLE void push(const QString& location);
  // A page pushed for a result: `onResult` gets the text the page closes
  // with ("" when it closes without one); it is dropped, uncalled, when "go"
  // replaces the stack.
  void pushForResult(const QString& location, std::function<void(const QString&)> onResult);
  Q_INVOKABLE void pop();
  Q_INVOKABLE void popWithResult(const QString& result);

  const QList<PageEntry>& stack() const { return stack_; }
  QString location() const { return stack_.isEmpty() ? QString() : stack_.last().location; }

 signals:
  void replaced(const QVariantMap& page);  // the stack now holds this page only
  void pushed(const QVariantMap& page);
  void popped();
  void navigated();

 private:
  const ConnectionController& controller_;
  const NodeListState& nodes_;
  QList<PageEntry> stack_;
  // Beside each entry of the stack: who waits for its result, if anyone.
  QList<std::function<void(const QString&)>> results_;
};

}  // namespace zelmio::app
