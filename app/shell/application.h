#pragma once
// The start sequence: the stored token, the start-up configuration, the root
// with its holders and router, the window, and the first location.

#include <functional>
#include <memory>

#include <QObject>

#include "app/bridge/native_bridge.h"
#include "app/core/app_globals.h"
#include "app/core/app_root.h"
#include "app/core/localization.h"
#include "app/core/preferences.h"
#include "app/core/startup.h"

class QQmlApplicationEngine;
class QQuickWindow;

namespace zelmio::app {

class Application : public QObject {
  Q_OBJECT

 public:
  Application(NativeBridge& bridge, Preferences& prefs, AppGlobals& globals, SystemInfo system,
              DefaultServers servers, AppLocalizations language, QObject* parent = nullptr);
  ~Application() override;

  // Runs the sequence; `shown` receives the window once "/splash" is open, or
  // null when the window could not be built.
  void start(std::function<void(QQuickWindow*)> shown);

  AppRoot& root() { return root_; }
  Language& language() { return language_; }
  QQuickWindow* window() const { return window_; }
  QQmlApplicationEngine* engine() const { return engine_.get(); }

 private:
  void showWindow(std::function<void(QQuickWindow*)> shown);

  StartupContext ctx_;
  AppGlobals& globals_;
  AppRoot root_;
  Language language_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
};

}  // namespace zelmio::app
