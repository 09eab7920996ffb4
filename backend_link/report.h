#pragma once
// The wire side of the two reports to the backend. send_flow_report and
// send_trace_report build the URL (host without trailing "/" plus the
// report's path), write the compact JSON body, encrypt it with the payload
// scheme, POST it over HTTPS on a fresh client (3 s in all), decrypt the
// reply and read its envelope {code, msg, data}. A failure is one of the
// exact texts the backend side expects:
//
//   "request"                       no TLS configuration could be built
//   "network,e:" + client text      no reply (URL, connect, proxy, TLS, the limit)
//   "response status:" + N + reason a status outside 200..299
//   "get date"                      the body could not be read
//   "decode"                        the body is not a payload of our key
//   "json deserialize err"          not one JSON envelope
//   "response status:" + code       an envelope without usable data
//
// Texts never carry the body, the key or proxy credentials.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backend_link/payload.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/task.h"
#include "core/common/http/client.h"

namespace zelmio::backend_link {

struct Device;
struct FlowHandler;
struct TraceHandler;

struct ReportFlowResponse {
  std::int64_t uid = 0;
  std::int64_t flow = 0;
  std::int64_t pflow = 0;
  bool operator==(const ReportFlowResponse&) const = default;
};

enum class EnvelopeData : std::uint8_t { Flow, Text };

struct ApiEnvelope {
  std::int32_t code = 0;
  std::string msg;
  std::variant<std::monostate, ReportFlowResponse, std::string> data;
};

inline constexpr std::string_view kJsonErrorText = "json deserialize err";

// One JSON value, then only spaces, tabs, CR and LF. Nothing when the text
// is not that, or the value is not an object with an integer "code" (32-bit)
// and a string "msg". A "data" that is absent, null or not of the expected
// kind is none (monostate).
std::optional<ApiEnvelope> read_api_envelope(std::string_view text, EnvelopeData kind);

// Appends "device_info": {...} to an object being written.
void write_device_info(base::JsonWriter& w, const Device& device);
std::string flow_report_body(const FlowHandler& h, std::int64_t kib, std::int64_t line);
std::string trace_report_body(const TraceHandler& h, std::int32_t type, std::string_view data);

// A reply body as text: decoded from the charset parameter of its
// Content-Type (UTF-8 when there is none, or a label we do not know). A
// byte-order mark overrides the label and is dropped. Known labels: UTF-8,
// UTF-16LE/BE ("utf-16" is little-endian), and the Latin-1 family
// (us-ascii, iso-8859-1, latin1, windows-1252), read as windows-1252.
// Malformed sequences become U+FFFD; nothing fails.
std::string reply_body_text(std::string_view body, std::optional<std::string_view> content_type);

// "https://h//" + "/p" gives "https://h/p".
std::string report_url(std::string_view base_url, std::string_view path);

// Settings keys and defaults.
inline constexpr std::string_view kFlowPathSetting = "report_flow_path";
inline constexpr std::string_view kTracePathSetting = "report_trace_path";
inline constexpr std::string_view kExtraRootsFileSetting = "backend_extra_roots_file";
inline constexpr std::string_view kDefaultFlowPath = "/api_v2/report_flow";
inline constexpr std::string_view kDefaultTracePath = "/api_v2/tracing";

struct ReportSettings {
  PayloadKey key;
  std::string flow_path{kDefaultFlowPath};
  std::string trace_path{kDefaultTracePath};
  std::string extra_roots_file;  // PEM; empty for none
  std::chrono::steady_clock::duration limit = std::chrono::seconds(3);
  // Empty: read from the environment for each report.
  std::optional<core::common::http::ProxySettings> proxies;

  [[nodiscard]] static base::Result<ReportSettings> from_settings(const base::Settings& s);
};

base::Task<std::expected<ReportFlowResponse, std::string>> send_flow_report(const ReportSettings& s,
                                                                             const FlowHandler& h,
                                                                             std::int64_t kib, std::int64_t line);
base::Task<std::expected<std::string, std::string>> send_trace_report(const ReportSettings& s, const TraceHandler& h,
                                                                      std::int32_t type, std::string data);

}  // namespace zelmio::backend_link
