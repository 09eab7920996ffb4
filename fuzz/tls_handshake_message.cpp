// Whole handshake messages, read under TLS 1.2 or TLS 1.3.
#include "fuzz/tls_fuzz.h"
#include "tls/msgs/handshake.h"

using namespace zelmio;
using tls::HandshakeType;

// Decodes one message under the selected version and encodes it again. Types with a normal form
// are decoded and encoded once more, and the two encodings must agree; the others must match the
// input at once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::split_input(data, size);
  auto message = tls::msgs::handshake_message_decode(in.body, in.version);
  if (!message) return 0;
  fuzz::Bytes out;
  tls::msgs::handshake_message_encode(*message, out);
  auto type = message->type();
  // These are written in our own order or drop unknown extensions.
  bool reordered = type == HandshakeType::ClientHello || type == HandshakeType::ServerHello ||
                   type == HandshakeType::EncryptedExtensions ||
                   (in.version == tls::ProtocolVersion::Tls13 &&
                    (type == HandshakeType::CertificateRequest || type == HandshakeType::NewSessionTicket));
  if (!reordered) {
    // Compares against the whole body, not a consumed prefix as check_exact does, so a decoder
    // that accepted trailing bytes would abort here.
    fuzz::require(std::equal(out.begin(), out.end(), in.body.begin(), in.body.end()));
    return 0;
  }
  auto again = tls::msgs::handshake_message_decode(out, in.version);
  // The normal form may itself be refused, which counts as no finding, as in check_stable.
  if (!again) return 0;
  fuzz::Bytes normal;
  tls::msgs::handshake_message_encode(*again, normal);
  fuzz::require(normal == out);
  return 0;
}
