#pragma once
// Helpers shared by the TLS cryptography tests: libcrypto's own TLS1-PRF as
// the reference for ours, and a scratch folder where the openssl command
// makes keys and certificates at test time.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/bytes.h"
#include "tests/support/temp_dir.h"

namespace zelmio::tls::testing {

// PRF(secret, label, seed) of RFC 5246 with the named digest, by libcrypto.
inline base::Bytes libcrypto_tls1_prf(const char* md, base::ByteView secret, base::ByteView label,
                                      base::ByteView seed, std::size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  base::Bytes joined(label.begin(), label.end());
  joined.insert(joined.end(), seed.begin(), seed.end());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, joined.data(), joined.size()), OSSL_PARAM_construct_end()};
  base::Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// The scripts are POSIX shell scripts around the openssl command: a Windows
// build under Wine cannot run them, so the tests built on them are Linux-only.
#ifdef _WIN32
#define ZELMIO_SKIP_WITHOUT_SHELL() \
  GTEST_SKIP() << "makes its keys and certificates with sh and openssl, which a Windows build cannot run"
#else
#define ZELMIO_SKIP_WITHOUT_SHELL() static_cast<void>(0)
#endif

// A temporary folder in which tests run shell scripts and read what they made.
class ScratchDir : public ::zelmio::testing::TempDir {
 public:
  explicit ScratchDir(const std::string& prefix) : TempDir(prefix) {}

  // Runs a shell script (no single quotes in it) inside the folder; true
  // when it succeeded.
  bool run(const std::string& script) const {
    if (!ok()) return false;
    std::string cmd = "cd " + path().string() + " && sh -c '" + script + "'";
    return std::system(cmd.c_str()) == 0;
  }
  // The bytes of a file in the folder (empty when it cannot be read).
  base::Bytes file(const std::string& name) const {
    std::ifstream in(path() / name, std::ios::binary);
    return base::Bytes(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace zelmio::tls::testing
