#include "backend_link/report.h"

#include <fstream>
#include <iterator>
#include <limits>

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "backend_link/reporter.h"
#include "base/json.h"
#include "base/pem.h"
#include "core/common/cert.h"
#include "tls/client/config.h"
#include "tls/crypto/backend/provider.h"

namespace zelmio::backend_link {

namespace json = boost::json;
namespace http = core::common::http;

namespace {

std::optional<std::int64_t> as_i64(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

std::optional<ReportFlowResponse> flow_data(const json::value& v) {
  if (const auto* o = v.if_object()) {
    const auto* uid = o->if_contains("uid");
    const auto* flow = o->if_contains("flow");
    const auto* pflow = o->if_contains("pflow");
    if (!uid || !flow || !pflow) return std::nullopt;
    auto a = as_i64(*uid), b = as_i64(*flow), c = as_i64(*pflow);
    if (!a || !b || !c) return std::nullopt;
    return ReportFlowResponse{*a, *b, *c};
  }
  if (const auto* arr = v.if_array()) {
    if (arr->size() != 3) return std::nullopt;
    auto a = as_i64((*arr)[0]), b = as_i64((*arr)[1]), c = as_i64((*arr)[2]);
    if (!a || !b || !c) return std::nullopt;
    return ReportFlowResponse{*a, *b, *c};
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<const tls::ClientConfig>, std::string> report_tls_config(const ReportSettings& s) {
  // The engine installs its provider before its first outbound connection;
  // until then the backend provider with its post-quantum group serves.
  auto provider = tls::process_default_provider();
  if (!provider) provider = std::make_shared<const tls::CryptoProvider>(tls::crypto::backend_crypto_provider());
  auto stage = tls::client_config_builder_with_provider(provider);
  if (!stage) return std::unexpected(stage.error().display());
  tls::RootCertStore roots = core::common::system_root_store();
  if (!s.extra_roots_file.empty()) {
    std::ifstream in(s.extra_roots_file, std::ios::binary);
    if (!in) return std::unexpected(std::string("extra roots unreadable"));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto certs = base::pem_certificates(text);
    if (!certs) return std::unexpected(certs.error().display());
    for (const auto& der : *certs) {
      if (auto added = tls::root_store_add(roots, der); !added) return std::unexpected(added.error().display());
    }
  }
  auto verifier = tls::with_root_store(std::move(*stage), std::move(roots));
  return std::make_shared<const tls::ClientConfig>(tls::with_no_client_auth(std::move(verifier)));
}

// The exchange both reports share, up to the decrypted reply text.
base::Task<std::expected<std::string, std::string>> post_report(const ReportSettings& s, std::string url,
                                                                std::string plain_body) {
  auto config = report_tls_config(s);
  if (!config) co_return std::unexpected(std::string("request"));
  http::ClientOptions options;
  options.tls = std::move(*config);
  options.total_limit = s.limit;
  options.proxies = s.proxies ? *s.proxies : http::system_proxy_settings();
  options.default_headers = {{"Accept", "*/*"}};
  http::Request request{.method = "POST", .url = std::move(url), .headers = {}, .body = encrypt_payload(s.key, plain_body)};
  base::secure_zero(plain_body.data(), plain_body.size());
  auto reply = co_await http::send_request(options, std::move(request));
  if (!reply) {
    if (reply.error().stage == http::FailureStage::Body) co_return std::unexpected(std::string("get date"));
    co_return std::unexpected("network,e:" + reply.error().text);
  }
  if (reply->status < 200 || reply->status > 299) {
    co_return std::unexpected("response status:" + std::to_string(reply->status) + " " +
                              std::string(http::reason_phrase(reply->status)));
  }
  auto text = decrypt_payload(s.key, reply->body);
  if (!text) co_return std::unexpected(std::string("decode"));
  co_return std::move(*text);
}

}  // namespace

std::optional<ApiEnvelope> read_api_envelope(std::string_view text, EnvelopeData kind) {
  json::parse_options opts;
  opts.max_depth = 64;
  json::stream_parser p(json::storage_ptr(), opts);
  boost::system::error_code ec;
  std::size_t used = p.write_some(text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  p.finish(ec);
  if (ec || !p.done()) return std::nullopt;
  for (char c : text.substr(used)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return std::nullopt;
  }
  json::value v = p.release();
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  const auto* code = o->if_contains("code");
  const auto* msg = o->if_contains("msg");
  if (!code || !msg || !msg->is_string()) return std::nullopt;
  auto c = as_i64(*code);
  if (!c || *c < std::numeric_limits<std::int32_t>::min() || *c > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  ApiEnvelope env;
  env.code = static_cast<std::int32_t>(*c);
  env.msg = std::string(msg->get_string());
  if (const auto* data = o->if_contains("data"); data && !data->is_null()) {
    if (kind == EnvelopeData::Flow) {
      if (auto f = flow_data(*data)) env.data = *f;
    } else if (data->is_string()) {
      env.data = std::string(data->get_string());
    }
  }
  return env;
}

void write_device_info(base::JsonWriter& w, const Device& d) {
  w.key("device_info").begin_object();
  w.key("did").value(d.did);
  w.key("host").value(d.host);
  w.key("version").value(d.version);
  w.key("app_version").value(d.app_version);
  w.key("app_sign");
  if (d.app_sign) {
    w.value(*d.app_sign);
  } else {
    w.null();
  }
  w.key("platform").value(d.platform);
  w.end_object();
}

std::string flow_report_body(const FlowHandler& h, std::int64_t kib, std::int64_t line) {
  base::JsonWriter w;
  w.begin_object().key("uid").value(h.uid).key("flow").value(kib).key("line").value(line);
  write_device_info(w, h.device);
  w.end_object();
  return w.take();
}

std::string trace_report_body(const TraceHandler& h, std::int32_t type, std::string_view data) {
  base::JsonWriter w;
  w.begin_object().key("uid").value(h.uid).key("type").value(static_cast<std::int64_t>(type)).key("data").value(data);
  write_device_info(w, h.device);
  w.end_object();
  return w.take();
}

std::string report_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

base::Result<ReportSettings> ReportSettings::from_settings(const base::Settings& s) {
  auto key = PayloadKey::from_settings(s);
  if (!key) return std::unexpected(key.error());
  ReportSettings r{.key = *key, .extra_roots_file = {}, .proxies = std::nullopt};
  r.flow_path = s.text_or(kFlowPathSetting, kDefaultFlowPath);
  r.trace_path = s.text_or(kTracePathSetting, kDefaultTracePath);
  r.extra_roots_file = s.text_or(kExtraRootsFileSetting, "");
  for (const auto* path : {&r.flow_path, &r.trace_path}) {
    if (!path->starts_with('/')) return base::fail(base::IoErrorKind::InvalidInput, "report paths must begin with \"/\"");
  }
  return r;
}

base::Task<std::expected<ReportFlowResponse, std::string>> send_flow_report(const ReportSettings& s,
                                                                             const FlowHandler& h,
                                                                             std::int64_t kib, std::int64_t line) {
  auto text = co_await post_report(s, report_url(h.base_url, s.flow_path), flow_report_body(h, kib, line));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto env = read_api_envelope(*text, EnvelopeData::Flow);
  if (!env) co_return std::unexpected(std::string(kJsonErrorText));
  if (auto* data = std::get_if<ReportFlowResponse>(&env->data)) co_return *data;
  co_return std::unexpected("response status:" + std::to_string(env->code));
}

base::Task<std::expected<std::string, std::string>> send_trace_report(const ReportSettings& s, const TraceHandler& h,
                                                                      std::int32_t type, std::string data) {
  auto text = co_await post_report(s, report_url(h.base_url, s.trace_path), trace_report_body(h, type, data));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto env = read_api_envelope(*text, EnvelopeData::Text);
  if (!env) co_return std::unexpected(std::string(kJsonErrorText));
  if (auto* reply = std::get_if<std::string>(&env->data)) co_return std::move(*reply);
  co_return std::unexpected("response status:" + std::to_string(env->code));
}

}  // namespace zelmio::backend_link
