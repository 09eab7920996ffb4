/*
 * Strips white space and dots from the ends of UTF-8 text, and checks or lower-cases ASCII. The
 * trimmers narrow the view they are given and copy nothing, so their result lives only as long as
 * the caller's bytes. One decoder serves both ends: the search from the back hands it short
 * suffixes.
 */
#include "core/acl/text.h"

#include <cstdint>

namespace zelmio::core::acl {

namespace {

bool is_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character at the front of text, or 0.
std::size_t leading_space_len(std::string_view text) {
  if (text.empty()) return 0;
  auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  std::size_t n = b0 >= 0xE0 ? 3 : (b0 >= 0xC0 ? 2 : 0);
  if (n == 0 || b0 >= 0xF0 || text.size() < n) return 0;
  char32_t c = b0 & (n == 2 ? 0x1F : 0x0F);
  for (std::size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < (n == 2 ? 0x80u : 0x800u)) return 0;  // overlong
  return is_white_space(c) ? n : 0;
}

// Length of the white-space character at the end of text, or 0. Every
// white-space character above ASCII takes two or three bytes.
std::size_t trailing_space_len(std::string_view text) {
  if (text.empty()) return 0;
  if (static_cast<unsigned char>(text.back()) < 0x80) return leading_space_len(text.substr(text.size() - 1));
  // A suffix counts only when the decoder uses all of it. For E3 80 80 (U+3000) the suffix 80 80
  // has no lead byte and gives 0, then the three-byte suffix matches.
  for (std::size_t n : {2u, 3u}) {
    if (text.size() >= n && leading_space_len(text.substr(text.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_space_len(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space_len(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_host(std::string_view text) {
  // White space goes first, so " .a. " gives "a". A blank laid bare by removing a dot stays: ". a"
  // gives " a".
  text = trim_white_space(text);
  while (text.starts_with('.')) text.remove_prefix(1);
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zelmio::core::acl
