#pragma once
// The two look-up structures of the rule set, each built once from its
// sorted list and read without a lock: the keyword automaton and the
// per-prefix network index, with the parser of the networks as written in
// rule files.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/acl/policy.h"

namespace zelmio::core::acl {

struct KeywordRule {
  std::string keyword;
  Policy policy;
  bool operator==(const KeywordRule&) const = default;
};

// A network as written: the address keeps its host bits.
template <std::size_t N>
struct NetworkRule {
  std::array<std::uint8_t, N> address{};  // network order
  std::uint8_t prefix = 0;
  Policy policy = Policy::NoMatch;
  bool operator==(const NetworkRule&) const = default;
};
using Ipv4Rule = NetworkRule<4>;
using Ipv6Rule = NetworkRule<16>;

// The first keyword, in list order, that occurs in a text: an Aho-Corasick
// automaton over the list, so a look-up reads the text once whatever the
// number of keywords.
class KeywordMatcher {
 public:
  KeywordMatcher() = default;
  explicit KeywordMatcher(const std::vector<KeywordRule>& list);
  std::optional<std::size_t> first_match(std::string_view text) const;

 private:
  struct Node {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> next;  // sorted by byte
    std::uint32_t fail = 0;
    std::uint32_t best = kNone;  // lowest list index ending here or on the fail chain
  };
  static constexpr std::uint32_t kNone = UINT32_MAX;
  std::uint32_t child(std::uint32_t node, std::uint8_t byte) const;
  std::vector<Node> nodes_;
};

// The first network, in list order, that contains an address. The list is
// sorted by (address as written, prefix), so that is the lowest list index
// among the containing entries; per prefix length the entries are indexed
// by their network part, which makes a look-up one binary search per
// prefix length present instead of a walk over the whole list.
template <std::size_t N>
class NetworkIndex {
 public:
  using Octets = std::array<std::uint8_t, N>;
  NetworkIndex() = default;
  explicit NetworkIndex(const std::vector<NetworkRule<N>>& list);
  std::optional<std::size_t> first_match(const Octets& address) const;

 private:
  struct Level {
    std::uint8_t prefix = 0;
    std::vector<std::pair<Octets, std::uint32_t>> networks;  // sorted, first list index each
  };
  std::vector<Level> levels_;
};

// Parses "a.b.c.d/len" (len 0..32, one or two digits) or "ipv6/len" (len
// 0..128, at most three digits); the whole text must be the network.
std::optional<Ipv4Rule> parse_ipv4_network(std::string_view text);
std::optional<Ipv6Rule> parse_ipv6_network(std::string_view text);

}  // namespace zelmio::core::acl
