#pragma once
// 0-RTT early data of the TLS 1.3 client (RFC 8446 sections 2.3, 4.2.10).
//
// A ClientHello that resumes with a ticket whose max_early_data_size is not
// 0, on a configuration with allow_early_data, asks for early data: the
// connection's early-data state becomes Ready with the ticket's allowance,
// and right after the ClientHello the client early traffic secret protects
// what write_early_data takes (in QUIC mode the secret is handed to QUIC
// instead). The server's EncryptedExtensions decide: Accepted (then, after
// the server Finished, EndOfEarlyData and AcceptedFinished) or Rejected (the
// handshake key takes over at once). A HelloRetryRequest, a ServerHello
// without the PSK or a TLS 1.2 ServerHello also end in Rejected; data the
// server did not take is the caller's to send again once the handshake is
// done (the stream adapter does that with what it retained).
//
// The handshake states call the hooks below at their points; the caller's
// side is write_early_data.

#include <cstdint>
#include <span>

#include "tls/client/hs.h"

namespace zelmio::tls {

// Writes as much of `chunks` as the allowance and the outgoing queue let
// through, under the early-data key. 0 when early data is not (or no longer)
// being sent: Disabled, Rejected, or the allowance is used up. Each call
// takes from the allowance what it was asked for, taken or not, as the
// server counts; that never lets more than the ticket's limit through.
[[nodiscard]] TlsResult<std::size_t> write_early_data(ClientConnection& conn, std::span<const base::ByteView> chunks);
// Whether the connection may still write early data now.
bool early_data_writable(const ClientConnection& conn);

namespace early_data {

// The first ClientHello resumes with `ticket`: turns early data on when the
// ticket and the configuration allow it, and asks for it in `ext`.
void offer(HandshakeContext& cx, const ClientConfig& config, const StoredTls13Ticket& ticket,
           msgs::ClientExtensions& ext);

// Right after the ClientHello that asked for early data: the early traffic
// secret over the transcript (which ends with that ClientHello), logged and
// installed (or handed to QUIC); a compatibility ChangeCipherSpec precedes it
// on TCP.
void start(HandshakeContext& cx, HelloInput& input, const tls13::KeySchedule& early, base::ByteView transcript);

// Whether the state says early data is on (Ready or Accepted).
bool enabled(const ClientConnectionData& data);

// The server's answer in EncryptedExtensions of a resumed handshake.
void on_encrypted_extensions(HandshakeContext& cx, bool server_took_it, const Tls13CipherSuite& suite,
                             const HashBlock& client_handshake_secret);

// After the server Finished of a handshake that accepted early data:
// EndOfEarlyData (not in QUIC) under the early key, then the client
// handshake key.
void finish(HandshakeContext& cx, TranscriptSink& transcript, const Tls13CipherSuite& suite,
            const HashBlock& client_handshake_secret);

// Early data stops for good (retry, no PSK, TLS 1.2).
void reject(HandshakeContext& cx);

}  // namespace early_data

}  // namespace zelmio::tls
