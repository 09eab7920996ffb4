/*
 * Resolves a host name to its addresses through the operating system, off the calling coroutine's
 * thread. bare_resolve asks whichever resolver it is given and gives failures one uniform text;
 * SystemResolver moves the blocking system_lookup onto a pool. An empty answer passes through the
 * resolver as a success and becomes an error in bare_resolve.
 */
#include "core/dns/bare_resolve.h"

#include <algorithm>
#include <cstring>

#include <netdb.h>

namespace zelmio::core::dns {

namespace {

using Answer = std::expected<std::vector<IpAddress>, std::string>;

Answer system_lookup(const std::string& name) {
  // c_str() ends at the first NUL, so "a\0b" would silently be looked up as "a".
  if (name.find('\0') != std::string::npos) return std::unexpected(std::string("name contains a NUL byte"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  // On failure there is no list to free, so returning early leaks nothing.
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  std::vector<IpAddress> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    IpAddress ip;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      boost::asio::ip::address_v4::bytes_type b;
      // Both sides hold the address in network byte order, so the bytes are copied without
      // swapping.
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, b.size());
      ip = boost::asio::ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, b.size());
      ip = boost::asio::ip::address_v6(b);
    } else {
      continue;
    }
    // A linear search drops repeats while keeping the system's order of preference, which a sorted
    // set would lose.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeaddrinfo(list);
  return out;
}

class SystemResolver final : public BareResolver {
 public:
  explicit SystemResolver(std::function<base::BlockingPool*()> pool) : pool_(std::move(pool)) {}

  base::Task<Answer> lookup_ip(std::string name) const override {
    // The getter is asked at each look-up, so the pool may appear after the resolver was made; an
    // empty getter counts as no pool.
    base::BlockingPool* pool = pool_ ? pool_() : nullptr;
    if (!pool) co_return std::unexpected(std::string("no blocking pool"));
    // run_blocking speaks Result; carry the resolver's text through it. The
    // job is a named local: a closure holding a string must not be a
    // temporary of the co_await expression (GCC 12 destroys those twice).
    auto job = [name = std::move(name)]() -> base::Result<Answer> { return system_lookup(name); };
    auto r = co_await base::run_blocking(*pool, std::move(job));
    // Two layers of failure: this one is the blocking run itself, while a failed look-up travels
    // inside the Answer returned below.
    if (!r) co_return std::unexpected(r.error().display());
    co_return std::move(*r);
  }

 private:
  std::function<base::BlockingPool*()> pool_;
};

}  // namespace

base::Task<base::Result<std::vector<IpAddress>>> bare_resolve(const BareResolver& resolver, std::string name) {
  // The name is passed as a copy because the error texts below still need it.
  auto answer = co_await resolver.lookup_ip(name);
  if (!answer) co_return base::fail_other("[DNS] bare resolve " + name + " failed,err:" + answer.error());
  if (answer->empty()) co_return base::fail_other("[DNS] bare resolve " + name + " failed,err:no address found");
  co_return std::move(*answer);
}

std::shared_ptr<const BareResolver> make_system_resolver(std::function<base::BlockingPool*()> pool) {
  return std::make_shared<SystemResolver>(std::move(pool));
}

}  // namespace zelmio::core::dns
