/*
 * Owns the objects behind the main window and brings them up in a fixed order. The constructor
 * wires the long-lived holders and publishes the sign-in and line-dialog contexts. start() loads
 * the configuration, builds the root and its router, and hands over to showWindow(), which creates
 * the page views, registers them with QML, loads the scene and starts the router. The caller's
 * callback travels along this chain and runs at its end.
 */
#include "app/shell/application.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QDesktopServices>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <qqml.h>

#include "app/core/pages/account_records.h"
#include "app/core/pages/checkout.h"
#include "app/core/pages/connect_page.h"
#include "app/core/pages/line_pages.h"
#include "app/core/pages/market_page.h"
#include "app/core/pages/rule_editor.h"
#include "app/core/pages/settings_page.h"
#include "app/core/pages/sign_in_pages.h"
#include "app/core/pages/special_line_page.h"
#include "app/core/pages/work_orders.h"
#include "app/core/util/app_log.h"
#include "app/shell/window.h"

namespace zelmio::app {

namespace {
// Applied for both the site configuration loader and the sign-in context, so the two work with the
// same folder.
QString orDefaultRoot(const QString& path) { return path.isEmpty() ? defaultRootDataPath() : path; }
}  // namespace

// Members are built in the order the header declares them, whatever the order of this list. The
// header therefore has to keep hosts_ ahead of siteConfig_, and root_, overlay_, dialogs_ and
// language_ ahead of signIn_, which is handed all of them.
Application::Application(NativeBridge& bridge, Preferences& prefs, AppGlobals& globals, SystemInfo system,
                         DefaultServers servers, AppLocalizations language, QString rootDataPath, QObject* parent)
    : QObject(parent),
      ctx_{bridge, prefs, std::move(system), std::move(servers)},
      globals_(globals),
      language_(language),
      hosts_(globals, prefs),
      siteConfig_(hosts_, orDefaultRoot(rootDataPath)),
      signIn_{bridge, prefs, globals, root_, hosts_, siteConfig_, overlay_, dialogs_, language_,
              orDefaultRoot(rootDataPath)},
      lineDialogs_([this](const QString& location) { root_.router().push(location); }, prefs) {
  setActiveSignInContext(&signIn_);
  setActiveLineDialogs(&lineDialogs_);
  connect(&dialogs_, &DialogHost::quitRequested, this, [] { QCoreApplication::quit(); });
  // An address that does not pass isBrowsableUrl is dropped silently and never reaches the
  // system's handler.
  connect(&dialogs_, &DialogHost::openUrlRequested, this, [](const QString& url) {
    if (isBrowsableUrl(url)) QDesktopServices::openUrl(QUrl(url));
  });
}

Application::~Application() {
  // The QML scene refers to the root and the language; it goes first.
  engine_.reset();
  // The pointers are cleared only while they still name this instance, so another Application that
  // has since published its own contexts keeps them.
  if (activeSignInContext() == &signIn_) setActiveSignInContext(nullptr);
  if (activeLineDialogs() == &lineDialogs_) setActiveLineDialogs(nullptr);
}

void Application::start(std::function<void(QQuickWindow*)> shown) {
  // Only the presence of a token is passed on to the load, not its value.
  const bool tokenStored = ctx_.prefs.readToken().has_value();
  // The lambda is mutable so that the callback can be moved onward, which makes it good for a
  // single call. Its bool argument is ignored: the window is built whatever it says. It captures
  // this, so the Application must still exist when the load calls back.
  loadStartupConfig(globals_, tokenStored, ctx_, [this, shown = std::move(shown)](bool) mutable {
    // The root and its routes have to be in place before showWindow(), which exposes the router to
    // QML and starts it.
    root_.initAppRoot(&ctx_.bridge);
    root_.buildRouterApp();
    showWindow(std::move(shown));
  });
}

void Application::showWindow(std::function<void(QQuickWindow*)> shown) {
  // These views are made before the engine because they are registered as QML singletons below.
  // AccountView takes a reference to the page dialogs, so those come first.
  pageDialogs_ = std::make_unique<PageDialogs>(signIn_);
  accountView_ = std::make_unique<AccountView>(signIn_, *pageDialogs_);
  infoPages_ = std::make_unique<InfoPagesView>(signIn_);
  setClipboardWriter([](const QString& text) { QGuiApplication::clipboard()->setText(text); });
  // No in-app web view here: every address goes to the default handler.
  setUrlOpener([](const UrlOpenRequest& r) { return QDesktopServices::openUrl(r.url); });
  connect(pageDialogs_.get(), &PageDialogs::openUrlRequested, this, [](const QString& url) {
    if (isBrowsableUrl(url)) QDesktopServices::openUrl(QUrl(url));
  });
  engine_ = std::make_unique<QQmlApplicationEngine>();
  // Registration has to precede load(), since the scene resolves its imports and types then. The
  // singleton instances remain owned by this class and must outlive the engine, while types given
  // to qmlRegisterType are instantiated by QML, one object for each use.
  qmlRegisterSingletonInstance<QObject>("Zelmio", 1, 0, "Root", &root_);
  qmlRegisterSingletonInstance<QObject>("Zelmio", 1, 0, "Router", &root_.router());
  qmlRegisterSingletonInstance<QObject>("Zelmio", 1, 0, "Lang", &language_);
  qmlRegisterSingletonInstance<QObject>("Zelmio", 1, 0, "Feedback", &overlay_);
  qmlRegisterSingletonInstance<QObject>("Zelmio", 1, 0, "Dialogs", &dialogs_);
  qmlRegisterType<WelcomePageModel>("Zelmio", 1, 0, "WelcomePageModel");
  qmlRegisterType<LoginPageModel>("Zelmio", 1, 0, "LoginPageModel");
  qmlRegisterType<RegisterPageModel>("Zelmio", 1, 0, "RegisterPageModel");
  qmlRegisterSingletonInstance<QObject>("Zelmio", 1, 0, "AccountView", accountView_.get());
  qmlRegisterSingletonInstance<QObject>("Zelmio", 1, 0, "PageDialogs", pageDialogs_.get());
  qmlRegisterSingletonInstance<QObject>("Zelmio", 1, 0, "InfoPages", infoPages_.get());
  qmlRegisterType<RuleEditorModel>("Zelmio", 1, 0, "RuleEditorModel");
  qmlRegisterType<SettingsPageModel>("Zelmio", 1, 0, "SettingsPageModel");
  qmlRegisterType<NetworkDialogsModel>("Zelmio", 1, 0, "NetworkDialogsModel");
  qmlRegisterType<AccountFormModel>("Zelmio", 1, 0, "AccountFormModel");
  qmlRegisterSingletonInstance<QObject>("Zelmio", 1, 0, "LineDialogs", &lineDialogs_);
  qmlRegisterType<LinesPageModel>("Zelmio", 1, 0, "LinesPageModel");
  qmlRegisterType<DesktopHomeModel>("Zelmio", 1, 0, "DesktopHomeModel");
  qmlRegisterType<PhoneHomeModel>("Zelmio", 1, 0, "PhoneHomeModel");
  qmlRegisterType<ConnectPageModel>("Zelmio", 1, 0, "ConnectPageModel");
  qmlRegisterType<CouponPageModel>("Zelmio", 1, 0, "CouponPageModel");
  qmlRegisterType<PurchaseRecordModel>("Zelmio", 1, 0, "PurchaseRecordModel");
  qmlRegisterType<AgentPageModel>("Zelmio", 1, 0, "AgentPageModel");
  qmlRegisterType<MarketPageModel>("Zelmio", 1, 0, "MarketPageModel");
  qmlRegisterType<SpecialLinePageModel>("Zelmio", 1, 0, "SpecialLinePageModel");
  qmlRegisterType<WorkOrderListModel>("Zelmio", 1, 0, "WorkOrderListModel");
  qmlRegisterType<WorkOrderCreateModel>("Zelmio", 1, 0, "WorkOrderCreateModel");
  qmlRegisterType<WorkOrderDetailModel>("Zelmio", 1, 0, "WorkOrderDetailModel");
  engine_->load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
  const auto roots = engine_->rootObjects();
  // A failed load shows up here as an empty root list, and a root that is not a QQuickWindow also
  // ends as null. The engine owns the root object, so window_ is a borrowed pointer that is valid
  // only as long as engine_ lives.
  window_ = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
  if (!window_) {
    logError(QStringLiteral("the main window could not be built"));
    shown(nullptr);
    return;
  }
  setupWindow(*window_);
  // The router starts after the scene exists and before the callback, so whoever receives the
  // window finds the first location already open.
  root_.router().start();
  shown(window_);
}

}  // namespace zelmio::app
