#pragma once
// UTF-8 validation as RFC 3629 defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF.

#include <string>
#include <string_view>

namespace zelmio::base {

bool is_valid_utf8(std::string_view text);
// Replaces every invalid sequence by U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view text);
// Appends the code point's UTF-8 form (cp at most U+10FFFF; the caller
// keeps surrogates out).
void append_utf8(std::string& out, char32_t cp);

}  // namespace zelmio::base
