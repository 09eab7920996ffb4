#include "platform/adapters.h"

#include <cstring>
#include <fstream>
#include <map>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelmio::platform {

namespace {

std::string read_sys(const std::string& ifname, const char* leaf) {
  std::ifstream in("/sys/class/net/" + ifname + "/" + leaf);
  std::string s;
  std::getline(in, s);
  return s;
}

bool sys_exists(const std::string& ifname, const char* leaf) {
  std::ifstream in("/sys/class/net/" + ifname + "/" + leaf);
  return static_cast<bool>(in);
}

// Maps the kernel's hardware type onto the adapter types of the choice.
AdapterType type_of(const std::string& ifname) {
  int arphrd = std::atoi(read_sys(ifname, "type").c_str());
  switch (arphrd) {
    case ARPHRD_ETHER:
      // Wireless adapters are Ethernet-framed; sysfs marks them apart. Virtual
      // links (bridges, veth pairs, tunnels over Ethernet) stay Ethernet-typed
      // as on Windows, where only their MAC tells them apart.
      if (sys_exists(ifname, "wireless") || sys_exists(ifname, "phy80211")) return AdapterType::Ieee80211;
      return AdapterType::Ethernet;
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

std::vector<std::uint8_t> mac_of(const std::string& ifname) {
  std::vector<std::uint8_t> out;
  int len = std::atoi(read_sys(ifname, "addr_len").c_str());
  if (len <= 0) return out;
  std::string text = read_sys(ifname, "address");
  for (std::size_t i = 0; i + 1 < text.size() + 1 && static_cast<int>(out.size()) < len && i < text.size(); i += 3) {
    out.push_back(static_cast<std::uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
  }
  if (out.size() > 8) out.resize(8);
  return out;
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
      a.type = type_of(name);
      a.up = read_sys(name, "operstate") == "up";
      a.physical_address = mac_of(name);
      index[name] = out.size();
      out.push_back(std::move(a));
      it = index.find(name);
    }
    auto& a = out[it->second];
    if (ia->ifa_addr == nullptr) continue;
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
