#include "core/outbound/line_tls.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "base/pem.h"
#include "base/settings.h"
#include "core/common/cert.h"
#include "tls/client/session_cache.h"

namespace zelmio::core::outbound {

namespace {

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

using ExtraRoots = std::expected<std::vector<base::Bytes>, std::string>;

const ExtraRoots& line_extra_roots() {
  static std::once_flag flag;
  static std::optional<ExtraRoots> roots;
  std::call_once(flag, [] {
    std::string path = base::settings().text_or(kLineExtraRootsFileSetting, "");
    if (path.empty()) {
      roots.emplace(std::vector<base::Bytes>{});
      return;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      roots.emplace(std::unexpected(std::string("line extra roots unreadable")));
      return;
    }
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto certs = base::pem_certificates(text);
    if (!certs) {
      roots.emplace(std::unexpected("line extra roots: " + certs.error().display()));
      return;
    }
    roots.emplace(std::move(*certs));
  });
  return *roots;
}

}  // namespace

base::Result<std::shared_ptr<const tls::ClientConfig>> line_tls_config(const std::vector<std::string>& alpn,
                                                                       bool resumption) {
  common::install_default_provider_once();
  auto stage = tls::client_config_builder();
  if (!stage) return base::fail_other(stage.error().display());
  tls::RootCertStore roots = common::builtin_root_store();
  const auto& extra = line_extra_roots();
  if (!extra) return base::fail_other(extra.error());
  for (const auto& der : *extra) {
    if (auto added = tls::root_store_add(roots, der); !added) return base::fail_other(added.error().display());
  }
  auto config = std::make_shared<tls::ClientConfig>(
      tls::with_no_client_auth(tls::with_root_store(std::move(*stage), std::move(roots))));
  for (const auto& p : alpn) config->alpn_list.emplace_back(p.begin(), p.end());
  if (!resumption) {
    config->resumption.session_store = std::make_shared<NoSessionStore>();
    config->resumption.tls12_resumption_mode = 0;
  }
  return config;
}

std::optional<tls::ServerName> line_server_name(std::string_view sni) {
  if (auto ip = tls::parse_ip_address(sni)) return tls::ServerName{*ip};
  if (auto dns = tls::DnsName::parse(sni)) return tls::ServerName{*dns};
  return std::nullopt;
}

}  // namespace zelmio::core::outbound
