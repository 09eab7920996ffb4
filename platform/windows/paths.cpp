/*
 * Finds the program and the temporary folder through Windows calls, and joins or splits paths as
 * plain text without touching the disk.
 */
#include "platform/paths.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace zelmio::platform {

std::optional<std::string> program_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A result equal to the buffer size means the path was cut, so the buffer doubles from 260 up
    // to 33280 before giving up.
    if (n < buf.size()) return win::narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return std::nullopt;  // longer than any Windows path
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> temp_dir() {
  DWORD n = GetEnvironmentVariableW(L"TEMP", nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(L"TEMP", buf.data(), n);
  // The first call counted the NUL, this one does not: 8, then 7 for a 7-character value. A larger
  // result means the variable grew in between.
  if (n == 0 || n >= buf.size()) return std::nullopt;
  return win::narrow(std::wstring_view(buf.data(), n));
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '\\' || dir.back() == '/') return dir + name;
  return dir + "\\" + name;
}

std::string folder_of(const std::string& path) {
  auto slash = path.find_last_of("\\/");
  // The separator itself is dropped, and join_path puts it back.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace zelmio::platform
