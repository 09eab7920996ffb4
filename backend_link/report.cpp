/*
 * Writes the flow and trace reports as JSON, exchanges them encrypted with the backend and
 * interprets the replies. Both senders take the same path: they write the body, hand it to a
 * shared coroutine that encrypts, posts, checks the status and decrypts, then parse the envelope
 * and take the kind of data they expect. A failing step ends the exchange with a short text for
 * the caller. The TLS configuration and client options are built anew for each report. The
 * settings are held by reference across the network wait, so they must outlive the task.
 */
#include "backend_link/report.h"

#include <limits>

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "backend_link/reporter.h"
#include "base/json.h"
#include "base/pem.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "core/common/cert.h"
#include "tls/client/config.h"
#include "tls/crypto/backend/provider.h"

namespace zelmio::backend_link {

namespace json = boost::json;
namespace http = core::common::http;

namespace {

std::optional<std::int64_t> as_i64(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // The parser yields an unsigned value for integers above the signed range. 9223372036854775808
  // is therefore refused here instead of turning negative, and numbers such as 5.0 are doubles and
  // give nothing.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

// Accepts two shapes: {"uid":7,"flow":100,"pflow":20} and [7,100,20] read the same. An object may
// carry further members, but an array must have exactly three entries in that order. One missing
// or non-integer value drops the whole result, so no half-filled response gets out.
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

// The error texts made here stay internal, since post_report replaces them with "request". Extra
// roots are added to the system ones, and the file is read again for each report, so a changed
// file takes effect with the next one.
std::expected<std::shared_ptr<const tls::ClientConfig>, std::string> report_tls_config(const ReportSettings& s) {
  // The engine installs its provider before its first outbound connection;
  // until then the backend provider with its post-quantum group serves.
  auto provider = tls::process_default_provider();
  if (!provider) provider = std::make_shared<const tls::CryptoProvider>(tls::crypto::backend_crypto_provider());
  auto stage = tls::client_config_builder_with_provider(provider);
  if (!stage) return std::unexpected(stage.error().display());
  tls::RootCertStore roots = core::common::system_root_store();
  if (!s.extra_roots_file.empty()) {
    auto text = base::read_file(s.extra_roots_file);
    if (!text) return std::unexpected(std::string("extra roots unreadable"));
    auto certs = base::pem_certificates(*text);
    if (!certs) return std::unexpected(certs.error().display());
    for (const auto& der : *certs) {
      // One certificate that the store refuses fails the whole configuration; the rest are not
      // used without it.
      if (auto added = tls::root_store_add(roots, der); !added) return std::unexpected(added.error().display());
    }
  }
  auto verifier = tls::with_root_store(std::move(*stage), std::move(roots));
  return std::make_shared<const tls::ClientConfig>(tls::with_no_client_auth(std::move(verifier)));
}

enum class Charset : std::uint8_t { Utf8, Utf16Le, Utf16Be, Windows1252 };

// Touches A to Z alone, independent of the locale; other bytes pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a media type, its quotes removed.
std::optional<std::string> charset_label(std::string_view content_type) {
  // What stands before the first ";" is the media type and is skipped. From text/plain;
  // Charset="UTF-8" the loop cuts out the parameter, matches its name without regard to case and
  // returns utf-8.
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    // semi moves on to the next separator before the parameter is examined, so the continue below
    // cannot loop on the same one. For the last parameter it is npos, which makes substr take the
    // rest and ends the loop.
    semi = content_type.find(';');
    auto param = trim(content_type.substr(0, semi));
    auto eq = param.find('=');
    if (eq == std::string_view::npos || ascii_lower(trim(param.substr(0, eq))) != "charset") continue;
    auto value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return ascii_lower(trim(value));
  }
  return std::nullopt;
}

Charset charset_of(std::optional<std::string_view> content_type) {
  if (!content_type) return Charset::Utf8;
  auto label = charset_label(*content_type);
  if (!label) return Charset::Utf8;
  static constexpr std::string_view latin[] = {"us-ascii", "ascii", "iso-8859-1", "iso8859-1", "latin1",
                                               "l1", "windows-1252", "cp1252", "x-cp1252", "iso_8859-1"};
  // Labels are compared whole and already in lower case, so a spelling outside the list, such as
  // "latin-1", falls through to UTF-8.
  for (auto l : latin) {
    if (*label == l) return Charset::Windows1252;
  }
  if (*label == "utf-16le" || *label == "utf-16") return Charset::Utf16Le;
  if (*label == "utf-16be") return Charset::Utf16Be;
  return Charset::Utf8;
}

std::string from_windows1252(std::string_view body) {
  // 0x80..0x9F; the five unassigned bytes stand for the C1 controls.
  static constexpr char16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    // char may be signed, so the byte is made unsigned before it is compared and used as an index.
    auto b = static_cast<std::uint8_t>(c);
    // Outside the table a byte is its own code point: 0xE9 becomes U+00E9, while 0x80 looks up
    // high[0] and becomes U+20AC.
    base::append_utf8(out, b >= 0x80 && b <= 0x9F ? high[b - 0x80] : char32_t{b});
  }
  return out;
}

std::string from_utf16(std::string_view body, bool big_endian) {
  std::string out;
  out.reserve(body.size());
  // Reads two bytes at i, so i + 1 must lie inside the body. The loop condition ensures that for
  // the first unit and the i + 3 test for the second.
  auto unit = [&](std::size_t i) -> char32_t {
    auto a = static_cast<std::uint8_t>(body[i]), b = static_cast<std::uint8_t>(body[i + 1]);
    return big_endian ? char32_t(a << 8 | b) : char32_t(b << 8 | a);
  };
  std::size_t i = 0;
  for (; i + 1 < body.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < body.size()) {
      char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each surrogate carries ten bits. 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        base::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        // Together with the loop's own step this passes both units of the pair.
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD and uses up one unit only, so the unit after
    // it is still read in its own right.
    base::append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? char32_t{0xFFFD} : u);
  }
  if (i < body.size()) base::append_utf8(out, 0xFFFD);  // an odd byte at the end
  return out;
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
  // The wipe has to follow the encryption in the request above. plain_body is a by-value
  // parameter, so this clears the coroutine's own copy.
  base::secure_zero(plain_body.data(), plain_body.size());
  auto reply = co_await http::send_request(options, std::move(request));
  if (!reply) {
    // A failure while the body was being read has its own text; failures at the other stages share
    // the "network,e:" form.
    if (reply.error().stage == http::FailureStage::Body) co_return std::unexpected(std::string("get date"));
    co_return std::unexpected("network,e:" + reply.error().text);
  }
  // Redirect statuses that reach this point count as failures too, and the body of a refused reply
  // is not decrypted.
  if (reply->status < 200 || reply->status > 299) {
    co_return std::unexpected("response status:" + std::to_string(reply->status) + " " +
                              std::string(http::reason_phrase(reply->status)));
  }
  // The charset is decoded before the base64, so a reply sent as UTF-16 still reaches
  // decrypt_payload as plain characters.
  auto body = reply_body_text(reply->body, reply->header("content-type"));
  auto text = decrypt_payload(s.key, body);
  if (!text) co_return std::unexpected(std::string("decode"));
  co_return std::move(*text);
}

}  // namespace

std::optional<ApiEnvelope> read_api_envelope(std::string_view text, EnvelopeData kind) {
  json::parse_options opts;
  // Nesting beyond 64 levels sets ec, so such a text counts as no envelope.
  opts.max_depth = 64;
  json::stream_parser p(json::storage_ptr(), opts);
  boost::system::error_code ec;
  // write_some stops after the first complete value, and used tells where the remaining text
  // begins. The loop below then accepts {...} followed by a newline and refuses {...} followed by
  // a second value.
  std::size_t used = p.write_some(text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  // A bare number at the end of the text stays open until finish(), because more digits could have
  // followed.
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
  // The range is checked before narrowing; otherwise a code of 4294967296 would be cut down to 0.
  if (!c || *c < std::numeric_limits<std::int32_t>::min() || *c > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  ApiEnvelope env;
  env.code = static_cast<std::int32_t>(*c);
  env.msg = std::string(msg->get_string());
  // Data of the wrong shape leaves the variant at monostate but does not reject the envelope, so
  // the senders can still report its code.
  if (const auto* data = o->if_contains("data"); data && !data->is_null()) {
    if (kind == EnvelopeData::Flow) {
      if (auto f = flow_data(*data)) env.data = *f;
    } else if (data->is_string()) {
      env.data = std::string(data->get_string());
    }
  }
  return env;
}

std::string reply_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  auto charset = charset_of(content_type);
  // The three marks begin with different bytes, so the order of the tests does not matter. The
  // mark is removed because it would otherwise become part of the base64 text.
  if (body.starts_with("\xEF\xBB\xBF")) {
    charset = Charset::Utf8;
    body.remove_prefix(3);
  } else if (body.starts_with("\xFE\xFF")) {
    charset = Charset::Utf16Be;
    body.remove_prefix(2);
  } else if (body.starts_with("\xFF\xFE")) {
    charset = Charset::Utf16Le;
    body.remove_prefix(2);
  }
  switch (charset) {
    case Charset::Utf16Le: return from_utf16(body, false);
    case Charset::Utf16Be: return from_utf16(body, true);
    case Charset::Windows1252: return from_windows1252(body);
    case Charset::Utf8: break;
  }
  return base::utf8_lossy(body);
}

// Expects an object to be open in w and leaves it open, so the caller writes its own members first
// and closes it afterwards.
void write_device_info(base::JsonWriter& w, const Device& d) {
  w.key("device_info").begin_object();
  w.key("did").value(d.did);
  w.key("host").value(d.host);
  w.key("version").value(d.version);
  w.key("app_version").value(d.app_version);
  // The key is written in both cases, so an absent signature appears as null and the member is not
  // left out.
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
  // kib goes out under the name "flow" as it was passed in, without conversion.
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

// Fails when the payload key cannot be read; paths and the roots file fall back to defaults
// instead.
base::Result<ReportSettings> ReportSettings::from_settings(const base::Settings& s) {
  auto key = PayloadKey::from_settings(s);
  if (!key) return std::unexpected(key.error());
  ReportSettings r{.key = *key, .extra_roots_file = {}, .proxies = std::nullopt};
  r.flow_path = s.text_or(kFlowPathSetting, kDefaultFlowPath);
  r.trace_path = s.text_or(kTracePathSetting, kDefaultTracePath);
  r.extra_roots_file = s.text_or(kExtraRootsFileSetting, "");
  // The check runs after the defaults are filled in and also refuses an empty path.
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
  // Usable data decides success, whatever the envelope's code is; msg is not passed on either way.
  if (auto* data = std::get_if<ReportFlowResponse>(&env->data)) co_return *data;
  // Shares its prefix with the HTTP status failure but has no reason phrase: code 7 gives
  // "response status:7".
  co_return std::unexpected("response status:" + std::to_string(env->code));
}

// data is taken by value, so the coroutine owns the text and the caller's string may go away while
// the task is pending.
base::Task<std::expected<std::string, std::string>> send_trace_report(const ReportSettings& s, const TraceHandler& h,
                                                                      std::int32_t type, std::string data) {
  auto text = co_await post_report(s, report_url(h.base_url, s.trace_path), trace_report_body(h, type, data));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto env = read_api_envelope(*text, EnvelopeData::Text);
  if (!env) co_return std::unexpected(std::string(kJsonErrorText));
  // An empty string still counts as a reply, because the variant then holds a string and not
  // monostate.
  if (auto* reply = std::get_if<std::string>(&env->data)) co_return std::move(*reply);
  co_return std::unexpected("response status:" + std::to_string(env->code));
}

}  // namespace zelmio::backend_link
