// Record payloads by content type: alerts, ChangeCipherSpec, handshake
// messages and application data. Input: selector, content type, payload.
#include "fuzz/tls_fuzz.h"
#include "tls/msgs/message.h"

using namespace zelmio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto type = static_cast<tls::ContentType>(data[0]);
  auto in = fuzz::split_input(data + 1, size - 1);
  auto payload = tls::msgs::message_payload_decode(type, in.version, in.body);
  if (!payload) return 0;
  fuzz::require(tls::msgs::content_type_of(*payload) == type);
  fuzz::Bytes out;
  tls::msgs::message_payload_encode(*payload, out);
  fuzz::require(std::equal(out.begin(), out.end(), in.body.begin(), in.body.end()));
  auto record = tls::msgs::message_to_plain(tls::msgs::TlsMessage{in.version, std::move(*payload)});
  fuzz::require(record.payload == out);
  return 0;
}
