/*
 * Reads the wall clock and fills buffers with random bytes from the operating system, reporting
 * failure through the return value. Both platform bodies of fill_random keep one contract: they
 * loop until the whole span is written, an empty span succeeds without a call, and after false the
 * front of the span may already be overwritten.
 */
#include "base/clock.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#include <ntsecapi.h>
#else
#include <sys/random.h>
#endif

namespace zelmio::base {

std::optional<std::uint64_t> unix_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

#ifdef _WIN32
bool fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // ULONG has 32 bits, so a longer span is filled in several pieces.
    ULONG piece = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 0xffffffffu));
    // The system's preferred generator first, RtlGenRandom for a piece it refuses.
    if (BCryptGenRandom(nullptr, out.data() + done, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0 &&
        !RtlGenRandom(out.data() + done, piece)) {
      return false;
    }
    done += piece;
  }
  return true;
}
#else
bool fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call; done has not moved, so the same range is asked for again.
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom may deliver fewer bytes than asked; the next turn requests the rest.
    done += static_cast<std::size_t>(n);
  }
  return true;
}
#endif

}  // namespace zelmio::base
