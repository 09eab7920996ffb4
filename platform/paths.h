#pragma once
// Where the program finds itself and its temporary folder.

#include <optional>
#include <string>

namespace zelmio::platform {

// The full path of the running program, or nothing when it cannot be found.
std::optional<std::string> program_path();
// The folder for temporary files: the TEMP variable, as on Windows.
std::optional<std::string> temp_dir();
// Joins a folder and a file name with the platform's separator.
std::string join_path(const std::string& dir, const std::string& name);
// The folder part of a path (empty when it has none), cut at the platform's
// separators: "/" here, "\\" and "/" on Windows.
std::string folder_of(const std::string& path);

}  // namespace zelmio::platform
