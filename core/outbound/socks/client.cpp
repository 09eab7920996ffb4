/*
 * Runs a SOCKS5 exchange of two round trips on one TCP stream, first the greeting and the chosen
 * method, then the CONNECT request and its reply. Each step must succeed before the next is sent,
 * and the first failure ends the exchange as a SocksError. When the connection is opened here as
 * well, the stream is handed out only after the exchange has succeeded.
 */
#include "core/outbound/socks/client.h"

#include "core/context/context.h"
#include "core/common/socks/io.h"
#include "core/outbound/resolve.h"

namespace zelmio::core::outbound::socks {

using namespace common::socks;

base::Task<std::expected<void, SocksError>> socks5_client_handshake(relay::TcpStream& stream,
                                                                    common::Address target) {
  base::Bytes out;
  static constexpr std::uint8_t kNoAuth[] = {kMethodNoAuth};
  if (auto w = socks5_write_handshake_request(kNoAuth, out); !w) co_return std::unexpected(SocksError(w.error()));
  if (auto w = co_await write_message(stream, out); !w) co_return std::unexpected(SocksError(w.error()));

  base::Bytes buf;
  auto method = co_await read_message<std::uint8_t, SocksError>(stream, buf, socks5_decode_handshake_response);
  if (!method) co_return std::unexpected(method.error());
  // Only one method was offered, so any other answer, including a refusal, ends the exchange
  // before the target is sent.
  if (*method != kMethodNoAuth) co_return std::unexpected(socks5_unexpected_method_error(*method));

  // The greeting's bytes must not go out again in front of the request.
  out.clear();
  if (auto w = socks5_write_request_header(Socks5Command::Connect, target, out); !w) {
    co_return std::unexpected(SocksError(w.error()));
  }
  if (auto w = co_await write_message(stream, out); !w) co_return std::unexpected(SocksError(w.error()));

  auto reply = co_await read_message<Socks5ReplyHeader, SocksError>(stream, buf, socks5_decode_response_header);
  if (!reply) co_return std::unexpected(reply.error());
  // A reply can be well formed and still be a refusal, so its code is checked apart from the
  // decoding.
  if (reply->reply.code != Socks5Reply::kSucceeded) co_return std::unexpected(SocksError(reply->reply));
  co_return std::expected<void, SocksError>{};
}

base::Task<std::expected<relay::TcpStream, SocksError>> socks5_client_connect(
    std::shared_ptr<const engine::AppContext> context, common::Address server, common::Address target) {
  auto stream = co_await resolve_and_connect(*context, std::move(server));
  if (!stream) co_return std::unexpected(SocksError(stream.error()));
  auto done = co_await socks5_client_handshake(*stream, std::move(target));
  if (!done) co_return std::unexpected(done.error());
  co_return std::move(*stream);
}

}  // namespace zelmio::core::outbound::socks
