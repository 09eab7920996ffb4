/*
 * Ties a socket's outgoing unicast traffic to one adapter, given by its LUID. The LUID is first
 * converted to an interface index, which is then put in the byte order the socket option expects.
 */
#include "platform/bind.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "base/system_error.h"

namespace zelmio::platform {

// IP_UNICAST_IF takes the index in network byte order, IPV6_UNICAST_IF in host order. Index 5 is
// passed as 0x05000000 for IPv4 on a little-endian machine and as 5 for IPv6.
std::uint32_t unicast_if_value(bool ipv6, std::uint32_t index) { return ipv6 ? index : htonl(index); }

base::VoidResult bind_to_interface(SocketHandle fd, bool ipv6, InterfaceId id) {
  NET_LUID luid;
  luid.Value = id;
  NET_IFINDEX index = 0;
  if (ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) {
    return base::fail(base::IoErrorKind::InvalidInput, "invalid interface luid");
  }
  // Zero must not reach setsockopt, where it means no particular interface and would succeed
  // without binding.
  if (index == 0) return base::fail(base::IoErrorKind::InvalidInput, "invalid interface name");
  DWORD value = unicast_if_value(ipv6, index);
  int rc = ipv6 ? ::setsockopt(static_cast<SOCKET>(fd), IPPROTO_IPV6, IPV6_UNICAST_IF,
                               reinterpret_cast<const char*>(&value), sizeof value)
                : ::setsockopt(static_cast<SOCKET>(fd), IPPROTO_IP, IP_UNICAST_IF,
                               reinterpret_cast<const char*>(&value), sizeof value);
  if (rc != 0) return std::unexpected(base::system_error(WSAGetLastError()));
  return {};
}

}  // namespace zelmio::platform
