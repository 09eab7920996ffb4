#include "core/proxy/relay.h"

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_error.h"
#include "base/deadline.h"
#include "base/runtime.h"
#include "core/common/time_limit.h"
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
  bool ends_with_socket() const { return true; }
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
  bool ends_with_socket() const { return s_.ends_with_socket(); }
  std::size_t available() const { return 0; }

 private:
  AutoProxyStream& s_;
};

// What the two directions of one relay share with the watch that ends a
// half-closed relay gone quiet. The directions run on the relay's executor;
// the watch is one of the loop's deadlines, armed when the first direction
// ends and checked each time it strikes: no timer and no task of its own
// while both directions run.
struct RelayWatch {
  asio::cancellation_signal stop;  // ends the whole copy
  std::uint64_t progress = 0;      // reads that brought bytes, either way
  std::uint64_t seen = 0;          // progress when the watch last looked
  int directions_done = 0;
  bool idle_ended = false;         // the watch ended the copy
  bool over = false;               // the copy has returned
};

// Checks, each half-closed limit, that the open direction still moves;
// a quiet spell ends the copy.
void arm_half_close(const std::shared_ptr<RelayWatch>& watch, base::Deadline& deadline, const base::Executor& ex) {
  watch->seen = watch->progress;
  deadline.set(ex, engine::engine_timings().half_closed_idle, [watch, &deadline, ex] {
    asio::dispatch(ex, [watch, &deadline, ex] {
      if (watch->over) return;
      if (watch->progress != watch->seen) {
        arm_half_close(watch, deadline, ex);
        return;
      }
      watch->idle_ended = true;
      watch->stop.emit(asio::cancellation_type::all);
    });
  });
}

// One direction: read a chunk, write it out, repeat; at the reader's end,
// flush and shut down the writer's sending side. The writer is flushed only
// when the reader has nothing more to give at once, so a busy stream is not
// flushed chunk by chunk.
template <class Reader, class Writer>
base::Task<base::Result<std::uint64_t>> copy_one_way(Reader& reader, Writer& writer, CopyBuffer& buf,
                                                     RelayWatch& watch, const std::function<void()>& on_end) {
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
      // The last direction to end closes both sockets right after: where
      // the writer's end of stream is its socket's, the close sends it, and
      // a shutdown first would be a system call for nothing.
      const bool last = watch.directions_done == 1;
      if (!last || !writer.ends_with_socket()) {
        if (auto s = co_await writer.shutdown_write(); !s) co_return std::unexpected(s.error());
      }
      if (++watch.directions_done == 1) on_end();
      co_return buf.amount;
    }
  }
}

// Stops the other direction as soon as one fails.
struct StopWhenOver {
  const RelayWatch* watch;
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const base::Result<std::uint64_t>& r) const {
    if (e || !r || watch->directions_done == 2) return asio::cancellation_type::all;
    return asio::cancellation_type::none;
  }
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
// The read is the reactor's own (its attempt comes first, then the wait),
// cut off by one of the loop's deadlines. Bytes that arrive as the time
// runs out are still taken, never dropped.
base::Task<base::Result<FirstData>> first_client_data(common::TcpTransport& client) {
  auto ex = co_await asio::this_coro::executor;
  auto outer = co_await asio::this_coro::cancellation_state;
  auto& socket = client.socket();
  // Shared with the deadline's action, which may run after this frame is gone.
  auto wait = std::make_shared<common::LimitRace>();
  base::Deadline deadline;
  common::cut_off_after(deadline, ex, engine::engine_timings().first_data_wait, wait);
  // A stop of the relay reaches the read as well.
  auto slot = outer.slot();
  if (slot.is_connected()) slot.assign([wait](asio::cancellation_type type) { wait->cancel.emit(type); });
  FirstData first;
  first.bytes.resize(kFirstDataBufferSize);
  auto [ec, n] = co_await socket.async_read_some(
      asio::buffer(first.bytes), asio::bind_cancellation_slot(wait->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
  wait->done = true;
  if (slot.is_connected()) slot.clear();
  deadline.clear();
  if (ec == asio::error::operation_aborted && wait->expired) {
    // Bytes that came just as the time ran out are taken all the same.
    boost::system::error_code late;
    if (!socket.non_blocking()) socket.non_blocking(true, late);
    n = socket.read_some(asio::buffer(first.bytes), late);
    ec = late == asio::error::would_block || late == asio::error::try_again ? boost::system::error_code() : late;
    if (!ec && n == 0) {
      first.bytes.clear();
      co_return first;
    }
  }
  if (ec == asio::error::eof) {
    first.bytes.clear();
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
  auto outer = co_await asio::this_coro::cancellation_state;
  ClientSide client_side(client);
  OutboundSide outbound_side(stream);
  // Shared with the watch's action, which may run after this frame has gone.
  auto watch = std::make_shared<RelayWatch>();
  base::Deadline half_close;
  // From the end of the first direction on, the connection no longer counts
  // as work for its loop when the next connection is placed.
  std::optional<base::ClosingMark> closing;
  const std::function<void()> on_end = [&] {
    closing.emplace();
    arm_half_close(watch, half_close, ex);
  };
  // A stop of the relay's task reaches both directions through the group.
  auto slot = outer.slot();
  if (slot.is_connected()) slot.assign([watch](asio::cancellation_type type) { watch->stop.emit(type); });
  // Both directions run on this task's executor, so they interleave and
  // never run at the same time.
  auto [order, e1, r1, e2, r2] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, copy_one_way(outbound_side, client_side, outbound_to_client, *watch, on_end),
                         asio::deferred),
          asio::co_spawn(ex, copy_one_way(client_side, outbound_side, client_to_outbound, *watch, on_end),
                         asio::deferred))
          .async_wait(StopWhenOver{watch.get()},
                      asio::bind_cancellation_slot(watch->stop.slot(), asio::use_awaitable));
  watch->over = true;
  if (slot.is_connected()) slot.clear();
  half_close.clear();
  if (watch->idle_ended && watch->directions_done < 2) {
    co_return base::fail(base::IoErrorKind::TimedOut, "half-closed relay idle");
  }
  auto down = outcome(e1, std::move(r1));
  auto up = outcome(e2, std::move(r2));
  // The error of the direction that failed first.
  for (std::size_t i : order) {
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
