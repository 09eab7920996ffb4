#pragma once
// The engine context: one immutable record shared by every task of an engine
// run; only the proxy-mode byte changes after it is built.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context/config.h"
#include "core/context/error.h"
#include "core/context/counters.h"
#include "core/relay/connect_opts.h"

namespace zelmio::core::acl {
class AclRules;
}
namespace zelmio::core::dns {
class Resolver;
class FakeDns;
}

namespace zelmio::core::engine {

// The ctl record as the engine shares it: `proxy_mode` is overwritten by the
// host at run time and loaded by every routing decision, without a lock.
struct SharedControlPanel {
  bool report_flow = true;
  bool report_log = false;
  std::atomic<std::uint8_t> proxy_mode{1};

  explicit SharedControlPanel(const ControlPanel& c)
      : report_flow(c.report_flow), report_log(c.report_log), proxy_mode(c.proxy_mode) {}
  std::uint8_t load_proxy_mode() const { return proxy_mode.load(std::memory_order_relaxed); }
  void store_proxy_mode(std::uint8_t v) { proxy_mode.store(v, std::memory_order_relaxed); }
};

struct AppContext {
  relay::ConnectOpts connect_opts;
  relay::ListenerOpts listener_opts;
  LocalDns local_dns;
  std::shared_ptr<SharedControlPanel> control;
  std::shared_ptr<outbound::TrafficCounters> counters;
  // The rule set with its route cache, read without a lock.
  std::shared_ptr<const acl::AclRules> acl_rules;
  // The plain resolver of the mode-3 route test and of DIRECT destinations;
  // line servers ask the secure one first (empty: none configured).
  std::shared_ptr<const dns::Resolver> bare_resolver;
  std::shared_ptr<const dns::Resolver> secure_resolver;
  // The fake-address tables of the local DNS server and the routing.
  std::shared_ptr<dns::FakeDns> fake_dns;
  std::string rule_folder;
  Acl acl;
};

// The user's environment as the engine keeps it.
struct EngineEnv {
  std::string token;
  std::string rule_folder;
  std::uint8_t flag = 0;
  std::int64_t uid = 0;
};

}  // namespace zelmio::core::engine
