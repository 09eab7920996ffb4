#include "core/inbound/dns/resolver.h"

#include "core/common/time_limit.h"
#include "core/context/state.h"
#include "core/outbound/datagram.h"

namespace zelmio::core::inbound::dns {

namespace {

// Sends the query and waits for the reply that carries its ID. An error of
// the path itself is marked, so that the caller drops the path.
struct Exchange {
  base::Result<wire::Message> reply;
  bool path_failed = false;
};

base::Task<Exchange> exchange(proxy::ProxiedDnsClient& client, base::ByteView query, std::uint16_t id) {
  if (auto sent = co_await outbound::outbound_datagram_send(client.mon, client.target, query); !sent) {
    co_return Exchange{std::unexpected(sent.error()), true};
  }
  base::Bytes buffer;
  for (;;) {
    auto got = co_await outbound::outbound_datagram_recv(client.mon, buffer);
    if (!got) co_return Exchange{std::unexpected(got.error()), true};
    auto decoded = wire::decode_message(base::ByteView(buffer).first(got->len));
    auto* reply = std::get_if<wire::Message>(&decoded);
    if (!reply) {
      co_return Exchange{base::fail(base::IoErrorKind::InvalidData,
                                    std::string(wire::decode_error_text(std::get<wire::DecodeError>(decoded)))),
                         false};
    }
    // A late answer to an earlier query, or anything else that is not ours.
    if (reply->header.id != id) continue;
    co_return Exchange{std::move(*reply), false};
  }
}

}  // namespace

base::Task<base::Result<wire::Message>> dns_upstream_query(const wire::Message& request,
                                                          std::shared_ptr<const LocalDnsHandler> handler) {
  auto slot = handler->upstream;
  auto [ec, guard] = co_await slot->lock->lock(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return base::fail(base::IoErrorKind::Interrupted, "local dns upstream lock abandoned");
  // A path opened on a line the engine no longer uses would carry the
  // query to the wrong server.
  if (slot->client && !slot->client->still_focused(*handler->focus)) slot->client.reset();
  if (!slot->client) {
    auto opened = co_await proxy::dns_upstream_open_datagram(handler->proxy_upstream, handler->context, handler->focus);
    if (!opened) co_return std::unexpected(opened.error());
    slot->client.emplace(std::move(*opened));
  }

  wire::Message query = request;
  std::uint16_t id = wire::random_query_id();
  query.header.id = id;
  auto wire_query = wire::encode_message(query);
  if (!wire_query) co_return base::fail(base::IoErrorKind::InvalidInput, "dns request cannot be encoded");

  auto done = co_await common::within(wire::resolver_settings().request_timeout,
                                      exchange(*slot->client, *wire_query, id));
  if (!done) co_return base::fail(base::IoErrorKind::TimedOut, "request timed out");
  if (done->path_failed) slot->client.reset();
  if (!done->reply) co_return std::unexpected(done->reply.error());
  auto reply = std::move(*done->reply);
  reply.header.id = request.header.id;
  co_return reply;
}

}  // namespace zelmio::core::inbound::dns
