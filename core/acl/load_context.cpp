#include "core/acl/load.h"

#include "core/dns/bare_resolve.h"
#include "core/context/state.h"

namespace zelmio::core::acl {

namespace {

// The engine runtime lives as long as the process, so its pool may be
// handed out past the lock.
base::BlockingPool* engine_blocking_pool() {
  auto slot = engine::engine_runtime_slot();
  if (!slot) return nullptr;
  auto guard = slot->read();
  if (!guard || !**guard) return nullptr;
  return &(**guard)->blocking_pool();
}

}  // namespace

std::expected<engine::AppContext, engine::EngineError> load_acl(relay::ConnectOpts opts, std::string rule_folder,
                                                                engine::Config config) {
  auto rules = load_acl_rules(rule_folder, config.acl);
  if (!rules) return std::unexpected(engine::EngineError::acl_load(std::move(rules.error())));
  engine::AppContext ctx;
  ctx.connect_opts = std::move(opts);
  ctx.local_dns = std::move(config.dns.local_dns);
  ctx.control = std::make_shared<engine::SharedControlPanel>(config.ctl);
  ctx.counters = std::make_shared<outbound::TrafficCounters>();
  ctx.acl_rules = std::move(*rules);
  ctx.bare_resolver = dns::make_system_resolver(engine_blocking_pool);
  ctx.rule_folder = std::move(rule_folder);
  ctx.acl = std::move(config.acl);
  return ctx;
}

}  // namespace zelmio::core::acl
