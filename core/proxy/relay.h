#pragma once
// The relay of one TCP connection: the client's stream on one side, the
// stream the route-and-connect step opened on the other, bytes copied both
// ways until both directions have ended. Half-close is passed on: when one
// side ends its stream, the other side's sending direction is shut down
// after the last bytes are written, and the opposite direction goes on.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/task.h"
#include "core/outbound/stream.h"
#include "core/proxy/auto_proxy_stream.h"
#include "core/common/stream.h"

namespace zelmio::core::proxy {

// Reads of a direction that carries little go through this many bytes held
// with the relay itself; the full buffer is taken only while data flows.
inline constexpr std::size_t kSmallCopyBuffer = 2048;

// One direction's buffer and progress. An idle connection touches no
// buffer pages: reads start in the small buffer; a read that fills it
// brings in the full one (`size` bytes), and a read that fits the small
// one again gives the full one back. Both live on the heap, taken at the
// first read, so that moving a direction into the relay's frame copies no
// buffer and leaves none behind in the caller's frame.
struct CopyBuffer {
  std::size_t size = 0;                   // the full buffer's size
  std::unique_ptr<std::uint8_t[]> bytes;  // the full buffer, while in use
  std::unique_ptr<std::uint8_t[]> small;  // not cleared: reads fill what is used
  std::size_t position = 0;  // next byte to write out
  std::size_t filled = 0;    // end of the bytes read in
  std::uint64_t amount = 0;  // bytes moved so far
  bool read_done = false;
  bool need_flush = false;
  bool last_read_full = false;  // the last read filled the space it had

  std::size_t small_size() const { return std::min(size, kSmallCopyBuffer); }
  // Where the next read goes and the bytes to write out come from.
  std::span<std::uint8_t> space() {
    if (bytes) return {bytes.get(), size};
    if (!small) small.reset(new std::uint8_t[small_size()]);
    return {small.get(), small_size()};
  }
  bool holds_full() const { return bytes != nullptr; }
};

// A direction of `size` bytes, none taken yet, positions 0, amount 0, both
// flags false.
CopyBuffer copy_buffer_new(std::size_t size);

struct RelayBufferSizes {
  std::size_t outbound_to_client;
  std::size_t client_to_outbound;
};

// A whole chunk of the line's method fits one read: AEAD 16399/16383,
// AEAD-2022 65551/65535 (payload and tag towards the client, payload alone
// towards the line), every other outbound 4096/4096.
RelayBufferSizes outbound_buffer_sizes(const outbound::ProxyStream& stream);
// Direct streams: two buffers of 8192 bytes.
inline constexpr std::size_t kDirectBufferSize = 8192;
// The first read from the client before an outbound sees any bytes.
inline constexpr std::size_t kFirstDataBufferSize = 4096;

struct CopyAmounts {
  std::uint64_t outbound_to_client = 0;
  std::uint64_t client_to_outbound = 0;
};

// Copies both ways until both directions are done, or ends with the first
// error of either (the other direction is abandoned where it stands). A
// write that takes no bytes is "write zero byte into writer" (WriteZero).
// The caller closes both streams once it returns; the end of stream of the
// direction that ends last is left to that close where it is the socket's
// own.
base::Task<base::Result<CopyAmounts>> copy_bidirectional_counted(AutoProxyStream& stream, common::TcpTransport& client,
                                                                 CopyBuffer outbound_to_client,
                                                                 CopyBuffer client_to_outbound);

// Relays client and stream. For an outbound stream the client's first bytes
// (one read, waited for up to the first-data time) go to it in one piece,
// or an empty write after that time lets a server that speaks first be
// reached; a client that closes first ends the relay with nothing written.
// Errors of the first exchange are returned; the copy's end is success
// whatever it was. Bytes the client sent before the relay began (read with a
// request head) are passed as early: they go out first, and for an outbound
// stream they are the first bytes, without waiting for more.
base::Task<base::VoidResult> socks_establish_tunnel(common::TcpTransport& client, AutoProxyStream& stream,
                                                    std::span<const std::uint8_t> early = {});

}  // namespace zelmio::core::proxy
