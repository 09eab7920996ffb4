#pragma once
// PLACEHOLDER until the outbound errors land.
#include <string>

namespace zelmio::core::outbound {

struct OutboundError {
  std::string message;
  std::string display() const { return "parse outbound setting err:" + message; }
};

}  // namespace zelmio::core::outbound
