#include "core/acl/rule_set.h"

#include <algorithm>
#include <deque>

#include "core/acl/text.h"

namespace zelmio::core::acl {

// ---- keywords ----

KeywordMatcher::KeywordMatcher(const std::vector<KeywordRule>& list) {
  nodes_.emplace_back();
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::uint32_t node = 0;
    for (char ch : list[i].keyword) {
      auto byte = static_cast<std::uint8_t>(ch);
      std::uint32_t next = child(node, byte);
      if (next == kNone) {
        next = static_cast<std::uint32_t>(nodes_.size());
        auto& edges = nodes_[node].next;
        auto at = std::lower_bound(edges.begin(), edges.end(), std::make_pair(byte, std::uint32_t{0}));
        edges.insert(at, {byte, next});
        nodes_.emplace_back();
      }
      node = next;
    }
    nodes_[node].best = std::min(nodes_[node].best, static_cast<std::uint32_t>(i));
  }
  // Breadth-first: a node's fail link points at a shallower node, whose
  // best is final by the time the node is visited.
  std::deque<std::uint32_t> queue;
  for (auto [byte, c] : nodes_[0].next) {
    nodes_[c].fail = 0;
    queue.push_back(c);
  }
  while (!queue.empty()) {
    std::uint32_t node = queue.front();
    queue.pop_front();
    Node& n = nodes_[node];
    n.best = std::min(n.best, nodes_[n.fail].best);
    for (auto [byte, c] : n.next) {
      std::uint32_t f = n.fail;
      std::uint32_t target = child(f, byte);
      while (target == kNone && f != 0) {
        f = nodes_[f].fail;
        target = child(f, byte);
      }
      nodes_[c].fail = target == kNone ? 0 : target;
      queue.push_back(c);
    }
  }
}

std::uint32_t KeywordMatcher::child(std::uint32_t node, std::uint8_t byte) const {
  const auto& edges = nodes_[node].next;
  auto at = std::lower_bound(edges.begin(), edges.end(), std::make_pair(byte, std::uint32_t{0}));
  return at != edges.end() && at->first == byte ? at->second : kNone;
}

std::optional<std::size_t> KeywordMatcher::first_match(std::string_view text) const {
  if (nodes_.empty()) return std::nullopt;
  std::uint32_t best = nodes_[0].best;  // the empty keyword occurs everywhere
  std::uint32_t node = 0;
  for (char ch : text) {
    auto byte = static_cast<std::uint8_t>(ch);
    std::uint32_t next = child(node, byte);
    while (next == kNone && node != 0) {
      node = nodes_[node].fail;
      next = child(node, byte);
    }
    node = next == kNone ? 0 : next;
    best = std::min(best, nodes_[node].best);
  }
  if (best == kNone) return std::nullopt;
  return best;
}

// ---- networks ----

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> mask_network(const std::array<std::uint8_t, N>& a, std::uint8_t prefix) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    std::size_t bits = i * 8;
    if (bits + 8 <= prefix) {
      out[i] = a[i];
    } else if (bits < prefix) {
      out[i] = static_cast<std::uint8_t>(a[i] & (0xFF << (8 - (prefix - bits))));
    }
  }
  return out;
}

}  // namespace

template <std::size_t N>
NetworkIndex<N>::NetworkIndex(const std::vector<NetworkRule<N>>& list) {
  std::map<std::uint8_t, std::vector<std::pair<Octets, std::uint32_t>>> by_prefix;
  for (std::size_t i = 0; i < list.size(); ++i) {
    by_prefix[list[i].prefix].emplace_back(mask_network(list[i].address, list[i].prefix),
                                           static_cast<std::uint32_t>(i));
  }
  for (auto& [prefix, networks] : by_prefix) {
    // Stable: among equal networks the lowest list index comes first and is kept.
    std::stable_sort(networks.begin(), networks.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto last = std::unique(networks.begin(), networks.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; });
    networks.erase(last, networks.end());
    networks.shrink_to_fit();
    levels_.push_back(Level{prefix, std::move(networks)});
  }
}

template <std::size_t N>
std::optional<std::size_t> NetworkIndex<N>::first_match(const Octets& address) const {
  std::uint32_t best = UINT32_MAX;
  for (const auto& level : levels_) {
    Octets net = mask_network(address, level.prefix);
    auto at = std::lower_bound(level.networks.begin(), level.networks.end(), net,
                               [](const auto& e, const Octets& k) { return e.first < k; });
    if (at != level.networks.end() && at->first == net) best = std::min(best, at->second);
  }
  if (best == UINT32_MAX) return std::nullopt;
  return best;
}

template class NetworkIndex<4>;
template class NetworkIndex<16>;

namespace {

// Prefix length of one to max_digits decimal digits, at most max_value.
std::optional<std::uint8_t> parse_prefix(std::string_view text, std::size_t max_digits, unsigned max_value) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max_value) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

namespace {

// "address/prefix"; the address parser decides the family.
template <std::size_t N, class ParseIp>
std::optional<NetworkRule<N>> parse_network(std::string_view text, ParseIp parse_ip, std::size_t max_digits) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parse_ip(text.substr(0, slash));
  auto prefix = parse_prefix(text.substr(slash + 1), max_digits, N * 8);
  if (!ip || !prefix) return std::nullopt;
  return NetworkRule<N>{*ip, *prefix, Policy::NoMatch};
}

}  // namespace

std::optional<Ipv4Rule> parse_ipv4_network(std::string_view text) {
  return parse_network<4>(text, base::parse_ipv4_text, 2);
}

std::optional<Ipv6Rule> parse_ipv6_network(std::string_view text) {
  return parse_network<16>(text, base::parse_ipv6_text, 3);
}

// ---- route cache ----

std::optional<Policy> RouteCache::get(const common::Address& destination) {
  auto it = index_.find(destination);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void RouteCache::put(const common::Address& destination, Policy policy) {
  if (capacity_ == 0) return;
  if (auto it = index_.find(destination); it != index_.end()) {
    it->second->second = policy;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (order_.size() >= capacity_) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(destination, policy);
  index_.emplace(destination, order_.begin());
}

// ---- building ----

void AclRulesBuilder::diagnose(std::string text) {
  if (diagnostics_) diagnostics_->push_back(std::move(text));
}

void AclRulesBuilder::add_domain(std::string_view value, Policy policy) {
  if (!exact_.try_emplace(std::string(trim_host(value)), policy).second) {
    diagnose("[ACL] add domain rule ,igore rule DOMAIN," + std::string(value) + "," +
             std::string(policy_text(policy)) + ", repeated");
  }
}

void AclRulesBuilder::add_domain_suffix(std::string_view value, Policy policy) {
  if (!suffix_.try_emplace(std::string(trim_host(value)), policy).second) {
    diagnose("[ACL] add domain suffix rule ,igore rule " + std::string(value) + "," +
             std::string(policy_text(policy)) + ", repeated");
  }
}

void AclRulesBuilder::add_domain_keyword(std::string_view value, Policy policy) {
  // Since no held keyword contains another, a held keyword that the new one
  // contains and one that contains the new one cannot both exist unless they
  // are the same text; the walk below therefore either ignores the line or
  // removes every held keyword that contains the new one.
  std::vector<std::map<std::string, Policy, std::less<>>::iterator> doomed;
  for (auto it = keywords_.begin(); it != keywords_.end(); ++it) {
    const std::string& held = it->first;
    if (held.find(value) != std::string::npos) doomed.push_back(it);
    if (value.find(held) != std::string_view::npos) {
      diagnose("[ACL] add domain key rule . rule key word " + std::string(value) + " is sub key for exist rule " +
               held + ", igore this rule");
      return;
    }
  }
  for (auto it : doomed) keywords_.erase(it);
  keywords_.emplace(std::string(value), policy);
}

void AclRulesBuilder::add_cidr(std::string_view value, Policy policy) {
  if (auto v4 = parse_ipv4_network(value)) {
    ipv4_.insert_or_assign({v4->address, v4->prefix}, policy);
  } else if (auto v6 = parse_ipv6_network(value)) {
    ipv6_.insert_or_assign({v6->address, v6->prefix}, policy);
  } else {
    diagnose("[ACL] add cird rule ,parse rule failed ,rule value:" + std::string(value));
  }
}

void add_geoip_rule(GeoIpRules& geoip, std::string_view value, Policy policy) {
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  bool number = !digits.empty();
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      number = false;
      break;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > UINT32_MAX) {
      number = false;
      break;
    }
  }
  if (number) {
    geoip.asns.insert_or_assign(static_cast<std::uint32_t>(n), policy);
  } else {
    geoip.countries.insert_or_assign(ascii_lower(value), policy);
  }
}

std::shared_ptr<const AclRules> AclRulesBuilder::finish(std::unique_ptr<const GeoIpReader> reader,
                                                        std::optional<WhiteHostSet> white_hosts) {
  std::shared_ptr<AclRules> rules(new AclRules());
  rules->geoip_ = std::move(geoip_);
  rules->geoip_.reader = std::move(reader);
  rules->keywords_.reserve(keywords_.size());
  for (auto& [k, p] : keywords_) rules->keywords_.push_back(KeywordRule{k, p});
  rules->keyword_matcher_ = KeywordMatcher(rules->keywords_);
  rules->ipv4_.reserve(ipv4_.size());
  for (auto& [key, p] : ipv4_) rules->ipv4_.push_back(Ipv4Rule{key.first, key.second, p});
  rules->ipv4_index_ = NetworkIndex<4>(rules->ipv4_);
  rules->ipv6_.reserve(ipv6_.size());
  for (auto& [key, p] : ipv6_) rules->ipv6_.push_back(Ipv6Rule{key.first, key.second, p});
  rules->ipv6_index_ = NetworkIndex<16>(rules->ipv6_);
  rules->exact_ = std::move(exact_);
  rules->suffix_ = std::move(suffix_);
  rules->white_hosts_ = std::move(white_hosts);
  keywords_.clear();
  ipv4_.clear();
  ipv6_.clear();
  return rules;
}

// ---- matchers ----

Policy AclRules::match_keyword(std::string_view host) const {
  auto i = keyword_matcher_.first_match(host);
  return i ? keywords_[*i].policy : Policy::NoMatch;
}

Policy match_cidr_rules(const AclRules& rules, const common::Address& destination) {
  const auto* sa = destination.socket_addr();
  if (!sa) return Policy::NoMatch;
  if (const auto* v4 = sa->v4()) {
    auto i = rules.first_ipv4(v4->ip);
    return i ? rules.ipv4_rules()[*i].policy : Policy::NoMatch;
  }
  auto i = rules.first_ipv6(sa->v6()->ip);
  return i ? rules.ipv6_rules()[*i].policy : Policy::NoMatch;
}

Policy match_domain_exact(const DomainPolicyMap& exact, const common::Address& destination) {
  const auto* d = destination.domain();
  if (!d || exact.empty()) return Policy::NoMatch;
  auto it = exact.find(trim_host(d->name));
  return it == exact.end() ? Policy::NoMatch : it->second;
}

Policy match_domain_suffix(const DomainPolicyMap& suffixes, const common::Address& destination) {
  const auto* d = destination.domain();
  if (!d || suffixes.empty()) return Policy::NoMatch;
  std::string_view t = trim_host(d->name);
  if (t.empty()) return Policy::NoMatch;
  while (true) {
    if (auto it = suffixes.find(t); it != suffixes.end()) return it->second;
    std::size_t dot = t.find('.');
    if (dot == std::string_view::npos || dot + 1 == t.size()) return Policy::NoMatch;
    t.remove_prefix(dot + 1);
  }
}

Policy match_domain_destination(const AclRules& rules, const common::Address& destination) {
  const auto* d = destination.domain();
  if (!d) return Policy::NoMatch;
  if (auto e = match_domain_exact(rules.exact(), destination); e != Policy::NoMatch) return e;
  if (auto s = match_domain_suffix(rules.suffixes(), destination); s != Policy::NoMatch) return s;
  return rules.match_keyword(d->name);
}

Policy match_domain_rules(const AclRules& rules, std::string_view host) {
  return match_domain_destination(rules, common::Address(common::DomainName{std::string(host), 0}));
}

}  // namespace zelmio::core::acl
