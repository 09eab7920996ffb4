#pragma once
// ChunkVecBuffer: the byte queue between the protocol and its user or its
// transport. Bytes stay in the chunks they arrived in (one per record or per
// write) and are never joined, so a burst of queued records leaves in one
// vectored write. An optional limit bounds what callers accept into it; the
// buffer itself never refuses an append.

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "tls/msgs/io.h"

namespace zelmio::tls {

class ChunkVecBuffer {
 public:
  // How many chunks one vectored write offers.
  static constexpr std::size_t kMaxVectoredChunks = 64;

  explicit ChunkVecBuffer(std::optional<std::size_t> limit = std::nullopt) : limit_(limit) {}

  bool is_empty() const { return chunks_.empty(); }
  std::size_t length() const { return total_ - prefix_used_; }
  std::size_t chunk_count() const { return chunks_.size(); }
  std::optional<std::size_t> limit() const { return limit_; }
  void set_limit(std::optional<std::size_t> limit) { limit_ = limit; }
  // Holding exactly the limit is not full.
  bool is_full() const { return limit_ && length() > *limit_; }
  // How many of n further bytes the limit admits.
  std::size_t apply_limit(std::size_t n) const;

  // Stores the bytes as one chunk; empty bytes are not stored.
  std::size_t append(base::Bytes bytes);
  // Appends a copy of as much of the bytes as the limit admits.
  std::size_t append_limited_copy(base::ByteView bytes);

  // Copies from the front until `out` is full or the buffer empty.
  std::size_t read(std::span<std::uint8_t> out);
  // The unread rest of the first chunk (empty when the buffer is).
  base::ByteView front_chunk() const;
  // Views of the unread bytes of the first chunks, at most
  // kMaxVectoredChunks of them, in place of what `out` held.
  void front_chunks(std::vector<base::ByteView>& out) const;
  // Takes the first chunk out whole (its unread rest), or nothing.
  std::optional<base::Bytes> pop_front_chunk();
  void consume(std::size_t n);
  // The buffered-reader side: n may not exceed front_chunk().size(); more is
  // a programming error and stops the program.
  void chunk_buffer_consume(std::size_t n);

  // One vectored write of up to 64 chunks. A writer error leaves the buffer
  // unchanged; a writer that claims more than it was offered gets everything
  // offered consumed and an error.
  [[nodiscard]] base::Result<std::size_t> chunk_buffer_write_to(TlsWriter& writer);

 private:
  std::deque<base::Bytes> chunks_;
  std::size_t prefix_used_ = 0;
  std::size_t total_ = 0;
  std::optional<std::size_t> limit_;
};

}  // namespace zelmio::tls
