// CertificateRequest bodies in both layouts.
#include "fuzz/tls_fuzz.h"
#include "tls/msgs/cert_request.h"

using namespace zelmio;
using namespace zelmio::tls::msgs;

// Tries both layouts on each body, whatever version the selector names. The TLS 1.2 form must
// reproduce the bytes it consumed, while the TLS 1.3 form need only re-encode to a fixed point.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::split_input(data, size);
  fuzz::check_exact(in.body, [](ByteReader& r) { return tls12_certificate_request_read(r); },
                    tls12_certificate_request_encode);
  fuzz::check_stable(in.body, [](ByteReader& r) { return tls13_certificate_request_read(r); },
                     tls13_certificate_request_encode);
  return 0;
}
