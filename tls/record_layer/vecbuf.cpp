/*
 * Keeps a queue of byte chunks that is filled at the back and used up from the front, without
 * shifting a partly read chunk. prefix_used_ marks how much of the front chunk is gone, while
 * total_ counts whole chunks until they are popped. Reading and writing out both advance through
 * consume, which keeps the two in step.
 */
#include "tls/record_layer/vecbuf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zelmio::tls {

std::size_t ChunkVecBuffer::apply_limit(std::size_t n) const {
  if (!limit_) return n;
  std::size_t len = length();
  // A buffer already over its limit has no space, where the subtraction would wrap. Since append
  // ignores the limit, that can happen.
  std::size_t space = len >= *limit_ ? 0 : *limit_ - len;
  return std::min(n, space);
}

std::size_t ChunkVecBuffer::append(base::Bytes bytes) {
  std::size_t n = bytes.size();
  // Empty chunks are never stored, so the front chunk always has unread bytes and the loop in read
  // makes progress.
  if (n == 0) return 0;
  total_ += n;
  chunks_.push_back(std::move(bytes));
  return n;
}

std::size_t ChunkVecBuffer::append_limited_copy(base::ByteView bytes) {
  std::size_t take = apply_limit(bytes.size());
  append(base::Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take)));
  return take;
}

std::size_t ChunkVecBuffer::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && !chunks_.empty()) {
    base::ByteView front = front_chunk();
    std::size_t n = std::min(front.size(), out.size() - done);
    std::memcpy(out.data() + done, front.data(), n);
    done += n;
    consume(n);
  }
  return done;
}

base::ByteView ChunkVecBuffer::front_chunk() const {
  if (chunks_.empty()) return {};
  return base::ByteView(chunks_.front()).subspan(prefix_used_);
}

void ChunkVecBuffer::front_chunks(std::vector<base::ByteView>& out) const {
  out.clear();
  std::size_t count = std::min(chunks_.size(), kMaxVectoredChunks);
  for (std::size_t i = 0; i < count; ++i) {
    base::ByteView slice(chunks_[i]);
    // Only the front chunk can be partly used. The views hold until the queue changes.
    out.push_back(i == 0 ? slice.subspan(prefix_used_) : slice);
  }
}

std::optional<base::Bytes> ChunkVecBuffer::pop_front_chunk() {
  if (chunks_.empty()) return std::nullopt;
  base::Bytes front = std::move(chunks_.front());
  chunks_.pop_front();
  // Subtracts the full size before the used prefix is cut off, because total_ still includes that
  // prefix.
  total_ -= front.size();
  if (prefix_used_ > 0) front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(prefix_used_));
  prefix_used_ = 0;
  return front;
}

void ChunkVecBuffer::consume(std::size_t n) {
  prefix_used_ += n;
  // With chunks of 5 and 10 bytes, consuming 7 pops the first and leaves a prefix of 2 in the
  // second.
  while (!chunks_.empty() && prefix_used_ >= chunks_.front().size()) {
    prefix_used_ -= chunks_.front().size();
    total_ -= chunks_.front().size();
    chunks_.pop_front();
  }
  if (chunks_.empty()) prefix_used_ = 0;
}

void ChunkVecBuffer::chunk_buffer_consume(std::size_t n) {
  if (n > front_chunk().size()) std::abort();
  consume(n);
}

base::Result<std::size_t> ChunkVecBuffer::chunk_buffer_write_to(TlsWriter& writer) {
  if (chunks_.empty()) return 0;
  std::vector<base::ByteView> slices;
  front_chunks(slices);
  std::size_t offered = length();
  if (chunks_.size() > kMaxVectoredChunks) {
    // The writer sees only the first kMaxVectoredChunks chunks, so its count is checked against
    // those, not the whole queue.
    offered = 0;
    for (base::ByteView slice : slices) offered += slice.size();
  }
  auto written = writer.write_vectored(slices);
  if (!written) return written;
  if (*written > offered) {
    // On an impossible count, everything offered is treated as written before the error is
    // returned.
    consume(offered);
    return base::fail_other("illegal write_vectored return value (" + std::to_string(*written) + " > " +
                            std::to_string(offered) + ")");
  }
  consume(*written);
  return *written;
}

}  // namespace zelmio::tls
