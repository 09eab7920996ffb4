/*
 * Assembles the engine context from the connection options, the rule folder and the configuration.
 * Rules load first, so a failure returns before any resolver or shared state is built; after that
 * each part of the configuration is turned into its run-time object or moved into the context.
 */
#include "core/acl/load.h"

#include <set>

#include "core/dns/fake_dns.h"
#include "core/dns/resolver.h"

namespace zelmio::core::acl {

std::expected<engine::AppContext, engine::EngineError> load_acl(relay::ConnectOpts opts, std::string rule_folder,
                                                                engine::Config config) {
  auto rules = load_acl_rules(rule_folder, config.acl);
  if (!rules) return std::unexpected(engine::EngineError::acl_load(std::move(rules.error())));
  engine::AppContext ctx;
  // Each resolver's texts form a set: the same text in `setting` and in
  // `platform` is one upstream.
  std::set<std::string> secure{config.dns.platform.secure}, bare{config.dns.platform.bare};
  if (config.dns.setting) {
    secure.insert(config.dns.setting->secure);
    bare.insert(config.dns.setting->bare);
  }
  ctx.secure_resolver = dns::parse_dns_upstreams(secure, opts);
  ctx.bare_resolver = dns::parse_dns_upstreams(bare, opts);
  ctx.fake_dns = std::make_shared<dns::FakeDns>();
  // Moved after both resolvers were built from opts; the rule folder and config.acl likewise had
  // to stay intact while the rules loaded.
  ctx.connect_opts = std::move(opts);
  ctx.local_dns = std::move(config.dns.local_dns);
  ctx.control = std::make_shared<engine::SharedControlPanel>(config.ctl);
  ctx.counters = std::make_shared<outbound::TrafficCounters>();
  ctx.acl_rules = std::move(*rules);
  ctx.rule_folder = std::move(rule_folder);
  ctx.acl = std::move(config.acl);
  return ctx;
}

}  // namespace zelmio::core::acl
