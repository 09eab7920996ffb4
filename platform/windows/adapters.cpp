/*
 * Turns the system's adapter list into records that own their data, and finds which local IPv4
 * address the system would use towards a destination. Listing fetches the whole linked list into
 * one buffer and converts it before that buffer is freed. The probe is independent of the list and
 * asks the routing table through a UDP socket.
 */
#include "platform/adapters.h"

#include <cstring>

#include "platform/windows/adapters_list.h"
#include "platform/windows/wide.h"

namespace zelmio::platform {

namespace {

constexpr ULONG kFirstBufferSize = 16384;
constexpr ULONG kListFlags = GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_GATEWAYS;  // 0x90

// The case values are Windows interface types, which follow the IANA ifType numbers; 71, for
// instance, is IEEE 802.11. A type without a case becomes Unsupported, which is distinct from the
// system's own "other", 1.
AdapterType type_of(IFTYPE t) {
  switch (t) {
    case 1: return AdapterType::Other;
    case 6: return AdapterType::Ethernet;
    case 9: return AdapterType::TokenRing;
    case 23: return AdapterType::Ppp;
    case 24: return AdapterType::SoftwareLoopback;
    case 37: return AdapterType::Atm;
    case 71: return AdapterType::Ieee80211;
    case 131: return AdapterType::Tunnel;
    case 144: return AdapterType::Ieee1394;
    default: return AdapterType::Unsupported;
  }
}

// Copies the address bytes without swapping: both the socket structure and asio's bytes_type use
// network order. A null pointer or another address family gives nothing, and the caller then skips
// that entry.
std::optional<boost::asio::ip::address> address_of(const SOCKADDR* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return boost::asio::ip::address_v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    // The scope id is kept because a link-local address is ambiguous without its interface.
    return boost::asio::ip::address_v6(b, in6->sin6_scope_id);
  }
  return std::nullopt;
}

}  // namespace

namespace win {

// Walks the Next pointers, which lead into the caller's buffer; it must stay alive during the call
// but not after it. A null first gives an empty vector.
std::vector<Adapter> adapters_from_list(const IP_ADAPTER_ADDRESSES* first) {
  std::vector<Adapter> out;
  for (const auto* a = first; a != nullptr; a = a->Next) {
    Adapter r;
    r.name = a->FriendlyName ? narrow(a->FriendlyName) : std::string(a->AdapterName ? a->AdapterName : "");
    for (const auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (auto ip = address_of(u->Address.lpSockaddr)) r.unicast.push_back(*ip);
    }
    r.type = type_of(a->IfType);
    r.up = a->OperStatus == IfOperStatusUp;
    // Never reads past 8 bytes of the physical address, whatever length the entry states.
    std::size_t len = a->PhysicalAddressLength > 8 ? 8 : a->PhysicalAddressLength;
    r.physical_address.assign(a->PhysicalAddress, a->PhysicalAddress + len);
    // The LUID is also the form of id that bind_to_interface converts to an index.
    r.id = a->Luid.Value;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace win

base::Result<std::vector<Adapter>> list_adapters() {
  std::vector<unsigned char> buffer(kFirstBufferSize);
  for (;;) {
    // In and out: the buffer's size going in, the needed size coming back on overflow. The list
    // can grow between two calls, hence a loop and not a single retry.
    ULONG size = static_cast<ULONG>(buffer.size());
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    ULONG rc = GetAdaptersAddresses(AF_UNSPEC, kListFlags, nullptr, list, &size);
    if (rc == ERROR_BUFFER_OVERFLOW) {
      buffer.resize(size);
      continue;
    }
    if (rc != NO_ERROR) return base::fail_other("get interface failed");
    return win::adapters_from_list(list);
  }
}

std::optional<boost::asio::ip::address> probe_local_address(const boost::asio::ip::address_v4& dest,
                                                            std::uint16_t port) {
  // Connecting a UDP socket sends no packet; it only makes the system choose a route and a source
  // address, which getsockname then reads. The three calls must run in this order, and if one
  // fails the result stays empty while the socket is still closed.
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return std::nullopt;
  std::optional<boost::asio::ip::address> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(dest.to_uint());
  sockaddr_in local{};
  int len = sizeof local;
  if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    result = boost::asio::ip::address_v4(ntohl(local.sin_addr.s_addr));
  }
  ::closesocket(s);
  return result;
}

}  // namespace zelmio::platform
