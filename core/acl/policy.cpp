/*
 * Turns policies into display words and rule-file keywords into policies; the match is
 * case-sensitive, so display text such as "Proxy" does not parse back.
 */
#include "core/acl/policy.h"

namespace zelmio::core::acl {

std::string_view policy_text(Policy p) {
  switch (p) {
    case Policy::Proxy: return "Proxy";
    case Policy::Direct: return "Direct";
    default: return "Reject";
  }
}

std::optional<Policy> parse_policy_keyword(std::string_view word) {
  if (word == "PROXY") return Policy::Proxy;
  if (word == "DIRECT") return Policy::Direct;
  if (word.starts_with("REJECT")) return Policy::Reject;
  return std::nullopt;
}

}  // namespace zelmio::core::acl
