#pragma once
// The AnyTLS padding scheme: the text format and its parser, the built-in
// scheme, the one process-wide scheme every connection starts from, and the
// sizes a scheme line gives. A parsed scheme is immutable; connections keep
// a shared snapshot for their lifetime, so a replacement reaches only later
// connections. Any thread may read or replace the process-wide scheme.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace zelmio::core::outbound::anytls {

// The indentation belongs to the text: servers compare its MD5 with their own.
inline constexpr std::string_view kDefaultPaddingScheme =
    "stop=10\n"
    "    0=22-58\n"
    "    1=180-460\n"
    "    2=480-1050,c,200-580,c,400-880\n"
    "    3=42-130\n"
    "    4=320-1100,c,180-540\n"
    "    5=78-240\n"
    "    6=400-960,c,260-720\n"
    "    7=60-180\n"
    "    8=380-1080\n"
    "    9=70-220";

// The largest size a frame can carry; drawn sizes are clamped to it.
inline constexpr std::int32_t kMaxPaddingSize = 65535;
// A check mark in a size list.
inline constexpr std::int32_t kCheckMark = -1;

struct PaddingScheme {
  base::Bytes raw;   // the text as given
  std::string md5;   // of raw, lower-case hex
  std::map<std::string, std::string, std::less<>> entries;
  std::uint32_t stop = 0;  // the first packet number no longer padded
};

using PaddingSnapshot = std::shared_ptr<const PaddingScheme>;

// "missing 'stop' in padding scheme" or "invalid 'stop' value". Invalid
// UTF-8 is read as U+FFFD; raw and md5 keep the bytes as given.
[[nodiscard]] std::expected<PaddingScheme, std::string> parse_padding_scheme(base::ByteView text);

// The process-wide scheme (the built-in one until a server replaces it), or
// "padding factor acquire write lock: poisoned" when its lock is poisoned.
[[nodiscard]] std::expected<PaddingSnapshot, std::string> current_padding_scheme();
// Replaces the process-wide scheme; dropped when the lock is poisoned.
void set_padding_scheme(PaddingScheme scheme);

// The sizes for packet number `packet`, in item order: kCheckMark for "c",
// a size drawn uniformly from an item's range (clamped to 0..65535), and
// nothing for items that do not count. Empty when the scheme has no such
// line. `stop` is not looked at.
std::vector<std::int32_t> padding_sizes(const PaddingScheme& scheme, std::uint32_t packet);

namespace testing {
// Puts the built-in scheme back, and poisons or heals the lock.
void reset_padding_scheme();
void poison_padding_scheme_for_test();
}  // namespace testing

}  // namespace zelmio::core::outbound::anytls
