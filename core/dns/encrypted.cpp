#include "core/dns/encrypted.h"

namespace zelmio::core::dns {

namespace {

class Unavailable final : public EncryptedTransport {
 public:
  base::Task<base::Result<base::Bytes>> exchange(const DnsUpstream& upstream, base::ByteView,
                                                 const relay::ConnectOpts&) const override {
    co_return base::fail(base::IoErrorKind::Unsupported,
                         upstream.transport == DnsTransport::Https ? "dns over https transport not available"
                                                                   : "dns over tls transport not available");
  }
};

}  // namespace

std::shared_ptr<const EncryptedTransport> default_encrypted_transport() {
  static const auto transport = std::make_shared<const Unavailable>();
  return transport;
}

}  // namespace zelmio::core::dns
