// Server certificate verification of whatever a server could send: parsing,
// path building over the given anchors with their name constraints, and the
// name checks, all within the search budget.
//
// Input: one byte n (the first n % 4 certificates become trust anchors,
// version 1 ones included), one byte choosing the server name, then
// certificates, each as a two-byte big-endian length and its DER; after the
// anchors comes the end entity, then the intermediates.

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "tls/crypto/default/provider.h"
#include "tls/webpki/cert.h"
#include "tls/webpki/names.h"
#include "tls/webpki/verifier.h"

using namespace zelmio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t anchors = data[0] % 4;
  std::uint8_t name_choice = data[1];
  std::vector<base::ByteView> certs;
  std::size_t at = 2;
  while (at + 2 <= size && certs.size() < 64) {
    std::size_t len = (std::size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    certs.emplace_back(data + at, len);
    at += len;
  }
  auto store = std::make_shared<tls::RootCertStore>();
  std::size_t i = 0;
  for (; i < certs.size() && i < anchors; ++i) (void)tls::root_store_add(*store, certs[i]);
  if (i >= certs.size()) return 0;
  base::ByteView leaf = certs[i];
  std::vector<base::ByteView> intermediates(certs.begin() + static_cast<std::ptrdiff_t>(i) + 1, certs.end());

  static const auto algorithms = tls::crypto::default_crypto_provider().signature_verification_algorithms;
  tls::WebPkiServerVerifier verifier(store, tls::RevocationCheckDepth::Chain, tls::UnknownStatusPolicy::Allow,
                                     tls::ExpirationPolicy::Ignore, algorithms);
  const char* names[] = {"localhost", "www.allowed.test", "a.example.test", "127.0.0.1", "::1"};
  auto text = names[name_choice % 5];
  tls::ServerName name{tls::IpAddress{}};
  if (auto ip = tls::parse_ip_address(text)) {
    name.value = *ip;
  } else {
    name.value = *tls::DnsName::parse(text);
  }
  // Inside the end entity's validity where it has one, so that the search
  // goes past the time check.
  std::uint64_t now = 1700000000;
  if (auto cert = tls::webpki::parse_cert(leaf); cert && cert->not_before >= 0) {
    now = static_cast<std::uint64_t>(cert->not_before) + 1;
    (void)tls::webpki::presented_names(*cert);
  }
  (void)verifier.verify_server_cert(leaf, intermediates, name, {}, tls::UnixTime{now});
  return 0;
}
