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

}  // namespace zelmio::testing
