#include "platform/adapters.h"

#include <cstring>
#include <map>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelmio::platform {

namespace {

constexpr unsigned long kSiocGiwName = 0x8B01;  // wireless-extensions name query

// Wireless adapters are Ethernet-framed; only the wireless query tells them apart.
bool is_wireless(const std::string& ifname) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  char req[64] = {};  // struct iwreq: the name, then a union the answer fills
  std::strncpy(req, ifname.c_str(), IFNAMSIZ - 1);
  bool wireless = ::ioctl(fd, kSiocGiwName, req) == 0;
  ::close(fd);
  return wireless;
}

// Maps the kernel's hardware type onto the adapter types of the choice.
AdapterType type_of(unsigned short arphrd, const std::string& ifname) {
  switch (arphrd) {
    case ARPHRD_ETHER:
      // Virtual links over Ethernet stay Ethernet-typed, as on Windows, where
      // only their locally administered MAC sets them apart.
      return is_wireless(ifname) ? AdapterType::Ieee80211 : AdapterType::Ethernet;
    case ARPHRD_LOOPBACK: return AdapterType::SoftwareLoopback;
    case ARPHRD_PPP: return AdapterType::Ppp;
    case ARPHRD_NONE:  // TUN devices
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE: return AdapterType::Tunnel;
    case ARPHRD_ATM: return AdapterType::Atm;
    case ARPHRD_IEEE1394: return AdapterType::Ieee1394;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_RADIOTAP: return AdapterType::Ieee80211;
    default: return AdapterType::Unsupported;
  }
}

}  // namespace

base::Result<std::vector<Adapter>> list_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::fail_other("get interface failed");
  std::vector<Adapter> out;
  std::map<std::string, std::size_t> index;
  for (ifaddrs* ia = list; ia != nullptr; ia = ia->ifa_next) {
    std::string name = ia->ifa_name ? ia->ifa_name : "";
    if (name.empty()) continue;
    auto it = index.find(name);
    if (it == index.end()) {
      Adapter a;
      a.name = name;
      a.id = ::if_nametoindex(name.c_str());
      index[name] = out.size();
      out.push_back(std::move(a));
      it = index.find(name);
    }
    auto& a = out[it->second];
    if (ia->ifa_addr == nullptr) continue;
    if (ia->ifa_addr->sa_family == AF_PACKET) {
      // The link itself: its hardware type, address and operational state
      // (the kernel sets IFF_RUNNING exactly when the link is operationally up).
      auto* ll = reinterpret_cast<sockaddr_ll*>(ia->ifa_addr);
      a.type = type_of(ll->sll_hatype, name);
      a.up = (ia->ifa_flags & IFF_RUNNING) != 0 && (ia->ifa_flags & IFF_UP) != 0;
      std::size_t len = ll->sll_halen > 8 ? 8 : ll->sll_halen;
      a.physical_address.assign(ll->sll_addr, ll->sll_addr + len);
      continue;
    }
    if (ia->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ia->ifa_addr);
      a.unicast.emplace_back(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (ia->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ia->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      a.unicast.emplace_back(boost::asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<boost::asio::ip::address> probe_local_address(const boost::asio::ip::address_v4& dest,
                                                            std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<boost::asio::ip::address> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(dest.to_uint());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    result = boost::asio::ip::address_v4(ntohl(local.sin_addr.s_addr));
  }
  ::close(fd);
  return result;
}

}  // namespace zelmio::platform
