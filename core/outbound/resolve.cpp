/*
 * Turns names into addresses, and a server's address into a connected stream, with the resolvers
 * and connect options of the context. A missing plain resolver is an error for every name, even
 * when a secure one is present; a socket address needs neither.
 */
#include "core/outbound/resolve.h"

#include <algorithm>

#include "core/dns/resolver.h"
#include "core/context/context.h"

namespace zelmio::core::outbound {

base::Task<base::Result<std::vector<dns::IpAddress>>> lookup_name(const engine::AppContext& context,
                                                                std::string name) {
  // The resolver is shared with tasks that may outlive this one.
  auto resolver = context.bare_resolver;
  if (!resolver) co_return base::fail_other("[DNS] bare resolve " + name + " failed,err:no resolver");
  co_return co_await dns::bare_resolve(*resolver, std::move(name));
}

base::Task<base::Result<relay::TcpStream>> resolve_and_connect(const engine::AppContext& context,
                                                               common::Address server) {
  if (const auto* sa = server.socket_addr()) co_return co_await relay::tcp_connect_with_opts(*sa, context.connect_opts);
  // The reference points into `server`, which is passed by value and so lives in the coroutine
  // frame across the waits below.
  const auto& domain = *server.domain();
  auto secure = context.secure_resolver;
  auto bare = context.bare_resolver;
  if (!bare) co_return base::fail_other("[DNS] bare resolve " + domain.name + " failed,err:no resolver");
  auto ips = co_await dns::resolve_line_server_name(secure.get(), *bare, domain.name);
  if (!ips) co_return std::unexpected(ips.error());
  auto pick = std::find_if(ips->begin(), ips->end(), [](const dns::IpAddress& ip) { return ip.is_v4(); });
  // Without an IPv4 address the first answer is taken. For an empty list begin() equals end(),
  // which the next line catches before the iterator is dereferenced.
  if (pick == ips->end()) pick = ips->begin();
  if (pick == ips->end()) co_return base::fail_other("[DNS]look up " + domain.name + " failed,no found ip");
  boost::asio::ip::tcp::endpoint ep(*pick, domain.port);
  co_return co_await relay::tcp_connect_with_opts(common::socket_addr_from_endpoint(ep), context.connect_opts);
}

}  // namespace zelmio::core::outbound
