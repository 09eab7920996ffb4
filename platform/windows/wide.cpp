/*
 * Converts text between UTF-8 and UTF-16, using the system for one direction and its own encoder
 * for the other, so that unpaired surrogates survive.
 */
#include "platform/windows/wide.h"

#include <windows.h>

namespace zelmio::platform::win {

std::wstring widen(std::string_view utf8) {
  // The system call treats a length of 0 as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  // The first call only measures. With an explicit length no final zero is counted, so n fits the
  // string exactly.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  auto put = [&](char32_t c, int len) {
    switch (len) {
      case 1: out.push_back(static_cast<char>(c)); break;
      case 2:
        // U+00E9 gives C3 A9: the upper bits go into the first byte, the low six into the second.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        break;
      case 3:
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        break;
      default:
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = static_cast<char16_t>(utf16[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size()) {
      char32_t low = static_cast<char16_t>(utf16[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
        put(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00), 4);
        ++i;
        continue;
      }
    }
    // An unpaired surrogate ends up in the three-byte case: D800 becomes ED A0 80.
    put(c, c < 0x80 ? 1 : c < 0x800 ? 2 : 3);
  }
  return out;
}

}  // namespace zelmio::platform::win
