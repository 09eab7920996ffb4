#pragma once
// Injectable sources of time and randomness, so that tests can fix both.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace zelmio::base {

// Seconds since 1970-01-01 UTC, or nothing when the clock stands before 1970.
std::optional<std::uint64_t> unix_seconds();

// Fills the buffer from the system's generator; false if it fails.
bool fill_random(std::span<std::uint8_t> out);

using UnixClock = std::function<std::optional<std::uint64_t>()>;

}  // namespace zelmio::base
