#pragma once
// Files the service writes for itself: its own log file, appended to in a
// way another local user cannot redirect or read.

#include <string>
#include <string_view>

namespace zelmio::platform {

// Appends text to the file at path, creating it readable and writable by
// its owner alone. A symbolic link at path is refused rather than followed.
// False when the file could not be opened or written in full.
bool append_private_file(const std::string& path, std::string_view text);

// The local time as "YYYY-MM-DD HH:MM:SS"; empty when it cannot be read.
std::string local_time_text();

// Ends the process at once with code, without running static destructors:
// the runtime's threads end with the process.
[[noreturn]] void exit_now(int code);

}  // namespace zelmio::platform
