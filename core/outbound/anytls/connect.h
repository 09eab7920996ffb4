#pragma once
// The AnyTLS line: the server connect, the TLS handshake, the
// authentication record and the stream-opening packet, then the AnyTLS
// stream over which the caller's bytes travel.

#include <memory>

#include "base/error.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/outbound/links.h"
#include "core/outbound/stream.h"

namespace zelmio::core::engine {
struct AppContext;
}

namespace zelmio::core::outbound::anytls {

// Errors are of kind Other: "anytls connect remote ss server[..] ...",
// "anytls connect tls stream failed:" + the outbound error, or
// "anytls connect atls stream failed:" + the outbound error.
base::Task<base::Result<ProxyStream>> connect_anytls(std::shared_ptr<const engine::AppContext> context,
                                                     AnyTlsSettings line, common::Address destination);

}  // namespace zelmio::core::outbound::anytls
