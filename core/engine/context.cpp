/*
 * Builds an AppContext by moving the options, the rule folder and the configuration's parts into
 * it, and gives each context a control panel and traffic counters of its own.
 */
#include "core/engine/context.h"

namespace zelmio::core::engine {

std::expected<AppContext, EngineError> load_acl(relay::ConnectOpts opts, std::string rule_folder, Config config) {
  AppContext ctx;
  ctx.connect_opts = std::move(opts);
  ctx.local_dns = std::move(config.dns.local_dns);
  ctx.control = std::make_shared<SharedControlPanel>(config.ctl);
  ctx.counters = std::make_shared<outbound::TrafficCounters>();
  ctx.rule_folder = std::move(rule_folder);
  ctx.acl = std::move(config.acl);
  return ctx;
}

}  // namespace zelmio::core::engine
