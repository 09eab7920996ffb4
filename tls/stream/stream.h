#pragma once
// The asynchronous TLS stream: a ClientConnection joined to a byte transport
// on the runtime. tls_connect drives the handshake and gives the stream (or
// the error with the transport back); the stream then reads and writes
// plaintext, flushes and shuts down with close_notify.
//
//   TlsConnector connector{config};
//   auto stream = co_await tls_connect(connector, name, std::move(tcp), alpn);
//   if (!stream) ...stream.error().error / .transport...
//   co_await stream->write_some(request);
//   co_await stream->read_some(buf);
//
// The transport is any base::AsyncStream, and so is the TLS stream. One read
// and one write may be in flight at the same time from two coroutines, which
// must run on one strand: the connection is then only ever touched by one of
// them at a time. Records the reading side queues (alerts, key-update answers)
// leave with the next write, flush or shutdown.
//
// Failures are IoError values. A TLS failure is InvalidData with the TLS
// error's text; the TlsError itself stays readable through connection().
//
// 0-RTT: a connector with `early_data` set hands the stream back before the
// handshake when the connection offers early data. Writes then go out as
// early data while the ticket's allowance lasts (every byte taken is also
// retained); the first write beyond it, a flush, a shutdown or a read
// completes the handshake, and when the server refused the early data the
// retained bytes are sent again as ordinary data before anything else. In
// that state one coroutine at a time uses the stream.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "base/task.h"
#include "tls/client/client_conn.h"
#include "tls/client/early_data.h"
#include "tls/msgs/io.h"

namespace zelmio::tls {

inline constexpr std::string_view kHandshakeEofText = "tls handshake eof";
inline constexpr std::string_view kNoCloseNotifyText = "peer closed connection without sending TLS close_notify";

// A TLS error as it leaves the stream.
inline base::IoError tls_io_error(base::IoErrorKind kind, const TlsError& error) {
  return base::IoError(kind, error.display());
}

// Makes connections from one shared configuration.
struct TlsConnector {
  std::shared_ptr<const ClientConfig> config;
  // Streams start in the early-data state when their connection offers 0-RTT.
  bool early_data = false;
};

template <base::AsyncStream T>
class TlsStream {
 public:
  TlsStream(std::unique_ptr<ClientConnection> connection, T transport)
      : conn_(std::move(connection)), transport_(std::move(transport)) {}
  TlsStream(TlsStream&&) = default;
  TlsStream& operator=(TlsStream&&) = default;

  // Plaintext into buf; 0 is the clean end (close_notify), or an empty buf.
  // A read may take the data of several records: records opened by one
  // transport read are copied straight into buf as far as it goes.
  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    if (!readable_ || buf.empty()) co_return std::size_t{0};
    if (early_state_) {
      std::span<const base::ByteView> nothing;
      auto finished = co_await early_data_step(nothing);
      if (!finished) co_return std::unexpected(std::move(finished.error()));
    }
    CommonState& common = conn_->common();
    while (true) {
      if (std::size_t k = common.plaintext_in.read(buf)) co_return k;
      if (common.close_notify_received) {
        readable_ = false;
        co_return std::size_t{0};
      }
      if (common.transport_eof_seen) {
        co_return base::fail(base::IoErrorKind::UnexpectedEof, std::string(kNoCloseNotifyText));
      }
      auto n = co_await read_records(buf);
      if (!n) {
        if (n.error().kind() == base::IoErrorKind::ConnectionAborted) readable_ = false;
        co_return std::unexpected(std::move(n.error()));
      }
      if (*n > 0) co_return *n;
    }
  }

  // Takes all of data (queued as records and sent) unless the connection
  // fails; an empty data takes nothing and sends nothing.
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) {
    base::ByteView one[] = {data};
    co_return co_await write_vectored(one);
  }

  // The slices in order as one piece of plaintext.
  base::Task<base::Result<std::size_t>> write_vectored(std::span<const base::ByteView> slices) {
    if (early_state_) {
      auto early = co_await early_data_step(slices);
      if (!early) co_return std::unexpected(std::move(early.error()));
      if (*early > 0) co_return *early;
    }
    std::size_t total = 0;
    for (auto s : slices) total += s.size();
    std::size_t taken = 0;
    std::vector<base::ByteView> rest(slices.begin(), slices.end());
    while (taken < total) {
      auto n = conn_->write_plaintext(rest);
      if (!n) co_return std::unexpected(tls_io_error(base::IoErrorKind::Other, n.error()));
      taken += *n;
      drop_front(rest, *n);
      auto sent = co_await send_queued();
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      if (*n == 0) break;
    }
    co_return taken;
  }

  // Everything queued reaches the transport.
  base::Task<base::VoidResult> flush() {
    if (early_state_) {
      std::span<const base::ByteView> nothing;
      auto early = co_await early_data_step(nothing);
      if (!early) co_return std::unexpected(std::move(early.error()));
    }
    co_return co_await send_queued();
  }

  // Sends close_notify (once, and never after a fatal alert), everything
  // queued, and shuts the transport's sending side.
  base::Task<base::VoidResult> shutdown() {
    if (early_state_) {
      std::span<const base::ByteView> nothing;
      auto early = co_await early_data_step(nothing);
      if (!early) co_return std::unexpected(std::move(early.error()));
    }
    if (writable_) {
      conn_->send_close_notify();
      writable_ = false;
    }
    auto sent = co_await send_queued();
    if (!sent) co_return sent;
    auto shut = co_await transport_.shutdown_write();
    if (!shut && shut.error().kind() != base::IoErrorKind::NotConnected) co_return shut;
    co_return base::VoidResult{};
  }
  base::Task<base::VoidResult> shutdown_write() { co_return co_await shutdown(); }
  // Closes the transport at once, without close_notify.
  void close() { transport_.close(); }

  std::optional<base::Bytes> alpn_protocol() const { return conn_->common().alpn_protocol; }
  ClientConnection& connection() { return *conn_; }
  T& transport() { return transport_; }
  T into_transport() && { return std::move(transport_); }
  // The connection and the transport apart, for a protocol that keeps the
  // session to recognise the server's later records but no longer reads
  // through it.
  std::pair<std::unique_ptr<ClientConnection>, T> into_parts() && {
    return {std::move(conn_), std::move(transport_)};
  }

  // Whether writes still go out as 0-RTT data (the handshake is not done).
  bool in_early_data() const { return early_state_; }
  void start_in_early_data() { early_state_ = true; }

  // The handshake: write what is queued, read, process, until both traffic
  // directions are open; then send our last flight.
  base::Task<base::VoidResult> complete_handshake() {
    while (conn_->is_handshaking()) {
      auto sent = co_await send_queued();
      if (!sent) co_return sent;
      if (conn_->common().transport_eof_seen) {
        co_return base::fail(base::IoErrorKind::UnexpectedEof, std::string(kHandshakeEofText));
      }
      auto n = co_await read_records();
      if (!n) co_return std::unexpected(std::move(n.error()));
    }
    co_return co_await send_queued();
  }

 private:
  // Resets the writing mark even when the coroutine is abandoned.
  struct WritingMark {
    bool* flag;
    explicit WritingMark(bool* f) : flag(f) { *flag = true; }
    ~WritingMark() { *flag = false; }
    WritingMark(const WritingMark&) = delete;
    WritingMark& operator=(const WritingMark&) = delete;
  };

  // While in the early-data state: early data from `slices` (the count
  // taken, sent at once), or, when none can be taken, the end of the
  // handshake, then the retained bytes again if the server refused them
  // (0). Errors of the handshake are the stream's errors.
  base::Task<base::Result<std::size_t>> early_data_step(std::span<const base::ByteView> slices) {
    if (!early_state_) co_return std::size_t{0};
    if (early_data_writable(*conn_)) {
      std::size_t written = 0;
      for (base::ByteView slice : slices) {
        if (slice.empty()) continue;
        base::ByteView one[] = {slice};
        auto taken = write_early_data(*conn_, one);
        if (!taken) co_return std::unexpected(tls_io_error(base::IoErrorKind::Other, taken.error()));
        if (*taken == 0) break;
        retained_.insert(retained_.end(), slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(*taken));
        written += *taken;
        if (*taken < slice.size()) break;
      }
      if (written > 0) {
        auto sent = co_await send_queued();
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        co_return written;
      }
    }
    auto done = co_await complete_handshake();
    if (!done) co_return std::unexpected(std::move(done.error()));
    auto state = conn_->data().early_data_state;
    if (state != EarlyDataState::Accepted && state != EarlyDataState::AcceptedFinished) {
      while (resend_pos_ < retained_.size()) {
        base::ByteView rest[] = {base::ByteView(retained_).subspan(resend_pos_)};
        auto n = conn_->write_plaintext(rest);
        if (!n) co_return std::unexpected(tls_io_error(base::IoErrorKind::Other, n.error()));
        resend_pos_ += *n;
        auto sent = co_await send_queued();
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        if (*n == 0) co_return base::fail(base::IoErrorKind::WriteZero, std::string("early data could not be resent"));
      }
    }
    retained_.clear();
    retained_.shrink_to_fit();
    resend_pos_ = 0;
    early_state_ = false;
    co_return std::size_t{0};
  }

  static void drop_front(std::vector<base::ByteView>& slices, std::size_t n) {
    auto it = slices.begin();
    while (it != slices.end() && n >= it->size()) {
      n -= it->size();
      ++it;
    }
    slices.erase(slices.begin(), it);
    if (!slices.empty()) slices.front() = slices.front().subspan(n);
  }

  static constexpr std::size_t kGatherBelow = 4096;
  static constexpr std::size_t kGatherLimit = 16384;

  // Copies the front of the queued records, up to kGatherLimit bytes, and
  // takes none of them.
  struct GatherWriter final : TlsWriter {
    base::Bytes& into;
    explicit GatherWriter(base::Bytes& b) : into(b) {}
    [[nodiscard]] base::Result<std::size_t> write_vectored(std::span<const base::ByteView> slices) override {
      into.clear();
      for (base::ByteView slice : slices) {
        std::size_t k = std::min(slice.size(), kGatherLimit - into.size());
        into.insert(into.end(), slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(k));
        if (into.size() == kGatherLimit) break;
      }
      return std::size_t{0};
    }
  };

  static constexpr bool kTransportGathers =
      requires(T& t, std::span<const base::ByteView> s) {
        { t.write_vectored(s) } -> std::same_as<base::Task<base::Result<std::size_t>>>;
      };

  // One transport write from the front of the queued records: all of them
  // (up to the vectored limit) in one gathered write where the transport has
  // one; else small records copied together (one write each would let the
  // sender's Nagle algorithm hold the later ones until the peer's delayed
  // acknowledgement) and large ones one at a time.
  base::Task<base::Result<std::size_t>> write_front(ChunkVecBuffer& out) {
    if constexpr (kTransportGathers) {
      out.front_chunks(slices_);
      co_return co_await transport_.write_vectored(slices_);
    } else {
      base::ByteView chunk = out.front_chunk();
      if (chunk.size() < kGatherBelow && out.chunk_count() > 1) {
        GatherWriter gather{gathered_};
        (void)out.chunk_buffer_write_to(gather);
        chunk = gathered_;
      }
      co_return co_await transport_.write_some(chunk);
    }
  }

  // Writes every queued record. When the other coroutine is writing already,
  // its loop takes these records too. A transport that takes nothing is a
  // write-zero error: it would otherwise never make progress.
  base::Task<base::VoidResult> send_queued() {
    if (writing_) co_return base::VoidResult{};
    WritingMark mark(&writing_);
    ChunkVecBuffer& out = conn_->common().tls_out;
    while (!out.is_empty()) {
      auto n = co_await write_front(out);
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == 0) co_return std::unexpected(base::IoError(base::IoErrorKind::WriteZero));
      out.consume(*n);
    }
    co_return base::VoidResult{};
  }

  // One transport read, then the records it completed; their application
  // data goes straight into `into` as far as it fits. How much went there.
  // A failed connection fails at once, without reading; a TLS failure gets
  // one attempt to send its alert, and data opened before it is handed out
  // first (the failure comes with the next read).
  base::Task<base::Result<std::size_t>> read_records(std::span<std::uint8_t> into = {}) {
    if (const TlsError* failed = conn_->error()) {
      co_return std::unexpected(tls_io_error(base::IoErrorKind::InvalidData, *failed));
    }
    auto window = conn_->receive_window();
    if (!window) co_return std::unexpected(std::move(window.error()));
    if (!window->empty()) {
      auto got = co_await transport_.read_some(*window);
      if (!got) co_return std::unexpected(std::move(got.error()));
      conn_->receive_commit(*got);
    }
    std::size_t delivered = 0;
    auto processed = conn_->process_new_packets_into(into, delivered);
    if (!processed) {
      (void)co_await send_queued();
      if (delivered > 0) co_return delivered;
      co_return std::unexpected(tls_io_error(base::IoErrorKind::InvalidData, processed.error()));
    }
    co_return delivered;
  }

  std::unique_ptr<ClientConnection> conn_;
  T transport_;
  bool readable_ = true;
  bool writable_ = true;
  bool writing_ = false;
  base::Bytes gathered_;
  std::vector<base::ByteView> slices_;
  bool early_state_ = false;
  base::Bytes retained_;
  std::size_t resend_pos_ = 0;
};

// A failed connect: the error, the transport handed back, and the TLS error
// behind it when there was one.
template <base::AsyncStream T>
struct TlsConnectFailure {
  TlsConnectFailure(base::IoError e, T t, std::optional<TlsError> tls)
      : error(std::move(e)), transport(std::move(t)), tls_error(std::move(tls)) {}
  base::IoError error;
  T transport;
  std::optional<TlsError> tls_error;
};

template <base::AsyncStream T>
using TlsConnectResult = std::expected<TlsStream<T>, TlsConnectFailure<T>>;

// Connects over an already connected transport. `alpn`, when given, replaces
// the configuration's list for this connection; the generator, when given,
// chooses the first ClientHello's session id.
template <base::AsyncStream T>
base::Task<TlsConnectResult<T>> tls_connect(const TlsConnector& connector, ServerName server_name, T transport,
                                            std::optional<std::vector<base::Bytes>> alpn = std::nullopt,
                                            std::optional<SessionIdGenerator> generator = std::nullopt) {
  std::vector<base::Bytes> protocols = alpn ? std::move(*alpn) : connector.config->alpn_list;
  auto conn = client_connection_new_with_session_id(connector.config, std::move(server_name),
                                                    msgs::alpn_extension_input(std::move(protocols)),
                                                    std::move(generator));
  if (!conn) {
    TlsConnectFailure<T> failure(tls_io_error(base::IoErrorKind::Other, conn.error()), std::move(transport),
                                 conn.error());
    co_return std::unexpected(std::move(failure));
  }
  bool early = connector.early_data && early_data::enabled((*conn)->data());
  TlsStream<T> stream(std::move(*conn), std::move(transport));
  if (early) {
    stream.start_in_early_data();
    co_return std::move(stream);
  }
  auto done = co_await stream.complete_handshake();
  if (!done) {
    std::optional<TlsError> tls;
    if (const auto* e = stream.connection().error()) tls = *e;
    TlsConnectFailure<T> failure(std::move(done.error()), std::move(stream).into_transport(), std::move(tls));
    co_return std::unexpected(std::move(failure));
  }
  co_return std::move(stream);
}

}  // namespace zelmio::tls
