#pragma once
// Hashes and key derivations from libcrypto that the Shadowsocks methods use.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace zelmio::core::crypto {

inline constexpr std::size_t kMd5Len = 16;

// MD5 over the concatenation of the parts.
[[nodiscard]] base::Result<std::array<std::uint8_t, kMd5Len>> md5(std::initializer_list<base::ByteView> parts);

// HKDF (RFC 5869) with SHA-1: fills `out` from the input key material, the
// salt and the info text.
[[nodiscard]] base::VoidResult hkdf_sha1(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                           std::span<std::uint8_t> out);

}  // namespace zelmio::core::crypto
