#pragma once
// Shared plumbing for the libcrypto wrappers of this folder: algorithm
// look-ups done once per process, and error texts.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/evp_handles.h"

namespace zelmio::core::crypto::detail {

using base::evp::CipherCtx;
using base::evp::MacCtx;

// A libcrypto failure as an error of kind Other: "<what>: <libcrypto reason>".
// libcrypto's reasons name algorithms and states, never key bytes. Clears the
// thread's libcrypto error queue.
base::IoError openssl_error(std::string_view what);

// The cipher of that libcrypto name, fetched once and kept for the process.
// RC4 lives in libcrypto's legacy provider, which is loaded into a private
// library context on first use, so the process-wide defaults stay untouched.
[[nodiscard]] base::Result<const EVP_CIPHER*> fetch_cipher(std::string_view name);
[[nodiscard]] base::Result<EVP_MAC*> fetch_poly1305();
[[nodiscard]] base::Result<const EVP_MD*> fetch_md5();

// libcrypto's Poly1305 code (alone and inside ChaCha20-Poly1305) can return
// with the upper halves of the AVX registers still dirty; on such CPUs every
// later SSE instruction of the thread then runs several times slower (our
// ChaCha lost two thirds of its speed). Called after those libcrypto calls;
// a no-op where the CPU has no AVX.
void clear_upper_vector_state();

[[nodiscard]] base::VoidResult check_key_len(std::string_view algorithm, std::size_t expected, std::size_t got);

}  // namespace zelmio::core::crypto::detail
