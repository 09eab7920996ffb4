#pragma once
// Byte buffers and their text forms: hex, and strict base64 in both alphabets.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelmio::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) {
  auto v = as_bytes(s);
  return Bytes(v.begin(), v.end());
}

// Lower-case hex, two digits a byte.
std::string hex_encode(ByteView data);
// Accepts upper and lower case; refuses odd lengths and other characters.
std::optional<Bytes> hex_decode(std::string_view text);

enum class Base64Alphabet { Standard, UrlSafe };

// Always writes "=" padding to a multiple of four characters.
std::string base64_encode(ByteView data, Base64Alphabet alphabet = Base64Alphabet::Standard);
std::string base64_encode_unpadded(ByteView data, Base64Alphabet alphabet = Base64Alphabet::Standard);

// Strict decoding: padding may be complete, shortened or absent; more "=" than
// needed, any character outside the alphabet (white space included), a lone
// trailing character and non-zero left-over bits are refused.
std::optional<Bytes> base64_decode(std::string_view text,
                                   Base64Alphabet alphabet = Base64Alphabet::Standard);

// Why base64_decode refuses a text ("invalid length", "invalid padding",
// "invalid character at offset 5", "non-zero trailing bits"), or an empty text
// when it decodes. Never repeats a character of the text, which may be a key.
std::string base64_decode_fault(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard);

// Overwrites a buffer that held secret material before it is released. The
// stores survive optimisation, also in a destructor, where the compiler
// otherwise drops writes to an object whose life is ending.
void secure_zero(void* data, std::size_t size);
inline void secure_zero(Bytes& b) { secure_zero(b.data(), b.size()); }

// Whether a and b hold the same bytes, for MACs, tags and Finished values:
// every byte pair is looked at whatever the first difference, so the time
// taken tells a forger nothing about how many leading bytes were right.
// Different lengths are unequal at once (a length is no secret).
bool equal_in_constant_time(ByteView a, ByteView b);

}  // namespace zelmio::base
