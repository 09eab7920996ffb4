#pragma once
// The routing result and its two text forms: the keyword a rule file writes
// and the display form the rule-file diagnostics use.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelmio::core::acl {

// NoMatch appears only in matcher results; the route decision never answers it.
enum class Policy : std::uint8_t { Proxy = 0, Direct = 1, Reject = 2, NoMatch = 3 };

// "Proxy", "Direct", and "Reject" for every other value.
std::string_view policy_text(Policy p);

// "PROXY", "DIRECT", "REJECT", or any longer word that begins with "REJECT"
// (such as "REJECT-DROP"); case-sensitive.
std::optional<Policy> parse_policy_keyword(std::string_view word);

}  // namespace zelmio::core::acl
