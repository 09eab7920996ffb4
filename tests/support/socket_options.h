#pragma once
// Reads back the options the engine sets on its sockets, in each system's
// own terms, so that one test body checks them on Linux and on Windows.
// Interfaces are named by the id the engine binds with (platform/adapters.h):
// the ifindex on Linux, the LUID on Windows.

#include <cstdint>
#include <optional>

#include "platform/adapters.h"
#include "tests/support/blocking_sockets.h"

#ifdef _WIN32
#include <iphlpapi.h>
#include <mstcpip.h>
#include <netioapi.h>
#else
#include <fcntl.h>
#include <net/if.h>
#endif

namespace zelmio::testing {

// Wine runs the Windows build's tests but lacks a few socket options; the
// cases that need one skip there, and still run on Windows itself.
#ifdef _WIN32
inline bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}
#define ZELMIO_SKIP_UNDER_WINE(missing) \
  if (::zelmio::testing::under_wine()) GTEST_SKIP() << "Wine has no " missing
#else
#define ZELMIO_SKIP_UNDER_WINE(missing) static_cast<void>(0)
#endif

// An int option; nullopt when the system does not know it. (Winsock writes
// only one byte for some boolean options, hence the 0 to start from.)
inline std::optional<int> int_option(std::uintptr_t fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(static_cast<NativeSocket>(fd), level, name, reinterpret_cast<char*>(&v), &len) != 0) {
    return std::nullopt;
  }
  return v;
}

inline bool nodelay_on(std::uintptr_t fd) { return int_option(fd, IPPROTO_TCP, TCP_NODELAY).value_or(0) != 0; }
inline bool keepalive_on(std::uintptr_t fd) { return int_option(fd, SOL_SOCKET, SO_KEEPALIVE).value_or(0) != 0; }
inline int recv_buffer(std::uintptr_t fd) { return int_option(fd, SOL_SOCKET, SO_RCVBUF).value_or(-1); }

// The keep-alive idle time and probe interval, in the seconds both systems
// report them in.
#ifdef _WIN32
inline constexpr int kTcpKeepIdle = 3;  // TCP_KEEPALIVE
inline constexpr int kTcpKeepIntvl = 17;
#else
inline constexpr int kTcpKeepIdle = TCP_KEEPIDLE;
inline constexpr int kTcpKeepIntvl = TCP_KEEPINTVL;
#endif
inline std::optional<int> keepalive_idle_secs(std::uintptr_t fd) { return int_option(fd, IPPROTO_TCP, kTcpKeepIdle); }
inline std::optional<int> keepalive_interval_secs(std::uintptr_t fd) {
  return int_option(fd, IPPROTO_TCP, kTcpKeepIntvl);
}

// True when a child process would not get the socket: close-on-exec on
// Linux, a handle that is not inheritable on Windows.
inline bool kept_from_children(std::uintptr_t fd) {
#ifdef _WIN32
  DWORD flags = 0;
  if (!::GetHandleInformation(reinterpret_cast<HANDLE>(fd), &flags)) return false;
  return (flags & HANDLE_FLAG_INHERIT) == 0;
#else
  return (::fcntl(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC) != 0;
#endif
}

// The id of the interface the socket is bound to, 0 for none.
inline std::uint64_t bound_interface(std::uintptr_t fd, bool ipv6) {
#ifdef _WIN32
  // IP_UNICAST_IF reads back in network order, IPV6_UNICAST_IF in host order.
  auto v = ipv6 ? int_option(fd, IPPROTO_IPV6, IPV6_UNICAST_IF) : int_option(fd, IPPROTO_IP, IP_UNICAST_IF);
  if (!v || *v == 0) return 0;
  NET_LUID luid{};
  NET_IFINDEX index = ipv6 ? static_cast<NET_IFINDEX>(*v) : ntohl(static_cast<u_long>(*v));
  if (::ConvertInterfaceIndexToLuid(index, &luid) != NO_ERROR) return 0;
  return luid.Value;
#else
  (void)ipv6;
  return static_cast<std::uint64_t>(int_option(fd, SOL_SOCKET, SO_BINDTOIFINDEX).value_or(0));
#endif
}

// The loopback interface's id; 0 when there is none.
inline std::uint64_t loopback_interface() {
#ifdef _WIN32
  auto adapters = platform::list_adapters();
  if (!adapters) return 0;
  for (const auto& a : *adapters) {
    if (a.type == platform::AdapterType::SoftwareLoopback) return a.id;
  }
  return 0;
#else
  return ::if_nametoindex("lo");
#endif
}

// Whether path-MTU discovery reads "do"; nullopt when the system has no
// such option.
inline std::optional<bool> path_mtu_discovery_do(std::uintptr_t fd) {
  auto v = int_option(fd, IPPROTO_IP, IP_MTU_DISCOVER);
  if (!v) return std::nullopt;
  return *v == IP_PMTUDISC_DO;
}

}  // namespace zelmio::testing
