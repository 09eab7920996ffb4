#pragma once
// The lowest layer of record handling. Receiving: the DeframerBuffer the
// transport is read into before records are cut out of it. Sending: how an
// outgoing record is laid out so that protection works in place and the
// 5-byte header is written last, without moving the payload.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "base/bytes.h"
#include "base/error.h"
#include "tls/enums.h"
#include "tls/msgs/io.h"

namespace zelmio::tls {

inline constexpr std::size_t kRecordHeaderLen = 5;
inline constexpr std::size_t kMaxFragmentLen = 16384;
// 16384 bytes of plaintext, 2048 of expansion and the header.
inline constexpr std::size_t kMaxWireRecord = 18437;
// The buffer limit while a handshake message is being joined from records.
inline constexpr std::size_t kMaxJoinedHandshake = 65535;
// Reads start at kReadStep bytes and double while the transport fills them,
// up to kMaxReadStep: a bulk transfer then takes several records per read,
// while a connection that only ever exchanged small messages keeps a small
// buffer.
inline constexpr std::size_t kReadStep = 4096;
inline constexpr std::size_t kMaxReadStep = 65536;
// What may wait unprocessed outside a handshake message: whole records the
// caller has not processed yet and the start of the next one.
inline constexpr std::size_t kMaxReceiveBuffered = 65536;

// Received bytes not yet consumed lie in buf[start, start + used). Consuming
// only moves `start`, so that cutting several records out of one read moves
// no bytes; the rest is moved to the front when a read needs the room. The
// storage is kept once grown (at most kMaxJoinedHandshake plus a read step):
// a connection in a bulk transfer would otherwise allocate and fault in a
// new buffer for every read.
struct DeframerBuffer {
  base::Bytes buf;
  std::size_t start = 0;
  std::size_t used = 0;
  // How much the next read asks for.
  std::size_t read_step = kReadStep;
  // The size of the window last handed out.
  std::size_t last_window = 0;

  std::span<std::uint8_t> filled() { return std::span<std::uint8_t>(buf).subspan(start, used); }
  base::ByteView filled() const { return base::ByteView(buf).subspan(start, used); }
  // Drops n leading bytes.
  void discard(std::size_t n);
};

// Reads once from the transport into the buffer's free window; fails with
// "message buffer full" when the limit is reached.
[[nodiscard]] base::Result<std::size_t> deframer_buffer_read(DeframerBuffer& buffer, TlsReader& reader, bool joining_handshake);
// The same in two steps, for transports that fill the window later: the free
// window (never empty), then how many bytes arrived in it.
[[nodiscard]] base::Result<std::span<std::uint8_t>> deframer_buffer_window(DeframerBuffer& buffer, bool joining_handshake);
void deframer_buffer_commit(DeframerBuffer& buffer, std::size_t n);

// Outgoing plaintext: one slice, or a range [start, end) of the
// concatenation of several slices.
struct PlaintextChunks {
  struct Multiple {
    std::span<const base::ByteView> slices;
    std::size_t start = 0;
    std::size_t end = 0;
  };
  std::variant<base::ByteView, Multiple> form;

  PlaintextChunks(base::ByteView single) : form(single) {}  // NOLINT: implicit on purpose
  PlaintextChunks(std::span<const base::ByteView> slices, std::size_t start, std::size_t end)
      : form(Multiple{slices, start, end}) {}

  std::size_t size() const;
  // Copies the covered bytes into `out`, which must be size() long.
  void copy_to(std::span<std::uint8_t> out) const;
};

// Payload bytes with the record header's 5 bytes reserved in front.
struct RecordPayload {
  base::Bytes bytes;
  std::size_t payload_size() const { return bytes.size() - kRecordHeaderLen; }
  std::span<std::uint8_t> payload() { return std::span<std::uint8_t>(bytes).subspan(kRecordHeaderLen); }
};

RecordPayload record_payload_with_capacity(std::size_t n);
void record_payload_extend(RecordPayload& payload, const PlaintextChunks& chunks);
inline void record_payload_extend(RecordPayload& payload, base::ByteView bytes) {
  payload.bytes.insert(payload.bytes.end(), bytes.begin(), bytes.end());
}

struct OutboundRecord {
  ContentType type{};
  ProtocolVersion version{};
  RecordPayload payload;
};

// Writes the header into the reserved bytes and hands the vector back.
base::Bytes encode_outbound_record(OutboundRecord&& record);

// A record as received: header fields and the payload inside the receive
// buffer, which protection opens in place.
struct InboundRecord {
  ContentType type{};
  ProtocolVersion version{};
  std::span<std::uint8_t> payload;
};

// A record after protection was removed (or one that was never protected).
struct PlainMessage {
  ContentType type{};
  ProtocolVersion version{};
  std::span<std::uint8_t> payload;
};

}  // namespace zelmio::tls
