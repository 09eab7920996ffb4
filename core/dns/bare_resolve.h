#pragma once
// The engine's plain ("bare") resolver, as the routing and DIRECT
// connections see it: a name in, its IPv4 and IPv6 addresses out.
//
// Until the engine's own DNS resolvers exist, the only implementation asks
// the operating system (getaddrinfo on a blocking pool). That stand-in
// cannot bind its traffic to the physical interface, reads the hosts file
// and ignores the configured upstreams; the DNS resolvers replace it behind
// this same interface.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "base/runtime.h"
#include "base/task.h"

namespace zelmio::core::dns {

using IpAddress = boost::asio::ip::address;

class BareResolver {
 public:
  virtual ~BareResolver() = default;
  // The A and AAAA answers together, in answer order, or the resolver's
  // error text. Safe to call from many tasks at once.
  virtual base::Task<std::expected<std::vector<IpAddress>, std::string>> lookup_ip(std::string name) const = 0;
};

// The look-up the engine calls: I/O errors of kind Other read
// "[DNS] bare resolve " + name + " failed,err:" + the resolver's text.
// An answer without any address counts as failed.
base::Task<base::Result<std::vector<IpAddress>>> bare_resolve(const BareResolver& resolver, std::string name);

// The operating system's resolver, run on the pool that `pool` yields at
// each look-up (nothing: the look-up fails).
std::shared_ptr<const BareResolver> make_system_resolver(std::function<base::BlockingPool*()> pool);

}  // namespace zelmio::core::dns
