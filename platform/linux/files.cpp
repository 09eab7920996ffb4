/*
 * Appends to an owner-only file, formats the local time and ends the process.
 */
#include "platform/files.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace zelmio::platform {

bool append_private_file(const std::string& path, std::string_view text) {
  // O_NOFOLLOW makes open fail on a symbolic link; the mode 0600 counts only when the file is
  // created.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // A write may take only part of the text, so p and left move on by what was written.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return left == 0;
}

std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = {};
  if (localtime_r(&now, &local) == nullptr) return {};
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return stamp;
}

void exit_now(int code) { _exit(code); }

}  // namespace zelmio::platform
