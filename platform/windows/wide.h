#pragma once
// UTF-8 and UTF-16 conversions for the Win32 calls of this folder.

#include <string>
#include <string_view>

namespace zelmio::platform::win {

// UTF-8 to UTF-16; bytes that are no valid UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8. An unpaired surrogate is kept as its own three-byte
// sequence, which no UTF-8 check accepts: text that was not valid Unicode
// stays recognisable as such instead of being repaired in passing.
std::string narrow(std::wstring_view utf16);

}  // namespace zelmio::platform::win
