// NewSessionTicket bodies in both layouts.
#include "fuzz/tls_fuzz.h"
#include "tls/msgs/tickets.h"

using namespace zelmio;
using namespace zelmio::tls::msgs;

// Reads each body as both ticket layouts regardless of the selector: the TLS 1.2 one must come
// back byte for byte, the TLS 1.3 one must settle after one encoding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::split_input(data, size);
  fuzz::check_exact(in.body, [](ByteReader& r) { return tls12_new_session_ticket_read(r); },
                    tls12_new_session_ticket_encode);
  fuzz::check_stable(in.body, [](ByteReader& r) { return tls13_ticket_body_decode(r); }, tls13_ticket_body_encode);
  return 0;
}
