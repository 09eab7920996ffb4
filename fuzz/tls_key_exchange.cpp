// TLS 1.2 key-exchange parameters and signed values.
#include "fuzz/tls_fuzz.h"
#include "tls/msgs/key_exchange.h"

using namespace zelmio;
using namespace zelmio::tls::msgs;

// Round-trips a signed value alone, then ECDH and DH parameters each followed by a signature, all
// from the start of the same body. Each one that decodes must reproduce the bytes it consumed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::split_input(data, size);
  fuzz::check_exact(in.body, [](ByteReader& r) { return digitally_signed_read(r); }, digitally_signed_encode);
  // Turns a parameter reader into one for the whole signed body. Both parts advance the same
  // reader, so its final position covers parameters and signature together.
  auto with_signature = [](auto read_params) {
    return [read_params](ByteReader& r) -> Decoded<ServerKeyExchangeBody> {
      auto params = read_params(r);
      if (!params) return refuse(params.error());
      auto signature = digitally_signed_read(r);
      if (!signature) return refuse(signature.error());
      return ServerKeyExchangeBody{ServerKeyExchangeParams{std::move(*params), std::move(*signature)}};
    };
  };
  fuzz::check_exact(in.body, with_signature([](ByteReader& r) { return server_ecdh_params_read(r); }),
                    server_key_exchange_encode);
  fuzz::check_exact(in.body, with_signature([](ByteReader& r) { return server_dh_params_read(r); }),
                    server_key_exchange_encode);
  return 0;
}
