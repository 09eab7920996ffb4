#include "core/crypto/random.h"

#include <algorithm>
#include <climits>

#include <openssl/rand.h>

namespace zelmio::core::crypto {

bool secure_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return false;
    out = out.subspan(n);
  }
  return true;
}

}  // namespace zelmio::core::crypto
