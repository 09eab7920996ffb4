#include "core/outbound/line_tls.h"

#include <mutex>

#include "base/pem.h"
#include "base/read_file.h"
#include "base/settings.h"
#include "core/common/cert.h"
#include "core/common/setting_keys.h"
#include "tls/client/session_cache.h"

namespace zelmio::core::outbound {

namespace {

// The setting's anchors, read once: a private CA for test lines and
// deployments that run their own. A file that cannot be read or parsed adds
// nothing, so such a line fails its certificate check like any other.
const std::vector<base::Bytes>& extra_line_roots() {
  static std::once_flag once;
  static std::vector<base::Bytes> roots;
  std::call_once(once, [] {
    auto path = base::settings().text_or(common::kLineExtraRootsFileSetting, "");
    if (path.empty()) return;
    auto text = base::read_file(path);
    if (!text) return;
    if (auto certs = base::pem_certificates(*text)) roots = std::move(*certs);
  });
  return roots;
}

// Remembers nothing: a connection made with it neither resumes nor keeps
// what the server offers for resumption.
class NoSessionStore final : public tls::ClientSessionStore {
 public:
  std::string debug_text() const override { return "NoSessionStore"; }
  void session_cache_set_kx_hint(tls::ServerName, tls::NamedGroup) override {}
  std::optional<tls::NamedGroup> session_cache_kx_hint(const tls::ServerName&) const override { return std::nullopt; }
  void session_cache_set_tls12_session(tls::ServerName, tls::StoredTls12Session) override {}
  std::optional<tls::StoredTls12Session> session_cache_tls12_session(const tls::ServerName&) const override {
    return std::nullopt;
  }
  void session_cache_remove_tls12_session(const tls::ServerName&) override {}
  void session_cache_insert_tls13_ticket(tls::ServerName, tls::StoredTls13Ticket) override {}
  std::optional<tls::StoredTls13Ticket> session_cache_take_tls13_ticket(const tls::ServerName&) override {
    return std::nullopt;
  }
};

}  // namespace

base::Result<std::shared_ptr<const tls::ClientConfig>> line_tls_config_without_resumption(
    std::vector<std::string> alpn) {
  auto config = line_tls_config(std::move(alpn));
  if (!config) return config;
  auto copy = std::make_shared<tls::ClientConfig>(**config);
  copy->resumption.session_store = std::make_shared<NoSessionStore>();
  copy->resumption.tls12_resumption_mode = 0;
  return copy;
}

base::Result<std::shared_ptr<const tls::ClientConfig>> line_tls_config(std::vector<std::string> alpn) {
  common::install_default_provider_once();
  auto stage = tls::client_config_builder();
  if (!stage) return base::fail_other(stage.error().display());
  tls::RootCertStore roots = common::builtin_root_store();
  for (const auto& der : extra_line_roots()) (void)tls::root_store_add(roots, der);
  auto config = tls::with_no_client_auth(tls::with_root_store(std::move(*stage), std::move(roots)));
  for (auto& p : alpn) config.alpn_list.push_back(base::Bytes(p.begin(), p.end()));
  return std::make_shared<const tls::ClientConfig>(std::move(config));
}

std::expected<tls::ServerName, OutboundError> line_server_name(std::string_view sni) {
  if (auto ip = tls::parse_ip_address(sni)) return tls::ServerName{*ip};
  if (auto dns = tls::DnsName::parse(sni)) return tls::ServerName{*dns};
  return std::unexpected(OutboundError::not_support_protocol("sni wrong!"));
}

}  // namespace zelmio::core::outbound
