#pragma once
// The root: the four shared holders every page may read, and the router.
// Account and node-list state exist from the start; the connection controller
// and the engine settings are made on first look-up and kept for the run.

#include <memory>

#include <QObject>

#include "app/bridge/detached_bridge.h"
#include "app/core/state/holders.h"
#include "app/core/ui/router.h"

namespace zelmio::app {

class AppRoot : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* accountState READ accountStateObject CONSTANT)
  Q_PROPERTY(QObject* nodeListState READ nodeListStateObject CONSTANT)
  Q_PROPERTY(QObject* connectionController READ connectionControllerObject CONSTANT)
  Q_PROPERTY(QObject* engineSettings READ engineSettingsObject CONSTANT)
  Q_PROPERTY(QObject* router READ routerObject CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)

 public:
  explicit AppRoot(QObject* parent = nullptr);
  ~AppRoot() override;

  // Creates the two holders that exist from the start. The controller listens
  // to `bridge` (a bridge that never answers when none is given).
  void initAppRoot(NativeBridge* bridge = nullptr);
  // Looks the controller up and builds the router with it.
  void buildRouterApp();

  AccountState& accountState() { return *account_; }
  NodeListState& nodeListState() { return *nodes_; }
  ConnectionController& connectionController();
  EngineSettings& engineSettings();
  Router& router() { return *router_; }
  bool hasEngineSettings() const { return engine_ != nullptr; }

  QString title() const { return QStringLiteral("ZelMio"); }

 private:
  QObject* accountStateObject() { return account_.get(); }
  QObject* nodeListStateObject() { return nodes_.get(); }
  QObject* connectionControllerObject() { return &connectionController(); }
  QObject* engineSettingsObject() { return &engineSettings(); }
  QObject* routerObject() { return router_.get(); }

  DetachedBridge detached_;
  NativeBridge* bridge_ = &detached_;
  std::unique_ptr<AccountState> account_;
  std::unique_ptr<NodeListState> nodes_;
  std::unique_ptr<ConnectionController> controller_;
  std::unique_ptr<EngineSettings> engine_;
  std::unique_ptr<Router> router_;
};

}  // namespace zelmio::app
