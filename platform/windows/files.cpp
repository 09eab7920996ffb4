/*
 * Appends text to a file created with a restricted access list, and supplies local timestamps and
 * an immediate process exit. An append opens, checks, writes and closes the file within one call,
 * so no handle is kept between calls.
 */
#include "platform/files.h"

#include <cstdlib>
#include <ctime>

#include <windows.h>
#include <sddl.h>

#include "platform/windows/wide.h"

namespace zelmio::platform {

namespace {

// Full access for the file's owner and LocalSystem (the service's account);
// nothing inherited from the folder.
constexpr const wchar_t* kPrivateFileSddl = L"D:P(A;;FA;;;OW)(A;;FA;;;SY)";

}  // namespace

bool append_private_file(const std::string& path, std::string_view text) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFileSddl, SDDL_REVISION_1, &sd, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  // The descriptor takes effect only when the call creates the file, and must stay allocated until
  // CreateFileW has returned.
  sa.lpSecurityDescriptor = sd;
  // A reparse point (link) at the path is opened as itself, never followed.
  HANDLE h = CreateFileW(win::widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  // Asking the open handle, not the path, ensures that the object checked is the one written to.
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(h);
    return false;
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // WriteFile takes a 32-bit count, so long text goes in pieces of at most 256 MiB: 600 MiB is
    // written as 256, 256 and 88. A write of zero bytes ends the loop, which could otherwise spin.
    DWORD chunk = left > 0x10000000u ? 0x10000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) break;
    p += written;
    left -= written;
  }
  CloseHandle(h);
  return left == 0;
}

std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = {};
  if (localtime_s(&local, &now) != 0) return {};
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return stamp;
}

// Runs no destructors or atexit handlers.
void exit_now(int code) { std::_Exit(code); }

}  // namespace zelmio::platform
