// An encrypted-ClientHello configuration list as a DNS record or a server's
// retry configurations carry it: decoding and re-encoding agree, choosing a
// configuration never fails otherwise than with its own errors, and a chosen
// one can be set up (HPKE to whatever public key it names) without harm.
#include "fuzz/tls_fuzz.h"
#include "tls/client/ech.h"
#include "tls/crypto/default/provider.h"
#include "tls/msgs/ech.h"

using namespace zelmio;
using namespace zelmio::tls::msgs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView input(data, size);
  fuzz::check_stable(input, [](ByteReader& r) { return ech_config_read(r); }, ech_config_encode);
  auto chosen = tls::ech_config_from_list(input);
  if (!chosen) {
    auto kind = chosen.error().kind();
    if (kind != tls::TlsError::Kind::InvalidEncryptedClientHello) __builtin_trap();
    return 0;
  }
  static const auto provider = tls::crypto::default_crypto_provider();
  tls::ServerName name{*tls::DnsName::parse("inner.example")};
  auto state = tls::ech_state_new(*chosen, name, false, *provider.secure_random, true);
  (void)state.has_value();
  return 0;
}
