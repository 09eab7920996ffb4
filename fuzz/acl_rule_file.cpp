// Fuzzes the rule-file reader and the rule set built from what it accepts.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "core/acl/rule_file.h"
#include "core/acl/text.h"

namespace acl = zelmio::core::acl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte decides whether a database is configured.
  bool geoip = size > 0 && (data[0] & 1);
  acl::AclRulesBuilder builder(geoip);
  std::vector<std::string> diagnostics;
  builder.set_diagnostics(&diagnostics);
  acl::parse_acl_text(builder, text);
  auto rules = builder.finish(nullptr, std::nullopt);

  // What a rule set promises whatever the input.
  const auto& kw = rules->keywords();
  for (std::size_t i = 0; i < kw.size(); ++i) {
    if (i > 0 && !(kw[i - 1].keyword < kw[i].keyword)) std::abort();
    for (std::size_t j = 0; j < kw.size(); ++j) {
      if (i != j && kw[j].keyword.find(kw[i].keyword) != std::string::npos) std::abort();
    }
  }
  const auto& v4 = rules->ipv4_rules();
  for (std::size_t i = 1; i < v4.size(); ++i) {
    if (!(std::tie(v4[i - 1].address, v4[i - 1].prefix) < std::tie(v4[i].address, v4[i].prefix))) std::abort();
  }
  for (const auto& [host, p] : rules->exact()) {
    if (p == acl::Policy::NoMatch) std::abort();
    // A stored name that trimming leaves alone matches itself exactly.
    if (acl::trim_host(host) == host && acl::match_domain_rules(*rules, host) != p) std::abort();
  }
  if (!geoip && (!rules->geoip().countries.empty() || !rules->geoip().asns.empty())) std::abort();

  // Every matcher runs on pieces of the input itself.
  std::size_t half = size / 2;
  (void)acl::match_domain_rules(*rules, text.substr(half));
  (void)acl::match_domain_rules(*rules, text.substr(0, half));
  for (const auto& e : v4) {
    auto i = rules->first_ipv4(e.address);
    // A network contains its own address, so something must match it.
    if (!i) std::abort();
  }
  for (const auto& e : rules->ipv6_rules()) {
    if (!rules->first_ipv6(e.address)) std::abort();
  }
  return 0;
}
