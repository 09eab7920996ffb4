#pragma once
// An engine context for tests and benchmarks above the routing: no rules,
// the given proxy mode (2 and 4 send every destination DIRECT), the given
// local DNS strategy, no interface binding.

#include <cstdint>
#include <memory>
#include <string>

#include "core/acl/load.h"
#include "core/acl/test_rule_folder.h"
#include "core/context/context.h"
#include "core/dns/testing.h"

namespace zelmio::testing {

inline std::shared_ptr<const core::engine::AppContext> engine_context(std::uint8_t proxy_mode = 2,
                                                                      std::string dns_strategy = "fake_dns") {
  core::engine::Config c;
  c.acl = core::engine::Acl::defaults();
  c.ctl.proxy_mode = proxy_mode;
  c.dns.local_dns = core::engine::LocalDns{std::move(dns_strategy), std::nullopt, std::nullopt};
  auto ctx = core::acl::load_acl(core::relay::ConnectOpts{}, core::acl::testing::rule_folder_with_main_file(), c);
  if (!ctx) std::abort();  // the folder above always holds the main rule file
  return std::make_shared<const core::engine::AppContext>(std::move(*ctx));
}

// The same context whose plain resolver answers "localhost" with 127.0.0.1,
// as a test's name server would: the engine never reads the hosts file.
inline std::shared_ptr<const core::engine::AppContext> engine_context_with_localhost(std::uint8_t proxy_mode = 2) {
  auto ctx = std::make_shared<core::engine::AppContext>(*engine_context(proxy_mode));
  auto names = std::make_shared<core::dns::testing::CannedResolver>();
  names->set("localhost", std::vector<core::dns::IpAddress>{core::dns::testing::ip("127.0.0.1")});
  ctx->bare_resolver = std::move(names);
  return ctx;
}

}  // namespace zelmio::testing
