#include "core/common/cert.h"

#include <mutex>

#include "base/pem.h"
#include "base/settings.h"
#include "base/utf8.h"
#include "platform/system_roots.h"
#include "tls/client/config.h"
#include "tls/crypto/default/provider.h"

namespace zelmio::core::common {

// The generated table (builtin_anchors_data.cpp, made at build time).
extern const BuiltinAnchor kBuiltinAnchorTable[];
extern const std::size_t kBuiltinAnchorCount;

void install_default_provider_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    tls::install_default_provider(std::make_shared<const tls::CryptoProvider>(tls::crypto::default_crypto_provider()));
  });
}

std::span<const BuiltinAnchor> builtin_anchors() { return {kBuiltinAnchorTable, kBuiltinAnchorCount}; }

tls::RootCertStore builtin_root_store() {
  tls::RootCertStore store;
  store.roots.reserve(kBuiltinAnchorCount);
  for (const auto& a : builtin_anchors()) {
    tls::TrustAnchorEntry entry;
    entry.subject.assign(a.subject.begin(), a.subject.end());
    entry.subject_public_key_info.assign(a.subject_public_key_info.begin(), a.subject_public_key_info.end());
    if (!a.name_constraints.empty()) entry.name_constraints.emplace(a.name_constraints.begin(), a.name_constraints.end());
    store.roots.push_back(std::move(entry));
  }
  return store;
}

tls::RootCertStore system_root_store() {
  tls::RootCertStore store;
  for (const auto& der : platform::system_roots()) (void)tls::root_store_add(store, der);
  return store;
}

std::expected<base::SecretString, std::string> unscramble_pem(std::string_view stored, std::uint8_t mask) {
  auto bytes = base::base64_decode(stored);
  if (!bytes) return std::unexpected("Failed  certificate: " + base::base64_decode_fault(stored));
  std::string text(bytes->size(), '\0');
  for (std::size_t i = 0; i < bytes->size(); ++i) text[i] = static_cast<char>((*bytes)[i] ^ mask);
  base::secure_zero(bytes->data(), bytes->size());
  base::SecretString out(std::move(text));
  if (!base::is_valid_utf8(base::view(out))) return std::unexpected(std::string("Failed certificate: invalid utf-8"));
  return out;
}

std::string scramble_pem(std::string_view pem, std::uint8_t mask) {
  base::Bytes bytes(pem.size());
  for (std::size_t i = 0; i < pem.size(); ++i) bytes[i] = static_cast<std::uint8_t>(pem[i]) ^ mask;
  return base::base64_encode(bytes);
}

std::expected<tls::PrivateKeyDocument, std::string> client_key_from_pem(std::string_view pem) {
  struct Kind {
    const char* label;
    tls::PrivateKeyFormat format;
  };
  static constexpr Kind kKinds[] = {{"PRIVATE KEY", tls::PrivateKeyFormat::Pkcs8},
                                    {"RSA PRIVATE KEY", tls::PrivateKeyFormat::Pkcs1},
                                    {"EC PRIVATE KEY", tls::PrivateKeyFormat::Sec1}};
  for (const auto& kind : kKinds) {
    // A section that does not decode ends this scan; the next kind's starts over.
    base::PemReader reader(pem);
    while (auto section = reader.next()) {
      if (!*section) break;
      if ((*section)->label == kind.label) {
        return tls::PrivateKeyDocument{kind.format, base::SecretBytes(std::move((*section)->der))};
      }
    }
  }
  return std::unexpected(std::string("No valid private key found in PEM"));
}

std::expected<std::vector<base::Bytes>, std::string> certificates_from_pem(std::string_view pem) {
  auto certs = base::pem_certificates(pem);
  if (!certs) return std::unexpected("Failed to parse certificate PEM: " + certs.error().display());
  return std::move(*certs);
}

namespace {

std::uint8_t pem_mask() {
  auto v = base::settings().integer_or(kPemMaskSetting, kDefaultPemMask);
  return static_cast<std::uint8_t>(v < 0 || v > 255 ? kDefaultPemMask : v);
}

template <class T, class Make>
std::expected<std::shared_ptr<const T>, std::string> from_setting(std::string_view key, Make make) {
  auto text = unscramble_pem(base::settings().text_or(key, ""), pem_mask());
  if (!text) return std::unexpected(text.error());
  auto value = make(base::view(*text));
  if (!value) return std::unexpected(value.error());
  return std::make_shared<const T>(std::move(*value));
}

template <class V, class Make>
const V& once(std::once_flag& flag, std::optional<V>& slot, Make make) {
  std::call_once(flag, [&] { slot.emplace(make()); });
  return *slot;
}

}  // namespace

ClientKey load_client_key() {
  static std::once_flag flag;
  static std::optional<ClientKey> value;
  return once(flag, value, [] { return from_setting<tls::PrivateKeyDocument>(kClientKeySetting, client_key_from_pem); });
}

CertificateList load_client_chain() {
  static std::once_flag flag;
  static std::optional<CertificateList> value;
  return once(flag, value,
              [] { return from_setting<std::vector<base::Bytes>>(kClientChainSetting, certificates_from_pem); });
}

CertificateList load_extra_roots() {
  static std::once_flag flag;
  static std::optional<CertificateList> value;
  return once(flag, value,
              [] { return from_setting<std::vector<base::Bytes>>(kExtraRootsSetting, certificates_from_pem); });
}

}  // namespace zelmio::core::common
