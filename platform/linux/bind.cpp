/*
 * Pins a socket to one interface by index, after checking that the id names one.
 */
#include "platform/bind.h"

#include <cerrno>
#include <climits>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

namespace zelmio::platform {

std::uint32_t unicast_if_value(bool ipv6, std::uint32_t index) {
  // On a little-endian machine index 2 becomes 0x02000000 for IPv4 and stays 2 for IPv6.
  return ipv6 ? index : htonl(index);
}

base::VoidResult bind_to_interface(SocketHandle fd, bool ipv6, InterfaceId id) {
  // One option serves both families here; Windows needs one per family.
  (void)ipv6;
  // Must come before the cast to int: 2^32 + 2 would be cut to 2 and name another interface.
  if (id > static_cast<InterfaceId>(INT_MAX)) return base::fail(base::IoErrorKind::InvalidInput, "invalid interface luid");
  if (id == 0) return base::fail(base::IoErrorKind::InvalidInput, "invalid interface name");
  int index = static_cast<int>(id);
  char name[IF_NAMESIZE];
  if (::if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
    return base::fail(base::IoErrorKind::InvalidInput, "invalid interface luid");
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) {
    return std::unexpected(base::IoError::from_errno(errno));
  }
  return {};
}

}  // namespace zelmio::platform
