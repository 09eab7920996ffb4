// Without libcrypto's legacy provider, RC4 is an error, not a crash. A binary
// of its own: the provider is loaded once per process, so this must run
// before anything else asks for RC4.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/crypto/evp_stream.h"
#include "core/outbound/shadowsocks/cipher.h"

namespace zelmio::core::crypto {
namespace {

TEST(LegacyProvider, MissingModuleMakesRc4AnErrorEveryTime) {
  ASSERT_EQ(setenv("OPENSSL_MODULES", "/nonexistent/zelmio-ossl-modules", 1), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto c = EvpStreamCipher::create("RC4", base::Bytes(16, 1), {}, CipherDirection::Encrypt);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), base::IoErrorKind::Other);
    EXPECT_NE(c.error().text().find("RC4 is unavailable: libcrypto's legacy provider could not be loaded"),
              std::string::npos)
        << c.error().text();
  }
  using outbound::shadowsocks::ShadowsocksMethod;
  using outbound::shadowsocks::StreamCipher;
  EXPECT_FALSE(StreamCipher::create(ShadowsocksMethod::Rc4Md5, CipherDirection::Decrypt, base::Bytes(16, 1),
                                    base::Bytes(16, 2)));
  // Everything in the default provider keeps working.
  EXPECT_TRUE(StreamCipher::create(ShadowsocksMethod::Camellia256Cfb, CipherDirection::Encrypt, base::Bytes(32, 1),
                                   base::Bytes(16, 2)));
}

}  // namespace
}  // namespace zelmio::core::crypto
