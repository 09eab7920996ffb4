/*
 * Turns a domain name into IP addresses and opens a TCP stream to the first one that accepts. The
 * blocking system call runs on the engine runtime's pool, so the coroutine is suspended meanwhile
 * instead of holding up its executor. Failures travel back as error results.
 */
#include "core/proxy/resolve.h"

#include <algorithm>
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>

#include "base/runtime.h"
#include "core/engine/context.h"
#include "core/engine/state.h"

namespace zelmio::core::proxy {

namespace {

using boost::asio::ip::address;

base::Result<std::vector<address>> system_lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // getaddrinfo returns its own error code, which is why gai_strerror supplies the text; on
  // failure there is no list to free.
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return base::fail_other("[DNS] bare resolve " + name + " failed,err:" + ::gai_strerror(rc));
  }
  std::vector<address> out;
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.emplace_back(boost::asio::ip::address_v4(b));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      out.emplace_back(boost::asio::ip::address_v6(b));
    }
  }
  ::freeaddrinfo(res);
  // The system lists an address once per socket type it can serve; keep the first.
  std::vector<address> unique;
  for (const auto& a : out) {
    // The linear search preserves resolver order: A, B, A becomes A, B.
    if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(a);
  }
  return unique;
}

}  // namespace

base::Task<base::Result<std::vector<address>>> bare_resolve(const engine::AppContext&, std::string name) {
  auto slot = engine::engine_runtime_slot();
  base::BlockingPool* pool = nullptr;
  if (slot) {
    // An empty runtime pointer leaves pool null, which becomes the error below.
    if (auto guard = slot->read(); guard && **guard) pool = &(**guard)->blocking_pool();
  }
  if (pool == nullptr) co_return base::fail_other("[DNS] bare resolve " + name + " failed,err:no runtime");
  // The lambda owns a copy of the name because it runs on a pool thread.
  auto lookup = [name] { return system_lookup(name); };
  co_return co_await base::run_blocking(*pool, std::move(lookup));
}

base::Task<base::Result<relay::TcpStream>> resolve_and_connect(const engine::AppContext& context,
                                                               common::Address server) {
  if (const auto* sa = server.socket_addr()) co_return co_await relay::tcp_connect_with_opts(*sa, context.connect_opts);
  const auto& domain = *server.domain();
  auto ips = co_await bare_resolve(context, domain.name);
  if (!ips) co_return std::unexpected(ips.error());
  if (ips->empty()) co_return base::fail_other("[DNS]look up " + domain.name + " failed,no found ip");
  // Addresses are tried one after another, and each failure overwrites this, so if two addresses
  // both fail the caller gets the second one's error. The empty check above guarantees at least
  // one attempt.
  base::IoError last;
  for (const auto& ip : *ips) {
    boost::asio::ip::tcp::endpoint ep(ip, domain.port);
    auto stream = co_await relay::tcp_connect_with_opts(common::socket_addr_from_endpoint(ep), context.connect_opts);
    if (stream) co_return std::move(*stream);
    last = stream.error();
  }
  co_return std::unexpected(last);
}

}  // namespace zelmio::core::proxy
