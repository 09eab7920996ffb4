#pragma once
// Cryptographically strong random bytes from libcrypto's generator, which
// each thread draws from its own instance and which reseeds itself from the
// system now and then: a salt or key for every new connection then costs no
// system call.

#include <cstdint>
#include <span>

namespace zelmio::core::crypto {

// False when the generator failed (it could not be seeded).
[[nodiscard]] bool secure_random(std::span<std::uint8_t> out);

}  // namespace zelmio::core::crypto
