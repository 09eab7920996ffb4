#pragma once
// A TLS client configuration for tests that trusts exactly the CA
// certificates of a PEM text (none for an empty one), with the default
// provider and no client certificate; and a file's bytes as text.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/pem.h"
#include "tls/client/config.h"
#include "tls/crypto/default/provider.h"

namespace zelmio::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline std::shared_ptr<const tls::ClientConfig> config_trusting(const std::string& pem_text) {
  auto provider = std::make_shared<const tls::CryptoProvider>(tls::crypto::default_crypto_provider());
  auto stage = tls::client_config_builder_with_provider(provider);
  EXPECT_TRUE(stage);
  tls::RootCertStore roots;
  if (auto ders = base::pem_certificates(pem_text)) {
    for (const auto& der : *ders) EXPECT_TRUE(tls::root_store_add(roots, der));
  }
  return std::make_shared<const tls::ClientConfig>(
      tls::with_no_client_auth(tls::with_root_store(std::move(*stage), std::move(roots))));
}

}  // namespace zelmio::testing
