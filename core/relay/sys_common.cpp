/*
 * Turns keep-alive durations into bounded integers and recognises loopback addresses.
 */
#include "core/relay/sys.h"

#include <algorithm>

// What the engine's socket options compute alike on every system.
namespace zelmio::core::relay {

namespace {

constexpr int kMaxKeepaliveSecs = 32767;

}  // namespace

base::VoidResult bind_socket_to_interface(SocketHandle fd, bool ipv6, std::uint64_t luid) {
  return platform::bind_to_interface(fd, ipv6, luid);
}

std::uint32_t keepalive_millis(Duration d) {
  constexpr std::uint64_t kMax = 0xffffffffull;
  // Checked before multiplying, so secs * 1000 cannot wrap.
  if (d.secs > kMax / 1000) return static_cast<std::uint32_t>(kMax);
  std::uint64_t ms = d.secs * 1000 + d.nanos / 1'000'000;
  // Still needed: 4294967 s and 999 ms pass the check above but make 4294967999.
  return static_cast<std::uint32_t>(std::min(ms, kMax));
}

int keepalive_secs(std::uint32_t millis) {
  // Widened first, as adding 999 could overflow 32 bits. 1500 gives 2.
  std::uint64_t secs = (std::uint64_t{millis} + 999) / 1000;
  return static_cast<int>(std::clamp<std::uint64_t>(secs, 1, kMaxKeepaliveSecs));
}

bool is_loopback(const boost::asio::ip::address& ip) {
  if (ip.is_loopback()) return true;
  // Asio's IPv6 test knows only ::1.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).is_loopback();
  }
  return false;
}

}  // namespace zelmio::core::relay
