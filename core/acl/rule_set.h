#pragma once
// The loaded rule set: sorted keyword and network lists, exact-host and
// suffix maps, the GeoIP part, the white hosts and the route cache, with
// the matchers that read them. Built once by AclRulesBuilder; apart from
// the route cache nothing changes afterwards, so every reader goes without
// a lock.

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/async_mutex.h"
#include "base/ip_text.h"
#include "core/acl/geoip.h"
#include "core/acl/indexes.h"
#include "core/acl/policy.h"
#include "core/common/address.h"

namespace zelmio::core::acl {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using DomainPolicyMap = std::unordered_map<std::string, Policy, TextHash, std::equal_to<>>;

// Least-recently-used map from destination to the policy a rule gave.
class RouteCache {
 public:
  static constexpr std::size_t kCapacity = 32;
  explicit RouteCache(std::size_t capacity = kCapacity) : capacity_(capacity) {}
  // A hit becomes the most recently used entry.
  std::optional<Policy> get(const common::Address& destination);
  // Replaces an existing entry's policy, or adds one, evicting the least
  // recently used entry when full; either way it becomes the most recent.
  void put(const common::Address& destination, Policy policy);
  std::size_t size() const { return order_.size(); }

 private:
  using Entry = std::pair<common::Address, Policy>;
  std::size_t capacity_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<common::Address, std::list<Entry>::iterator> index_;
};

// GEOIP and IP-ASN rules. The maps exist with or without a database;
// without one no rule of either kind ever matches.
struct GeoIpRules {
  std::unique_ptr<const GeoIpReader> reader;
  std::unordered_map<std::string, Policy, TextHash, std::equal_to<>> countries;  // lower-case codes
  std::unordered_map<std::uint32_t, Policy> asns;
};

using WhiteHostSet = std::unordered_set<common::Address>;

class AclRulesBuilder;

class AclRules {
 public:
  const std::vector<KeywordRule>& keywords() const { return keywords_; }
  const std::vector<Ipv4Rule>& ipv4_rules() const { return ipv4_; }
  const std::vector<Ipv6Rule>& ipv6_rules() const { return ipv6_; }
  const DomainPolicyMap& exact() const { return exact_; }
  const DomainPolicyMap& suffixes() const { return suffix_; }
  const GeoIpRules& geoip() const { return geoip_; }
  const std::optional<WhiteHostSet>& white_hosts() const { return white_hosts_; }

  // The keyword list's answer for a host name: the first keyword, in list
  // order, that occurs in it byte for byte, or NoMatch.
  Policy match_keyword(std::string_view host) const;
  std::optional<std::size_t> first_ipv4(const base::Ipv4Octets& ip) const { return ipv4_index_.first_match(ip); }
  std::optional<std::size_t> first_ipv6(const base::Ipv6Octets& ip) const { return ipv6_index_.first_match(ip); }

  // The route cache, used only while holding cache_mutex().
  const std::shared_ptr<base::AsyncMutex>& cache_mutex() const { return cache_mutex_; }
  RouteCache& cache_locked() const { return cache_; }

 private:
  friend class AclRulesBuilder;
  AclRules() = default;

  GeoIpRules geoip_;
  std::shared_ptr<base::AsyncMutex> cache_mutex_ = base::AsyncMutex::create();
  mutable RouteCache cache_;
  std::vector<KeywordRule> keywords_;  // ascending byte order
  KeywordMatcher keyword_matcher_;
  std::vector<Ipv4Rule> ipv4_;  // ascending (address, prefix)
  NetworkIndex<4> ipv4_index_;
  std::vector<Ipv6Rule> ipv6_;
  NetworkIndex<16> ipv6_index_;
  DomainPolicyMap exact_;
  DomainPolicyMap suffix_;
  std::optional<WhiteHostSet> white_hosts_;
};

// The rule set under construction: what the rule-file parser adds to.
// Each add_* call may leave one diagnostic text in the sink, when one is set.
class AclRulesBuilder {
 public:
  // GEOIP and IP-ASN lines are accepted exactly when a database is
  // configured, whether or not it opens later.
  explicit AclRulesBuilder(bool geoip_configured) : geoip_configured_(geoip_configured) {}

  void set_diagnostics(std::vector<std::string>* sink) { diagnostics_ = sink; }
  void diagnose(std::string text);
  bool geoip_configured() const { return geoip_configured_; }

  // The first rule for a host or suffix wins.
  void add_domain(std::string_view value, Policy policy);
  void add_domain_suffix(std::string_view value, Policy policy);
  // No held keyword contains another: a keyword that contains a held one is
  // ignored, and one that is contained in held ones replaces them.
  void add_domain_keyword(std::string_view value, Policy policy);
  // The last rule for a network wins.
  void add_cidr(std::string_view value, Policy policy);
  GeoIpRules& geoip() { return geoip_; }

  std::shared_ptr<const AclRules> finish(std::unique_ptr<const GeoIpReader> reader,
                                         std::optional<WhiteHostSet> white_hosts);

 private:
  bool geoip_configured_;
  std::vector<std::string>* diagnostics_ = nullptr;
  GeoIpRules geoip_;
  std::map<std::string, Policy, std::less<>> keywords_;
  std::map<std::pair<base::Ipv4Octets, std::uint8_t>, Policy> ipv4_;
  std::map<std::pair<base::Ipv6Octets, std::uint8_t>, Policy> ipv6_;
  DomainPolicyMap exact_;
  DomainPolicyMap suffix_;
};

// Files one GEOIP or IP-ASN rule: a decimal number (an optional "+", then
// digits, at most 4294967295) is an autonomous-system number, anything else
// a country code, lower-cased. A later rule for the same key replaces it.
void add_geoip_rule(GeoIpRules& geoip, std::string_view value, Policy policy);

// Matchers; each gives NoMatch when nothing applies.
Policy match_cidr_rules(const AclRules& rules, const common::Address& destination);
Policy match_domain_exact(const DomainPolicyMap& exact, const common::Address& destination);
Policy match_domain_suffix(const DomainPolicyMap& suffixes, const common::Address& destination);
// Exact, then suffix, then keyword, on the host as given.
Policy match_domain_rules(const AclRules& rules, std::string_view host);
// The same for a destination: NoMatch for a socket address.
Policy match_domain_destination(const AclRules& rules, const common::Address& destination);

}  // namespace zelmio::core::acl
