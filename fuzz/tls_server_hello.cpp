// ServerHello and HelloRetryRequest bodies, told apart by their random.
#include "fuzz/tls_fuzz.h"
#include "tls/msgs/server_hello.h"

using namespace zelmio;
using namespace zelmio::tls::msgs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::split_input(data, size);
  ByteReader r(in.body);
  auto version = protocol_version_read(r);
  if (!version) return 0;
  auto random = random_decode(r);
  if (!random) return 0;
  auto rest = r.remaining();
  if (*random == kHelloRetryRequestRandom) {
    // A retry request is reproduced byte for byte, random and version included.
    ByteReader body(rest);
    auto hrr = hello_retry_request_read(body);
    if (!hrr) return 0;
    hrr->legacy_version = *version;
    fuzz::Bytes out;
    hello_retry_request_encode(*hrr, out);
    auto consumed = in.body.first(r.position() + body.position());
    fuzz::require(std::equal(out.begin(), out.end(), consumed.begin(), consumed.end()));
    fuzz::Bytes confirmation;
    hello_retry_request_encode(*hrr, confirmation, HelloEncoding::ech_confirmation());
    // Only an encrypted_client_hello value changes for the confirmation transcript.
    if (!hrr->extensions.encrypted_client_hello) fuzz::require(confirmation == out);
    return 0;
  }
  fuzz::check_stable(
      rest, [](ByteReader& b) { return server_hello_read(b); },
      [](const ServerHelloPayload& hello, fuzz::Bytes& out) {
        // The body after version and random.
        fuzz::Bytes whole;
        server_hello_encode(hello, whole);
        out.insert(out.end(), whole.begin() + 34, whole.end());
      });
  return 0;
}
