#pragma once
// BLAKE3 in its hash and key-derivation modes, with incremental input and
// output of any length. Written from the BLAKE3 paper; the AEAD-2022 methods
// derive their session and identity subkeys with it.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.h"

namespace zelmio::core::crypto {

inline constexpr std::size_t kBlake3OutLen = 32;
inline constexpr std::size_t kBlake3BlockLen = 64;
inline constexpr std::size_t kBlake3ChunkLen = 1024;

class Blake3 {
 public:
  // Plain hashing.
  static Blake3 hash_mode();
  // Key derivation: the context is a fixed, application-chosen text; the key
  // material is then fed with update().
  static Blake3 derive_key_mode(std::string_view context);

  Blake3(const Blake3&) = default;
  Blake3& operator=(const Blake3&) = default;
  // Key material passes through the state, so every copy wipes itself.
  ~Blake3();

  void update(base::ByteView input);
  // Writes out.size() output bytes; the state is left as it was, so more
  // input may follow.
  void finalize(std::span<std::uint8_t> out) const;
  std::array<std::uint8_t, kBlake3OutLen> finalize() const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t chunk_counter;
    std::array<std::uint8_t, kBlake3BlockLen> block;
    std::uint8_t block_len;
    std::uint8_t blocks_compressed;
    std::uint32_t flags;
    std::size_t len() const { return kBlake3BlockLen * blocks_compressed + block_len; }
  };

  Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
  void reset_chunk(std::uint64_t counter);
  void chunk_update(base::ByteView input);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  std::array<std::uint32_t, 8> key_;
  std::uint32_t flags_;
  ChunkState chunk_;
  // One entry per level of the tree: enough for 2^54 chunks, the most the
  // 64-bit chunk counter can reach with 1 KiB chunks.
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_;
  std::uint8_t cv_stack_len_ = 0;
};

std::array<std::uint8_t, kBlake3OutLen> blake3_hash(base::ByteView input);
// Derives out.size() bytes from the key material under the context text.
void blake3_derive_key(std::string_view context, base::ByteView material, std::span<std::uint8_t> out);

}  // namespace zelmio::core::crypto
