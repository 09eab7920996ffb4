/*
 * Reads a file in binary mode, chunk by chunk, until a short read, then asks the stream whether
 * that was an error or the end.
 */
#include "base/read_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace zelmio::base {

Result<std::string> read_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return std::unexpected(IoError::from_errno(errno));
  std::string out;
  // Cleared so that a stale code is not reported below.
  errno = 0;
  char chunk[16384];
  for (;;) {
    std::size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
    out.append(chunk, n);
    if (n < sizeof chunk) break;
  }
  if (std::ferror(f.get())) return std::unexpected(IoError::from_errno(errno != 0 ? errno : EIO));
  return out;
}

}  // namespace zelmio::base
