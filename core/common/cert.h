#pragma once
// What the engine's own TLS clients share: the one-time installation of the
// process-default cryptography provider, the built-in table of public trust
// anchors (made at build time from the distribution's CA bundle), the
// system's trust anchors, and the client credentials and extra anchors of
// the DNS upstreams. The credentials are settings of the service, stored
// scrambled (base64 of the PEM text, each byte XOR a one-byte mask); none is
// built in. Every value here is made at most once per process and then only
// read, from any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "core/common/setting_keys.h"
#include "tls/crypto/crypto.h"
#include "tls/webpki/verifier.h"

namespace zelmio::core::common {

// Installs the default provider as the process default unless one is
// installed already (then the installed one stays). Never fails.
void install_default_provider_once();

// One row of the built-in table; the bytes live for the process.
struct BuiltinAnchor {
  base::ByteView subject;
  base::ByteView subject_public_key_info;
  base::ByteView name_constraints;  // empty when the anchor has none
};

std::span<const BuiltinAnchor> builtin_anchors();
// A fresh store holding the built-in anchors in table order.
tls::RootCertStore builtin_root_store();
// A fresh store holding the system's anchors that parse; others are skipped.
tls::RootCertStore system_root_store();

// The stored text made readable again: "Failed  certificate: " + the base64
// error, or "Failed certificate: " + the UTF-8 error.
[[nodiscard]] std::expected<base::SecretString, std::string> unscramble_pem(std::string_view stored, std::uint8_t mask);
// The inverse, for whoever writes the settings (and for tests).
std::string scramble_pem(std::string_view pem, std::uint8_t mask);

// The first PKCS#8 key of the text, else the first PKCS#1 (RSA) key, else
// the first SEC1 (EC) key; "No valid private key found in PEM" when none.
[[nodiscard]] std::expected<tls::PrivateKeyDocument, std::string> client_key_from_pem(std::string_view pem);
// The CERTIFICATE sections of the text, in order; other kinds are skipped.
[[nodiscard]] std::expected<std::vector<base::Bytes>, std::string> certificates_from_pem(std::string_view pem);

// The three values from the settings, each built on its first use.
using ClientKey = std::expected<std::shared_ptr<const tls::PrivateKeyDocument>, std::string>;
using CertificateList = std::expected<std::shared_ptr<const std::vector<base::Bytes>>, std::string>;
[[nodiscard]] ClientKey load_client_key();
[[nodiscard]] CertificateList load_client_chain();
[[nodiscard]] CertificateList load_extra_roots();

}  // namespace zelmio::core::common
