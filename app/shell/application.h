#pragma once
// The start sequence: the stored token, the start-up configuration, the root
// with its holders and router, the window, and the first location.

#include <functional>
#include <memory>

#include <QObject>

#include "app/bridge/native_bridge.h"
#include "app/core/backend/host_failover.h"
#include "app/core/backend/site_config.h"
#include "app/core/local/app_globals.h"
#include "app/core/local/preferences.h"
#include "app/core/local/startup.h"
#include "app/core/pages/account_pages.h"
#include "app/core/pages/info_pages.h"
#include "app/core/pages/line_gates.h"
#include "app/core/pages/sign_in.h"
#include "app/core/ui/app_root.h"
#include "app/core/ui/localization.h"
#include "app/core/ui/overlay.h"

class QQmlApplicationEngine;
class QQuickWindow;

namespace zelmio::app {

class Application : public QObject {
  Q_OBJECT

 public:
  // `rootDataPath`: the documents folder handed to the service; empty for the user's own.
  Application(NativeBridge& bridge, Preferences& prefs, AppGlobals& globals, SystemInfo system,
              DefaultServers servers, AppLocalizations language, QString rootDataPath = {},
              QObject* parent = nullptr);
  ~Application() override;

  // Runs the sequence; `shown` receives the window once "/splash" is open, or
  // null when the window could not be built.
  void start(std::function<void(QQuickWindow*)> shown);

  AppRoot& root() { return root_; }
  Language& language() { return language_; }
  Overlay& overlay() { return overlay_; }
  DialogHost& dialogs() { return dialogs_; }
  SignInContext& signIn() { return signIn_; }
  LineDialogs& lineDialogs() { return lineDialogs_; }
  QQuickWindow* window() const { return window_; }
  // Made with the window.
  PageDialogs& pageDialogs() { return *pageDialogs_; }
  AccountView& accountView() { return *accountView_; }
  InfoPagesView& infoPages() { return *infoPages_; }
  QQmlApplicationEngine* engine() const { return engine_.get(); }

 private:
  void showWindow(std::function<void(QQuickWindow*)> shown);

  StartupContext ctx_;
  AppGlobals& globals_;
  AppRoot root_;
  Language language_;
  HostFailover hosts_;
  SiteConfigLoader siteConfig_;
  Overlay overlay_;
  DialogHost dialogs_;
  SignInContext signIn_;
  std::unique_ptr<PageDialogs> pageDialogs_;
  std::unique_ptr<AccountView> accountView_;
  std::unique_ptr<InfoPagesView> infoPages_;
  LineDialogs lineDialogs_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
};

}  // namespace zelmio::app
