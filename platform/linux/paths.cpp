/*
 * Finds the program and the temporary folder, and joins and splits paths at slashes.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <limits.h>
#include <unistd.h>

namespace zelmio::platform {

std::optional<std::string> program_path() {
  char buf[PATH_MAX];
  // readlink adds no ending NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> temp_dir() {
  const char* t = std::getenv("TEMP");
  if (t == nullptr) return std::nullopt;
  return std::string(t);
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string folder_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  // "/usr/bin/x" gives "/usr/bin"; "/x" and "x" both give an empty string.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace zelmio::platform
