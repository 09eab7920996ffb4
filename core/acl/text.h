#pragma once
// Small text helpers of the rule files and the domain matchers.

#include <string>
#include <string_view>

namespace zelmio::core::acl {

// Trims Unicode white space (the White_Space property) at both ends. The
// text is read as UTF-8; trimming stops at a sequence that is not.
std::string_view trim_white_space(std::string_view text);

// Trims white space, then every leading and trailing ".".
std::string_view trim_host(std::string_view text);

bool is_ascii(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace zelmio::core::acl
