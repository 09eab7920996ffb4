#pragma once
// The backend API client. Each request runs on a client of its own for one
// base address: the JSON body goes out in payload form, the reply comes back
// in payload form (or as plain JSON) holding the envelope {code, msg, data},
// and every failure reaches the caller as exactly one BException kind.
// Retrying and changing hosts is the failover's business, not this client's.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include "app/core/local/device.h"
#include "app/core/util/app_log.h"
#include "app/core/util/enums.h"
#include "app/core/util/ordered_json.h"
#include "app/core/util/records.h"

namespace zelmio::app {

// Largest reply body a backend request accepts; a longer one is a transport
// failure rather than a memory hazard.
inline constexpr qint64 kMaxApiReplyBytes = 16 * 1024 * 1024;

template <class T>
struct ApiResponse {
  std::int64_t code = 0;
  std::optional<QString> msg;  // "success" below 1000, the reply's text above
  std::optional<T> data;       // only below 1000
};

template <class T>
using ApiResult = std::expected<ApiResponse<T>, BException>;
template <class T>
using ApiCallback = std::function<void(ApiResult<T>)>;

// Reads a reply's `data` (which may be absent: an undefined value). A type or
// format fault of the data is a FormatError (formatErr for the caller).
template <class T>
using DataParser = std::function<std::expected<T, FormatError>(const QJsonValue& data)>;

// The data of requests whose reply carries nothing of use.
struct EmptyResult {};
[[nodiscard]] std::expected<EmptyResult, FormatError> parseEmptyResult(const QJsonValue& data);
// A list of texts in reply order; data that is not a list is an empty list,
// an entry that is not a text a format fault.
[[nodiscard]] std::expected<QStringList, FormatError> parseStringList(const QJsonValue& data);

// The common request bodies: {uid, device_info} and {device_info}.
OrderedJson userRequestToJson(std::int64_t uid, const Device& device);
OrderedJson deviceInfoRequestToJson(const Device& device);

struct ApiClient {
  QString baseAddress;
};
ApiClient initApiClient(const QString& address);

struct RequestOptions {
  QList<std::pair<QByteArray, QByteArray>> headers;
};
// The per-request option "content-type: application/json".
RequestOptions jsonContentTypeOption();

// What came back from the transport: its status and the decoded body (the
// decrypted JSON of a payload text, or JSON sent as such; undefined when the
// reply had no body).
struct ApiReply {
  int status = 0;
  QJsonValue body;
};

// Sends one request and hands over the reply, or netErr for any failure of
// the HTTP client (transport, TLS, time-out, size, status outside 200..299,
// a body that does not encode or a reply that does not decrypt or decode).
void sendApiRequest(const ApiClient& client, const QByteArray& method, const QString& path, const OrderedJson& body,
                    const RequestOptions& options, std::function<void(std::expected<ApiReply, BException>)> done);

// The envelope without its data: `code` must be an integer.
struct ApiEnvelope {
  std::int64_t code = 0;
  std::optional<QString> msg;
  QJsonValue data;
};
[[nodiscard]] std::expected<ApiEnvelope, FormatError> readApiEnvelope(const QJsonObject& json);

template <class T>
[[nodiscard]] std::expected<ApiResponse<T>, FormatError> parseApiEnvelope(const QJsonObject& json, const DataParser<T>& parser) {
  auto env = readApiEnvelope(json);
  if (!env) return std::unexpected(env.error());
  ApiResponse<T> out;
  out.code = env->code;
  if (env->code > 999) {
    out.msg = env->msg;
    return out;
  }
  auto data = parser(env->data);
  if (!data) return std::unexpected(data.error());
  out.msg = QStringLiteral("success");
  out.data = std::move(*data);
  return out;
}

// The status must be exactly 200 (serverInnerErr otherwise), the body a JSON
// object holding a well-formed envelope (formatErr otherwise).
template <class T>
[[nodiscard]] ApiResult<T> parseApiResponse(const DataParser<T>& parser, const ApiReply& reply) {
  if (reply.status != 200) {
    logError(QStringLiteral("net http resonse error, code:") + QString::number(reply.status));
    return std::unexpected(BException::serverInnerErr);
  }
  if (!reply.body.isObject()) return std::unexpected(BException::formatErr);
  auto parsed = parseApiEnvelope<T>(reply.body.toObject(), parser);
  if (!parsed) return std::unexpected(BException::formatErr);
  return std::move(*parsed);
}

template <class T>
void requestApi(const ApiClient& client, const QByteArray& method, const OrderedJson& body, DataParser<T> parser,
                const QString& path, ApiCallback<T> done, const RequestOptions& options = {}) {
  sendApiRequest(client, method, path, body, options,
                 [parser = std::move(parser), done = std::move(done)](std::expected<ApiReply, BException> reply) {
                   if (!reply) {
                     done(std::unexpected(reply.error()));
                     return;
                   }
                   ApiResult<T> result = parseApiResponse<T>(parser, *reply);
                   if (!result) logDebug(QStringLiteral("BException err:") + toText(result.error()));
                   done(std::move(result));
                 });
}

template <class T>
void postApi(const ApiClient& client, const OrderedJson& body, DataParser<T> parser, const QString& path,
             ApiCallback<T> done, const RequestOptions& options = {}) {
  requestApi<T>(client, "POST", body, std::move(parser), path, std::move(done), options);
}

template <class T>
void putApi(const ApiClient& client, const OrderedJson& body, DataParser<T> parser, const QString& path,
            ApiCallback<T> done, const RequestOptions& options = {}) {
  requestApi<T>(client, "PUT", body, std::move(parser), path, std::move(done), options);
}

// The server-certificate fallback, asked only for a certificate that failed
// ordinary verification: its leaf fingerprint (MD5, or SHA-256, of the DER
// bytes in lower-case hex) must be on the pin list, which is the fingerprints
// of the last login reply or, while there are none, the bootstrap setting.
bool isPinnedCertificate(const QSslCertificate& leaf);
bool isPinnedCertificate(const QSslCertificate& leaf, const QStringList& pins);
QStringList currentPinList();

// The TLS set-up of API requests: the platform's defaults plus the client
// certificate of the settings file, when one is configured.
QSslConfiguration apiTlsConfiguration();

// Whether a reply's content type names JSON.
bool isJsonContentType(const QByteArray& contentType);
// Any JSON value, scalars included; none when the text is not one JSON value.
std::optional<QJsonValue> parseJsonValue(const QByteArray& text);

}  // namespace zelmio::app
