#pragma once
// The AnyTLS data path over an established inner stream (the TLS stream to
// the server, after the authentication and the stream-opening packet): each
// write becomes one packet, a Psh frame padded to the scheme's size while
// the packet number is below `stop`; each read takes frames apart and acts
// on the server's commands. Counts reported are payload bytes.
//
// One read and one write may be in flight together (from coroutines on one
// strand, as the relay runs them): the read side raises the heartbeat flag,
// the write side answers it, and both see the packet counter.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/stream.h"
#include "base/task.h"
#include "core/outbound/anytls/frame.h"
#include "core/outbound/anytls/padding.h"

namespace zelmio::core::outbound::anytls {

inline constexpr std::string_view kInnerStreamEndText = "failed to read data from inner stream";
inline constexpr std::string_view kWholeDataText = "failed to write whole data";
// Packets 0 and 1 are the authentication record and the stream opening.
inline constexpr std::uint32_t kFirstDataPacket = 2;

// The packet for one write: a Psh frame with data (at most kMaxFrameData
// bytes), padded for packet `packet` while it is below the scheme's stop,
// else followed by an empty HeartResponse when one is due (and then
// `heartbeat_due` is cleared).
void build_data_packet(const PaddingScheme& scheme, std::uint32_t packet, base::ByteView data,
                       std::atomic<bool>& heartbeat_due, base::Bytes& out);

template <base::AsyncStream T>
class AnyTlsStream {
 public:
  AnyTlsStream(T inner, PaddingSnapshot scheme, std::uint32_t next_packet = kFirstDataPacket)
      : inner_(std::move(inner)), scheme_(std::move(scheme)), shared_(std::make_unique<Shared>()) {
    shared_->packet.store(next_packet);
    out_.reserve(4096);
    pending_.reserve(4096);
  }
  AnyTlsStream(AnyTlsStream&&) = default;
  AnyTlsStream& operator=(AnyTlsStream&&) = default;

  // Takes min(size, 65535) bytes as one packet; the packet counter moves
  // only once the whole packet is taken.
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) {
    data = data.first(std::min(data.size(), kMaxFrameData));
    build_data_packet(*scheme_, shared_->packet.load(), data, shared_->heartbeat_due, out_);
    std::span<const std::uint8_t> rest = out_;
    while (!rest.empty()) {
      auto n = co_await inner_.write_some(rest);
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == 0) co_return base::fail(base::IoErrorKind::WriteZero, std::string(kWholeDataText));
      rest = rest.subspan(std::min(*n, rest.size()));
    }
    shared_->packet.fetch_add(1);
    co_return data.size();
  }

  // Payload of the server's Psh frames. Fin, Alert and the end of the inner
  // stream fail with Interrupted; a read never returns 0 for a non-empty buf.
  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    if (buf.empty()) co_return std::size_t{0};
    while (true) {
      if (pending_at_ < pending_.size()) {
        std::size_t k = std::min(buf.size(), pending_.size() - pending_at_);
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_), k, buf.begin());
        pending_at_ += k;
        co_return k;
      }
      while (auto frame = reader_.next()) {
        if (auto stop = on_frame(*frame); !stop) co_return std::unexpected(std::move(stop.error()));
        if (pending_at_ < pending_.size()) break;
      }
      if (pending_at_ < pending_.size()) continue;
      auto n = co_await inner_.read_some(reader_.free_space());
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == 0) co_return base::fail(base::IoErrorKind::Interrupted, std::string(kInnerStreamEndText));
      reader_.commit(*n);
    }
  }

  base::Task<base::VoidResult> flush() {
    if constexpr (requires { { inner_.flush() } -> std::same_as<base::Task<base::VoidResult>>; }) {
      co_return co_await inner_.flush();
    } else {
      co_return base::VoidResult{};
    }
  }
  // Ends the sending side of the inner stream (for TLS: close_notify).
  base::Task<base::VoidResult> shutdown_write() { co_return co_await inner_.shutdown_write(); }
  void close() { inner_.close(); }

  std::uint32_t next_packet() const { return shared_->packet.load(); }
  bool heartbeat_due() const { return shared_->heartbeat_due.load(); }
  T& inner() { return inner_; }

 private:
  struct Shared {
    std::atomic<std::uint32_t> packet{kFirstDataPacket};
    std::atomic<bool> heartbeat_due{false};
  };

  [[nodiscard]] base::VoidResult on_frame(const FrameView& frame) {
    switch (frame.command) {
      case AnyTlsCommand::Psh:
        pending_.assign(frame.data.begin(), frame.data.end());
        pending_at_ = 0;
        return {};
      case AnyTlsCommand::Fin:
      case AnyTlsCommand::Alert:
        return base::fail(base::IoErrorKind::Interrupted, std::string(kInnerStreamEndText));
      case AnyTlsCommand::UpdatePaddingScheme:
        // A scheme that does not parse changes nothing; this connection
        // keeps its snapshot either way.
        if (auto scheme = parse_padding_scheme(frame.data)) set_padding_scheme(std::move(*scheme));
        return {};
      case AnyTlsCommand::HeartRequest:
        shared_->heartbeat_due.store(true);
        return {};
      default:
        return {};
    }
  }

  T inner_;
  PaddingSnapshot scheme_;
  std::unique_ptr<Shared> shared_;
  base::Bytes out_;
  FrameReader reader_;
  base::Bytes pending_;
  std::size_t pending_at_ = 0;
};

}  // namespace zelmio::core::outbound::anytls
