#pragma once
// The service's own HTTP client: one request on a fresh connection, over our
// TLS client for https, through the proxy the system names (proxy.h), all of
// it (connect, proxy hand-shake, TLS hand-shake, request, reply head and
// body) within one total time limit. An https target is offered "h2" and
// "http/1.1" by ALPN: HTTP/2 (h2.h) when it chooses "h2", else HTTP/1.1
// through Boost.Beast on our streams. Redirects are not followed: a 3xx is
// the answer.
//
//   ClientOptions o{.tls = config, .proxies = system_proxy_settings()};
//   auto r = co_await send_request(o, {.method = "POST", .url = url, .body = text});
//   if (!r) ...r.error().stage, r.error().text...
//
// Failures say where they happened: before a complete reply head (Send:
// bad URL, connect, proxy, TLS, request, head, the limit) or while the body
// came in (Body: a reset, a body over the limit, the limit). Texts never
// carry proxy credentials or the request body.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/task.h"
#include "core/common/http/proxy.h"

namespace zelmio::tls {
struct ClientConfig;
}

namespace zelmio::core::common::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct Response {
  unsigned status = 0;
  Headers headers;
  std::string body;
  std::string protocol;  // "http/1.1" or "h2", as ALPN chose

  // The first header of that name (any letter case).
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class FailureStage : std::uint8_t { Send, Body };

struct HttpError {
  FailureStage stage = FailureStage::Send;
  std::string text;
};

inline constexpr std::string_view kTimedOutText = "operation timed out";

struct ClientOptions {
  // For https targets and https proxies; the connection offers the
  // protocols this client speaks, whatever the configuration's ALPN list says.
  std::shared_ptr<const tls::ClientConfig> tls;
  std::chrono::steady_clock::duration total_limit = std::chrono::seconds(3);
  ProxySettings proxies;
  // Sent with every request before the request's own headers.
  Headers default_headers;
  // A longer reply body is a Body failure.
  std::size_t body_limit = 1024 * 1024;
};

base::Task<std::expected<Response, HttpError>> send_request(const ClientOptions& options, Request request);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(unsigned status);

}  // namespace zelmio::core::common::http
