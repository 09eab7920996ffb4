#pragma once
// Helpers the error files share to write their display and debug texts.
// Internal to tls/error/.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tls/debug_text.h"
#include "tls/error/other_error.h"

namespace zelmio::tls::error_text {

template <std::size_t N, class E>
inline std::string_view name_at(const std::array<std::string_view, N>& names, E value) {
  return names.at(static_cast<std::size_t>(value));
}
// Writes a value's compact debug text into the display text.
template <class T>
inline bool write_debug_of(TextSink& sink, const T& value) {
  Fmt f(sink, false);
  return value.fmt_debug(f);
}
inline bool write_number(TextSink& sink, std::uint64_t n) { return sink.write(std::to_string(n)); }
inline bool debug_unix_time(Fmt& f, UnixTime t) {
  return debug_tuple(f, "UnixTime", [&](Fmt& inner) { return debug_decimal(inner, t.secs); });
}

}  // namespace zelmio::tls::error_text
