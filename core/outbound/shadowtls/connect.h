#pragma once
// The ShadowTLS handshake of a Shadowsocks line over the connected TCP
// stream to its server, giving the data stream that the Shadowsocks stream
// then runs over.
//
// v3: the ClientHello's session id carries the password's tag; the
// camouflage server's encrypted handshake records must arrive tagged by
// the ShadowTLS server, the last one included, or the connection fails
// with "V3 strict limit" ("hand shake failed" when the TLS handshake
// itself fails). The TLS configuration of v3 resumes nothing: a
// resumption binder would not survive the session id's tag.
// v2: after an ordinary handshake the client's first record carries the
// HMAC of everything the server sent during it ("v2 hand shake failed").
// A server name that is neither a DNS name nor an IP address fails before
// any byte is sent, with "sni wrong!". Every error is of kind Other and
// carries the OutboundError's display; the TCP stream is closed with it.

#include "base/error.h"
#include "base/task.h"
#include "core/common/stream.h"
#include "core/outbound/links.h"

namespace zelmio::core::outbound::shadowtls {

base::Task<base::Result<common::AnyStream>> shadowtls_connect(common::AnyStream tcp, const ShadowTlsOptions& options);

}  // namespace zelmio::core::outbound::shadowtls
