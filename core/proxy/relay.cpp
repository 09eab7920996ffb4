#include "core/proxy/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_error.h"
#include "core/context/timings.h"
#include "core/proxy/memory_trim.h"

namespace zelmio::core::proxy {

namespace {

namespace asio = boost::asio;
using outbound::ProxyStreamKind;
using outbound::shadowsocks::MethodFamily;

base::IoError write_zero() {
  return base::IoError(base::IoErrorKind::WriteZero, std::string(base::kWriteZeroText));
}

// The client's TCP stream as one side of the copy.
class ClientSide {
 public:
  explicit ClientSide(common::TcpTransport& s) : s_(s) {}

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> b) { return s_.read_some(b); }
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> d) { return s_.write_some(d); }
  bool flushes() const { return false; }
  base::Task<base::VoidResult> flush() { co_return base::VoidResult{}; }
  // A peer that is already gone has nothing left to be told.
  base::Task<base::VoidResult> shutdown_write() { return s_.shutdown_write(); }
  // Bytes that a read would deliver at once.
  std::size_t available() const {
    boost::system::error_code ec;
    return s_.socket().available(ec);
  }

 private:
  common::TcpTransport& s_;
};

// The routed stream as the other side.
class OutboundSide {
 public:
  explicit OutboundSide(AutoProxyStream& s) : s_(s) {}

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> b) { return s_.read_some(b); }
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> d) { return s_.write_some(d); }
  // Only some outbound forms hold bytes back; asking the client socket
  // whether more is coming costs a system call per chunk for the others.
  bool flushes() const { return s_.holds_back(); }
  base::Task<base::VoidResult> flush() { return s_.flush(); }
  base::Task<base::VoidResult> shutdown_write() { return s_.shutdown_write(); }
  std::size_t available() const { return 0; }

 private:
  AutoProxyStream& s_;
};

// What the two directions of one relay tell its half-close watch. All three
// run on the relay's strand.
struct RelayWatch {
  explicit RelayWatch(const base::Executor& ex) : ended(ex, asio::steady_timer::time_point::max()) {}
  // Cancelled (so its wait completes) when the first direction has ended.
  asio::steady_timer ended;
  // Reads that brought bytes, in either direction.
  std::uint64_t progress = 0;
  int directions_done = 0;
};

// Once one side has ended its stream, the relay lives on only while the
// other direction moves: a quiet spell of the half-closed limit ends it.
base::Task<void> watch_half_close(RelayWatch& watch) {
  if (watch.directions_done == 0) (void)co_await watch.ended.async_wait(asio::as_tuple(asio::use_awaitable));
  auto limit = engine::engine_timings().half_closed_idle;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // A wait that ended because the whole relay is over.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    std::uint64_t seen = watch.progress;
    timer.expires_after(limit);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (watch.progress == seen) co_return;
  }
}

// One direction: read a chunk, write it out, repeat; at the reader's end,
// flush and shut down the writer's sending side. The writer is flushed only
// when the reader has nothing more to give at once, so a busy stream is not
// flushed chunk by chunk.
template <class Reader, class Writer>
base::Task<base::Result<std::uint64_t>> copy_one_way(Reader& reader, Writer& writer, CopyBuffer& buf,
                                                     RelayWatch& watch) {
  for (;;) {
    if (buf.position == buf.filled && !buf.read_done) {
      // A read that left room in its buffer drained the socket, so nothing
      // more waits there: only after a full one is the socket asked.
      if (buf.need_flush && writer.flushes() && (!buf.last_read_full || reader.available() == 0)) {
        if (auto f = co_await writer.flush(); !f) co_return std::unexpected(f.error());
        buf.need_flush = false;
      }
      auto n = co_await reader.read_some(buf.space());
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) {
        buf.read_done = true;
      } else {
        buf.last_read_full = *n == buf.space().size();
        buf.position = 0;
        buf.filled = *n;
        ++watch.progress;
      }
    }
    while (buf.position < buf.filled) {
      auto w = co_await writer.write_some(buf.space().subspan(buf.position, buf.filled - buf.position));
      if (!w) co_return std::unexpected(w.error());
      if (*w == 0) co_return std::unexpected(write_zero());
      buf.position += *w;
      buf.amount += *w;
      buf.need_flush = true;
    }
    // A read that filled the small buffer says more is coming: the next
    // ones take the full buffer, until a read fits the small one again.
    if (!buf.holds_full() && buf.filled == buf.small_size() && buf.size > buf.small_size()) {
      buf.bytes.reset(new std::uint8_t[buf.size]);
    } else if (buf.holds_full() && buf.filled <= buf.small_size()) {
      buf.bytes.reset();
    }
    buf.position = 0;
    buf.filled = 0;
    if (buf.read_done) {
      if (auto f = co_await writer.flush(); !f) co_return std::unexpected(f.error());
      buf.need_flush = false;
      if (auto s = co_await writer.shutdown_write(); !s) co_return std::unexpected(s.error());
      if (++watch.directions_done == 1) watch.ended.cancel();
      co_return buf.amount;
    }
  }
}

// Stops the other direction as soon as one fails, everything when the
// half-close watch gives up, and the watch once both directions are done.
struct StopWhenOver {
  const RelayWatch* watch;
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const base::Result<std::uint64_t>& r) const {
    if (e || !r || watch->directions_done == 2) return asio::cancellation_type::all;
    return asio::cancellation_type::none;
  }
  asio::cancellation_type_t operator()(const std::exception_ptr&) const { return asio::cancellation_type::all; }
};

base::Result<std::uint64_t> outcome(const std::exception_ptr& e, base::Result<std::uint64_t> r) {
  if (e) return base::fail_other("relay direction failed");
  return r;
}

struct FirstData {
  base::Bytes bytes;     // empty when the wait ran out first
  bool ended = false;    // the client closed without sending
};

// The client's first bytes, one read, waited for up to the first-data time.
// One timer cancels the wait for readability; no buffer is held while the
// client is silent. Bytes that arrive as the time runs out are still taken,
// never dropped.
base::Task<base::Result<FirstData>> first_client_data(common::TcpTransport& client) {
  struct Wait {
    asio::cancellation_signal cancel;
    bool timed_out = false;
  };
  auto ex = co_await asio::this_coro::executor;
  auto outer = co_await asio::this_coro::cancellation_state;
  auto& socket = client.socket();
  // Shared with the timer's handler, which may run after this frame is gone.
  auto wait = std::make_shared<Wait>();
  asio::steady_timer timer(ex, engine::engine_timings().first_data_wait);
  timer.async_wait([wait](boost::system::error_code ec) {
    if (ec) return;
    wait->timed_out = true;
    wait->cancel.emit(asio::cancellation_type::all);
  });
  // A stop of the relay reaches the wait as well.
  auto slot = outer.slot();
  if (slot.is_connected()) slot.assign([wait](asio::cancellation_type type) { wait->cancel.emit(type); });
  auto [wait_ec] = co_await socket.async_wait(
      asio::socket_base::wait_read, asio::bind_cancellation_slot(wait->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
  if (slot.is_connected()) slot.clear();
  timer.cancel();
  FirstData first;
  if (wait_ec) {
    if (wait_ec != asio::error::operation_aborted || !wait->timed_out) co_return std::unexpected(base::io_error(wait_ec));
    // Bytes that came just as the time ran out are taken all the same.
    if (socket.available(wait_ec) == 0) co_return first;
  }
  first.bytes.resize(kFirstDataBufferSize);
  // The socket is readable, so this read completes at once.
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(first.bytes), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) {
    first.ended = true;
    co_return first;
  }
  if (ec) co_return std::unexpected(base::io_error(ec));
  first.bytes.resize(n);
  co_return first;
}

}  // namespace

CopyBuffer copy_buffer_new(std::size_t size) {
  CopyBuffer b;
  b.size = size;
  return b;
}

RelayBufferSizes outbound_buffer_sizes(const outbound::ProxyStream& stream) {
  switch (stream.kind()) {
    case ProxyStreamKind::Shadowsocks:
    case ProxyStreamKind::ShadowsocksObfs:
    case ProxyStreamKind::ShadowsocksShadowTls:
      if (auto m = stream.method()) {
        auto family = outbound::shadowsocks::method_family(*m);
        if (family == MethodFamily::Aead) return {16399, 16383};
        if (family == MethodFamily::Aead2022) return {65551, 65535};
      }
      return {4096, 4096};
    case ProxyStreamKind::Socks5:
    case ProxyStreamKind::AnyTls: return {4096, 4096};
  }
  return {4096, 4096};
}

base::Task<base::Result<CopyAmounts>> copy_bidirectional_counted(AutoProxyStream& stream, common::TcpTransport& client,
                                                                 CopyBuffer outbound_to_client,
                                                                 CopyBuffer client_to_outbound) {
  auto ex = co_await asio::this_coro::executor;
  ClientSide client_side(client);
  OutboundSide outbound_side(stream);
  RelayWatch watch(ex);
  // Both directions and the watch run on this task's strand, so they
  // interleave and never run at the same time.
  auto [order, e1, r1, e2, r2, e3] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, copy_one_way(outbound_side, client_side, outbound_to_client, watch), asio::deferred),
          asio::co_spawn(ex, copy_one_way(client_side, outbound_side, client_to_outbound, watch), asio::deferred),
          asio::co_spawn(ex, watch_half_close(watch), asio::deferred))
          .async_wait(StopWhenOver{&watch}, asio::use_awaitable);
  (void)e3;
  auto down = outcome(e1, std::move(r1));
  auto up = outcome(e2, std::move(r2));
  // The error of the direction that failed first.
  for (std::size_t i : order) {
    if (i == 2) {
      if (watch.directions_done < 2) co_return base::fail(base::IoErrorKind::TimedOut, "half-closed relay idle");
      continue;
    }
    const auto& r = i == 0 ? down : up;
    if (!r) co_return std::unexpected(r.error());
  }
  co_return CopyAmounts{*down, *up};
}

base::Task<base::VoidResult> socks_establish_tunnel(common::TcpTransport& client, AutoProxyStream& stream,
                                                    std::span<const std::uint8_t> early) {
  LiveRelay live(co_await asio::this_coro::executor);
  if (!early.empty()) {
    if (auto w = co_await base::write_all(stream, early); !w) co_return w;
  } else if (!stream.is_direct()) {
    auto first = co_await first_client_data(client);
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (first->ended) co_return base::VoidResult{};
    if (!first->bytes.empty()) {
      if (auto w = co_await base::write_all(stream, base::ByteView(first->bytes)); !w) co_return w;
    } else {
      // Nothing from the client: an empty write lets a line whose server
      // speaks first send its request header alone.
      if (auto w = co_await stream.write_some(std::span<const std::uint8_t>()); !w) {
        co_return std::unexpected(std::move(w.error()));
      }
    }
  }

  auto sizes = stream.is_direct() ? RelayBufferSizes{kDirectBufferSize, kDirectBufferSize}
                                  : outbound_buffer_sizes(stream.proxied()->stream);
  (void)co_await copy_bidirectional_counted(stream, client, copy_buffer_new(sizes.outbound_to_client),
                                            copy_buffer_new(sizes.client_to_outbound));
  co_return base::VoidResult{};
}

}  // namespace zelmio::core::proxy
