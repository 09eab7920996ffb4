#pragma once
// PLACEHOLDER until the link parser lands: the engine only needs the names.
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/outbound/error.h"

namespace zelmio::core::outbound {

struct OutboundSettings {
  std::string link;
};

std::expected<OutboundSettings, OutboundError> outbound_from_link(std::string_view link);

}  // namespace zelmio::core::outbound
