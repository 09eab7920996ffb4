// Extension blocks from the server: ServerHello and EncryptedExtensions,
// HelloRetryRequest, and the encrypted-ClientHello retry configurations.
#include "fuzz/tls_fuzz.h"
#include "tls/msgs/ech.h"
#include "tls/msgs/server_hello.h"

using namespace zelmio;
using namespace zelmio::tls::msgs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::split_input(data, size);
  fuzz::check_stable(in.body, [](ByteReader& r) { return server_extensions_decode(r); }, server_extensions_encode);
  fuzz::check_exact(in.body, [](ByteReader& r) { return hrr_extensions_read(r); }, hrr_extensions_encode);
  fuzz::check_stable(in.body, [](ByteReader& r) { return ech_config_list_read(r); }, ech_config_list_encode);
  return 0;
}
