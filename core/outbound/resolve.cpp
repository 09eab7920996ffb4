#include "core/outbound/resolve.h"

#include <boost/asio/this_coro.hpp>

#include "core/dns/bare_resolve.h"
#include "core/context/context.h"

namespace zelmio::core::outbound {

base::Task<base::Result<std::vector<dns::IpAddress>>> lookup_name(const engine::AppContext& context,
                                                                std::string name) {
  // The task holds its own reference to the resolver, so it may outlive
  // this wait.
  auto ex = co_await boost::asio::this_coro::executor;
  base::AbortOnDrop<base::Result<std::vector<dns::IpAddress>>> lookup(base::spawn(
      ex, [](std::shared_ptr<const dns::BareResolver> resolver,
             std::string name) -> base::Task<base::Result<std::vector<dns::IpAddress>>> {
        co_return co_await dns::bare_resolve(*resolver, std::move(name));
      }(context.bare_resolver, std::move(name))));
  auto outcome = co_await lookup.handle().join();
  if (!outcome) co_return base::fail_other(outcome.error().display());
  co_return std::move(*outcome);
}

base::Task<base::Result<relay::TcpStream>> resolve_and_connect(const engine::AppContext& context,
                                                               common::Address server) {
  if (const auto* sa = server.socket_addr()) co_return co_await relay::tcp_connect_with_opts(*sa, context.connect_opts);
  const auto& domain = *server.domain();
  auto ips = co_await lookup_name(context, domain.name);
  if (!ips) co_return std::unexpected(ips.error());
  if (ips->empty()) co_return base::fail_other("[DNS]look up " + domain.name + " failed,no found ip");
  base::IoError last;
  for (const auto& ip : *ips) {
    boost::asio::ip::tcp::endpoint ep(ip, domain.port);
    auto stream = co_await relay::tcp_connect_with_opts(common::socket_addr_from_endpoint(ep), context.connect_opts);
    if (stream) co_return std::move(*stream);
    last = stream.error();
  }
  co_return std::unexpected(last);
}

}  // namespace zelmio::core::outbound
