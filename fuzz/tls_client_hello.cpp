// ClientHello bodies, and the encodings of what they decode to.
#include "fuzz/tls_fuzz.h"
#include "tls/msgs/client_hello.h"

using namespace zelmio;
using namespace zelmio::tls::msgs;

// Checks that a decoded hello re-encodes stably, then decodes it again to test the extension order
// under a seed and the inner-hello encoding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::split_input(data, size);
  fuzz::check_stable(
      in.body, [](ByteReader& r) { return client_hello_payload_decode(r); },
      [](const ClientHelloPayload& hello, fuzz::Bytes& out) { client_hello_payload_encode(hello, out); });

  ByteReader r(in.body);
  auto hello = client_hello_payload_decode(r);
  if (!hello) return 0;
  // Every order keeps pre_shared_key last.
  hello->extensions->order_seed = static_cast<std::uint16_t>(size);
  // The seed is the input size modulo 65536, so inputs of 1 and 65537 bytes both use seed 1.
  auto order = client_extensions_order(*hello->extensions);
  if (hello->extensions->pre_shared_key) fuzz::require(order.back() == tls::ExtensionType::PreSharedKey);
  // The result is not compared with anything; this encoding only has to finish without a crash.
  fuzz::Bytes inner;
  client_hello_payload_encode(*hello, inner,
                              HelloEncoding::ech_inner_hello({tls::ExtensionType::KeyShare, tls::ExtensionType::ServerName}));
  return 0;
}
