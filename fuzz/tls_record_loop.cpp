// The record-processing loop of a client connection: transport bytes in,
// records cut, opened, joined and dispatched, alerts and plaintext out.
//
// Input: a flags byte, a read-size byte, then the bytes the peer sends.
//   flags bit 0: TLS 1.3 negotiated (else TLS 1.2)
//   flags bit 1: the handshake has finished (application data flows)
//   flags bit 2: both directions protected with TLS_AES_128_GCM_SHA256 keys
//                made from a secret of 32 bytes 0x0b (the seed corpus holds
//                records sealed under it)
// The bytes reach the connection in reads of (read-size byte + 1) bytes.
//
// What must hold: no crash or over-read; the receive buffer stays inside its
// largest window; the first error is final and leaves the buffer untouched;
// after the peer's close_notify nothing more is read.

#include <algorithm>
#include <memory>

#include "fuzz/tls_fuzz.h"
#include "fuzz/tls_slice_reader.h"
#include "tls/client/conn.h"
#include "tls/crypto/default/provider.h"
#include "tls/keys/tls13_key_schedule.h"

using namespace zelmio;

namespace {

// Accepts every message; application data goes to the application.
class AcceptingState final : public tls::HandshakeState {
 public:
  tls::TlsResult<std::unique_ptr<tls::HandshakeState>> handle_message(std::unique_ptr<tls::HandshakeState> self,
                                                                      tls::HandshakeContext& cx,
                                                                      tls::msgs::TlsMessage message) override {
    if (const auto* data = std::get_if<tls::msgs::ApplicationDataPayload>(&message.payload)) {
      cx.common.take_received_plaintext(data->bytes.bytes());
    }
    return self;
  }
};

class Sink final : public tls::TlsWriter {
 public:
  base::Result<std::size_t> write_vectored(std::span<const base::ByteView> slices) override {
    std::size_t n = 0;
    for (auto s : slices) n += s.size();
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t step = std::size_t{data[1]} + 1;
  fuzz::ByteView wire(data + 2, size - 2);

  tls::CommonState common;
  common.version = (flags & 1) ? tls::ProtocolVersion::Tls13 : tls::ProtocolVersion::Tls12;
  if (flags & 4) {
    const auto& suite = tls::crypto::default_tls13_suite(tls::CipherSuite::TLS13_AES_128_GCM_SHA256);
    tls::HashBlock secret(fuzz::Bytes(32, 0x0b));
    tls::tls13::tls13_install_decrypter(suite, secret, common.records);
    tls::tls13::tls13_install_encrypter(suite, secret, common.records);
  }
  tls::ClientConnection conn(std::move(common), std::make_unique<AcceptingState>());
  if (flags & 2) conn.common().start_traffic(nullptr);

  fuzz::SliceReader reader(wire, step);
  Sink sink;
  std::uint8_t plaintext[4096];
  std::optional<tls::TlsError> failed;
  while (!reader.done()) {
    auto n = conn.read_tls(reader);
    if (!n) break;  // the buffer's own limit: the adapter would stop here
    if (*n == 0) {
      fuzz::require(conn.common().close_notify_received);
      break;
    }
    fuzz::require(conn.receive_buffer().used <= std::max(tls::kMaxJoinedHandshake, tls::kMaxReceiveBuffered));
    auto status = conn.process_new_packets();
    if (!status) {
      // Final: the stored error again, nothing more consumed.
      failed = status.error();
      const std::size_t used = conn.receive_buffer().used;
      auto again = conn.process_new_packets();
      fuzz::require(!again && again.error() == *failed);
      fuzz::require(conn.receive_buffer().used == used);
    } else {
      fuzz::require(status->plaintext_bytes_ready == conn.common().plaintext_in.length());
      fuzz::require(status->peer_closed == conn.common().close_notify_received);
      if (status->peer_closed) fuzz::require(conn.receive_buffer().used == 0);
    }
    while (conn.read_plaintext(plaintext) > 0) {
    }
    (void)conn.write_tls(sink);
    if (failed) break;
  }
  return 0;
}
