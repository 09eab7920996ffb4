/*
 * Owns the shared holders and wires them together. initAppRoot must come first, since the
 * controller and the router both need what it creates.
 */
#include "app/core/ui/app_root.h"

namespace zelmio::app {

AppRoot::AppRoot(QObject* parent) : QObject(parent) {}
AppRoot::~AppRoot() {
  // The router refers to the controller, the controller to the holders.
  router_.reset();
  controller_.reset();
}

void AppRoot::initAppRoot(NativeBridge* bridge) {
  if (bridge) bridge_ = bridge;
  account_ = std::make_unique<AccountState>();
  nodes_ = std::make_unique<NodeListState>();
}

ConnectionController& AppRoot::connectionController() {
  if (!controller_) {
    // The callbacks keep raw pointers, so both holders must outlive the controller and must not be
    // replaced once it exists.
    NodeListState* nodes = nodes_.get();
    AccountState* account = account_.get();
    controller_ = std::make_unique<ConnectionController>(
        *bridge_, [nodes](const QString& tag, int delay) { nodes->setDelay(tag, delay); },
        [account](std::int64_t flow, std::int64_t pflow) {
          account->updateRemainingTraffic(flow, pflow);
          // The controller gets back the account's total, not the sum of the counters it passed
          // in.
          return account->remainingTraffic();
        });
  }
  return *controller_;
}

EngineSettings& AppRoot::engineSettings() {
  if (!engine_) engine_ = std::make_unique<EngineSettings>();
  return *engine_;
}

void AppRoot::buildRouterApp() { router_ = std::make_unique<Router>(connectionController(), *nodes_); }

}  // namespace zelmio::app
