#pragma once
// Random bytes for the values every new line connection draws (its salt),
// from libcrypto's generator. The generator checks on every call whether the
// process has forked, a system call of its own; the bytes are therefore
// drawn a block at a time into a per-thread pool and handed out from there,
// and a fork empties every pool, so that a child never repeats its parent's
// bytes.

#include <cstdint>
#include <span>

namespace zelmio::core::crypto {

// False when the generator failed (it could not be seeded).
[[nodiscard]] bool secure_random(std::span<std::uint8_t> out);

}  // namespace zelmio::core::crypto
