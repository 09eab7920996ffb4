// Certificate bodies: the TLS 1.2 chain, TLS 1.3 entries, CertificateStatus
// and CompressedCertificate.
#include "fuzz/tls_fuzz.h"
#include "tls/msgs/certificate.h"

using namespace zelmio;
using namespace zelmio::tls::msgs;

// Runs four certificate-related readers over the same body, each from its first byte. A reader
// that refuses the bytes ends only its own check, and the selector's version is not consulted.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::split_input(data, size);
  fuzz::check_exact(in.body, [](ByteReader& r) { return tls12_certificate_chain_read(r); },
                    tls12_certificate_chain_encode);
  fuzz::check_exact(
      in.body, [](ByteReader& r) { return certificate_entries_decode(r); },
      [](const Tls13CertificatePayload& p, fuzz::Bytes& out) {
        // The entries encoder is given only the entries, so the context has to be written ahead of
        // them for the output to match the consumed bytes.
        payload_u8_encode(p.context, out);
        certificate_entries_encode(p.entries, out);
      });
  fuzz::check_exact(in.body, [](ByteReader& r) { return certificate_status_read(r); }, certificate_status_encode);
  fuzz::check_exact(in.body, [](ByteReader& r) { return compressed_certificate_read(r); },
                    compressed_certificate_encode);
  return 0;
}
