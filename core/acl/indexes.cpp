/*
 * Answers which rule of a list comes first for a host name or an address, without walking the
 * list. Keywords become a byte trie with fail links, finished breadth-first, and a look-up then
 * follows one state through the text. Networks are masked to their prefix, grouped by prefix
 * length and binary-searched in each group. Both keep list indexes and return the smallest one
 * that matches, so the order of the input list decides between overlapping rules. The parsers at
 * the end turn written networks into rules whose policy the caller has yet to fill in.
 */
#include "core/acl/indexes.h"

#include <algorithm>
#include <deque>
#include <map>

#include "base/ip_text.h"

namespace zelmio::core::acl {

// ---- keywords ----

KeywordMatcher::KeywordMatcher(const std::vector<KeywordRule>& list) {
  // Node 0 is the root; it stands for the empty prefix.
  nodes_.emplace_back();
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::uint32_t node = 0;
    for (char ch : list[i].keyword) {
      auto byte = static_cast<std::uint8_t>(ch);
      std::uint32_t next = child(node, byte);
      if (next == kNone) {
        next = static_cast<std::uint32_t>(nodes_.size());
        // This reference points into nodes_, so the insert must happen before emplace_back, which
        // may move the nodes. The new id is the size before that growth.
        auto& edges = nodes_[node].next;
        // Child ids start at 1, so the pair (byte, 0) sorts just before an edge with the same
        // byte.
        auto at = std::lower_bound(edges.begin(), edges.end(), std::make_pair(byte, std::uint32_t{0}));
        edges.insert(at, {byte, next});
        nodes_.emplace_back();
      }
      node = next;
    }
    // A repeated keyword keeps its lowest index; an empty one marks the root.
    nodes_[node].best = std::min(nodes_[node].best, static_cast<std::uint32_t>(i));
  }
  // Breadth-first: a node's fail link points at a shallower node, whose
  // best is final by the time the node is visited.
  std::deque<std::uint32_t> queue;
  // The root's children are linked by hand: the general search below would start at the root, find
  // the child itself and link it to itself.
  for (auto [byte, c] : nodes_[0].next) {
    nodes_[c].fail = 0;
    queue.push_back(c);
  }
  while (!queue.empty()) {
    std::uint32_t node = queue.front();
    queue.pop_front();
    Node& n = nodes_[node];
    // Folds in matches that end here as shorter suffixes. With "tube" at 0 and "youtube" at 1, the
    // last node of "youtube" gets best 0.
    n.best = std::min(n.best, nodes_[n.fail].best);
    for (auto [byte, c] : n.next) {
      // Looks for the longest proper suffix that is also in the trie. "you" fails to the root,
      // which has a child 't' from "tube", so "yout" links to "t", then "youtu" to "tu".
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
  // A default-built matcher has no nodes at all; one built from an empty list has a root whose
  // best is kNone.
  if (nodes_.empty()) return std::nullopt;
  std::uint32_t best = nodes_[0].best;  // the empty keyword occurs everywhere
  std::uint32_t node = 0;
  for (char ch : text) {
    auto byte = static_cast<std::uint8_t>(ch);
    std::uint32_t next = child(node, byte);
    // Each fail step goes to a shallower node and each byte deepens the state by at most one, so
    // the steps over the whole text cannot exceed its length.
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

// The member definitions live in this source file, so other files can link against these two
// sizes.
template class NetworkIndex<4>;
template class NetworkIndex<16>;

namespace {

// Prefix length of one to max_digits decimal digits, at most max_value.
std::optional<std::uint8_t> parse_prefix(std::string_view text, std::size_t max_digits, unsigned max_value) {
  // The length limit also keeps v at 999 or less, so it cannot overflow. Leading zeros count as
  // digits: with two allowed, "08" is 8 and "008" is refused.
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
  // Splits at the first slash; a second one lands in the prefix text and fails its digit check.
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

}  // namespace zelmio::core::acl
