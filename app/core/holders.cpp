/*
 * Starts the engine settings from the installed defaults and rebuilds the grouped node list from
 * each result.
 */
#include "app/core/holders.h"

namespace zelmio::app {

EngineSettings::EngineSettings(QObject* parent)
    : QObject(parent), siteConfig_(defaultSiteConfig(appSettings())), platformDns_(defaultDnsPair(appSettings())) {}

void NodeListState::applyNodeList(const NodeListResult& result) {
  shareNodes_.clear();
  specialLines_.clear();
  quickNode_ = result.quickNode;
  specialLines_ = result.specialLines;
  for (const ShareNode& n : result.shareNodes) {
    // Groups stand in order of first appearance: types a, b, a give a with two nodes, then b with
    // one.
    auto it = std::find_if(shareNodes_.begin(), shareNodes_.end(),
                           [&](const auto& entry) { return entry.first == n.nodetype; });
    if (it == shareNodes_.end()) {
      shareNodes_.append({n.nodetype, {n}});
    } else {
      it->second.append(n);
    }
  }
  emit changed();
}

}  // namespace zelmio::app
