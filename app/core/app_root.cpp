/*
 * Owns the run's shared state: initAppRoot makes the account and node states, the controller and
 * engine settings are made at first use, and buildRouterApp dereferences the node state, so it
 * must follow initAppRoot.
 */
#include "app/core/app_root.h"

namespace zelmio::app {

AppRoot::AppRoot(QObject* parent) : QObject(parent) {}
AppRoot::~AppRoot() = default;

void AppRoot::initAppRoot() {
  account_ = std::make_unique<AccountState>();
  nodes_ = std::make_unique<NodeListState>();
}

ConnectionController& AppRoot::connectionController() {
  if (!controller_) controller_ = std::make_unique<ConnectionController>();
  return *controller_;
}

EngineSettings& AppRoot::engineSettings() {
  if (!engine_) engine_ = std::make_unique<EngineSettings>();
  return *engine_;
}

void AppRoot::buildRouterApp() { router_ = std::make_unique<Router>(connectionController(), *nodes_); }

}  // namespace zelmio::app
