/*
 * Sends backend requests and turns the replies into JSON for the typed templates that call it.
 * sendApiRequest encrypts the body, joins the address and hands a request description to the HTTP
 * exchange; when the reply is in, decodeReplyBody undoes the payload form before the caller judges
 * status and envelope. The client certificate, the pin list and the time limits are looked up anew
 * from process-wide settings and globals whenever a request is built.
 */
#include "app/core/backend/api_client.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslKey>
#include <QUrl>

#include "app/core/backend/http_exchange.h"
#include "app/core/local/app_globals.h"
#include "app/core/local/app_settings.h"
#include "app/core/local/payload_cipher.h"
#include "app/core/util/app_timing.h"

namespace zelmio::app {
namespace {

struct ClientCredentials {
  QList<QSslCertificate> chain;
  QSslKey key;
};

// From the settings file, which holds the same pair for the whole run. A pair
// that does not load is logged (never its content) and left out.
std::optional<ClientCredentials> clientCredentials() {
  const QString certPem = appSettings().text(QString::fromLatin1(kApiClientCertificateSetting));
  const QString keyPem = appSettings().text(QString::fromLatin1(kApiClientKeySetting));
  // Nothing configured is a normal case and is not logged. With just one of the two set, the
  // loading below fails and the log line appears.
  if (certPem.isEmpty() && keyPem.isEmpty()) return std::nullopt;
  ClientCredentials c;
  c.chain = QSslCertificate::fromData(certPem.toUtf8(), QSsl::Pem);
  // QSslKey must be told the algorithm and gives a null key when it does not fit, so both are
  // tried; a key of neither kind stays null and is caught by the check below.
  for (QSsl::KeyAlgorithm alg : {QSsl::Ec, QSsl::Rsa}) {
    c.key = QSslKey(keyPem.toUtf8(), alg, QSsl::Pem, QSsl::PrivateKey);
    if (!c.key.isNull()) break;
  }
  if (c.chain.isEmpty() || c.chain.first().isNull() || c.key.isNull()) {
    logError(QStringLiteral("the client certificate settings do not load; requests go without one"));
    return std::nullopt;
  }
  return c;
}

std::expected<QJsonValue, QString> decryptReplyText(const QString& text) {
  auto plain = decryptFromBase64(text);
  if (!plain) return std::unexpected(plain.error());
  auto value = parseJsonValue(plain->toUtf8());
  if (!value) return std::unexpected(QStringLiteral("decrypted reply is not JSON"));
  return *value;
}

// The reply as the payload step leaves it: a text (a raw body, or JSON that
// is a string) is decrypted and decoded; other JSON is taken as sent.
std::expected<QJsonValue, QString> decodeReplyBody(const QByteArray& contentType, const QByteArray& body) {
  // No body is not an error here; the undefined value is later refused by parseApiResponse, which
  // wants an object.
  if (body.isEmpty()) return QJsonValue(QJsonValue::Undefined);
  if (isJsonContentType(contentType)) {
    auto value = parseJsonValue(body);
    if (!value) return std::unexpected(QStringLiteral("reply is not JSON"));
    if (value->isString()) return decryptReplyText(value->toString());
    return *value;
  }
  return decryptReplyText(QString::fromUtf8(body));
}

QString hexDigest(const QByteArray& der, QCryptographicHash::Algorithm alg) {
  return QString::fromLatin1(QCryptographicHash::hash(der, alg).toHex());
}

// All trailing slashes of the base are removed, so the path must bring its own leading one: a base
// ending in // and /api_v2/coupons join with a single slash. Strict mode makes a malformed address
// an invalid QUrl instead of repairing it.
QUrl joinAddress(const QString& base, const QString& path) {
  QString b = base;
  while (b.endsWith(u'/')) b.chop(1);
  return QUrl(b + path, QUrl::StrictMode);
}

}  // namespace

std::expected<EmptyResult, FormatError> parseEmptyResult(const QJsonValue&) { return EmptyResult{}; }

std::expected<QStringList, FormatError> parseStringList(const QJsonValue& data) {
  QStringList out;
  if (!data.isArray()) return out;
  for (const QJsonValue& e : data.toArray()) {
    if (!e.isString()) return std::unexpected(FormatError{QStringLiteral("a list entry is not a text")});
    out.append(e.toString());
  }
  return out;
}

OrderedJson userRequestToJson(std::int64_t uid, const Device& device) {
  return OrderedJson::Object{{QStringLiteral("uid"), uid}, {QStringLiteral("device_info"), deviceInfoToJson(device)}};
}

OrderedJson deviceInfoRequestToJson(const Device& device) {
  return OrderedJson::Object{{QStringLiteral("device_info"), deviceInfoToJson(device)}};
}

RequestOptions jsonContentTypeOption() {
  RequestOptions o;
  o.headers.append({QByteArrayLiteral("content-type"), QByteArrayLiteral("application/json")});
  return o;
}

ApiClient initApiClient(const QString& address) { return ApiClient{address}; }

std::expected<ApiEnvelope, FormatError> readApiEnvelope(const QJsonObject& json) {
  const QJsonValue code = json.value(QLatin1String("code"));
  // Two different fallbacks tell an integral number from anything else.
  if (!code.isDouble() || code.toInteger(0) != code.toInteger(1)) {
    // For 1.5 the two calls give 0 and 1, so it is refused; 1026 gives 1026 both times.
    return std::unexpected(FormatError{QStringLiteral("missing or mistyped key: code")});
  }
  ApiEnvelope env;
  env.code = code.toInteger();
  const QJsonValue msg = json.value(QLatin1String("msg"));
  // Other types are turned into text rather than refused; a missing or null msg leaves env.msg
  // without a value.
  if (msg.isString()) {
    env.msg = msg.toString();
  } else if (msg.isDouble() || msg.isBool()) {
    env.msg = msg.toVariant().toString();
  } else if (msg.isObject() || msg.isArray()) {
    env.msg = QString::fromUtf8(msg.isObject() ? QJsonDocument(msg.toObject()).toJson(QJsonDocument::Compact)
                                               : QJsonDocument(msg.toArray()).toJson(QJsonDocument::Compact));
  }
  env.data = json.value(QLatin1String("data"));
  return env;
}

void sendApiRequest(const ApiClient& client, const QByteArray& method, const QString& path, const OrderedJson& body,
                    const RequestOptions& options, std::function<void(std::expected<ApiReply, BException>)> done) {
  auto netErr = [](const QString& why) {
    logDebug(QStringLiteral("net exception:") + why);
    return std::unexpected(BException::netErr);
  };
  auto payload = encryptToBase64(body.text());
  if (!payload) {
    // The body step belongs to the HTTP client's processing: its fault is the client's.
    const auto err = netErr(payload.error());
    // Queued to the application object's thread, so for a caller on that thread done does not run
    // inside this call.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [done = std::move(done), err] { done(err); }, Qt::QueuedConnection);
    return;
  }

  HttpRequestSpec spec;
  spec.method = method;
  spec.url = joinAddress(client.baseAddress, path);
  spec.headers.append({QByteArrayLiteral("content-type"), QByteArrayLiteral("application/json")});
  for (const auto& [name, value] : options.headers) {
    // An option replaces the default header of the same name in any letter case, so passing
    // jsonContentTypeOption() still leaves one content-type.
    spec.headers.removeIf([&](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
    spec.headers.append({name, value});
  }
  spec.body = payload->toLatin1();
  spec.tls = apiTlsConfiguration();
  // The lambda owns a copy of the pins taken as the request is built; a login that changes the
  // list meanwhile affects later requests.
  spec.acceptUnverified = [pins = currentPinList()](const QSslCertificate& leaf) {
    return isPinnedCertificate(leaf, pins);
  };
  spec.connectTimeout = appTimings().apiConnect;
  spec.receiveTimeout = appTimings().apiReceive;
  spec.maxReplyBytes = kMaxApiReplyBytes;

  startHttpExchange(std::move(spec), [done = std::move(done), netErr](HttpOutcome out) {
    if (out.transportError) {
      done(netErr(*out.transportError));
      return;
    }
    // A reply that cannot be decoded counts as netErr; formatErr is left to the envelope and data
    // checks in parseApiResponse.
    auto body = decodeReplyBody(out.contentType, out.body);
    if (!body) {
      done(netErr(body.error()));
      return;
    }
    done(ApiReply{out.status, *body});
  });
}

QStringList currentPinList() {
  // The login's list replaces the bootstrap pins entirely; the two are not merged.
  const QStringList& fromLogin = appGlobals().pinnedFingerprints;
  if (!fromLogin.isEmpty()) return fromLogin;
  return appSettings().textList(QString::fromLatin1(kBootstrapFingerprintsSetting));
}

bool isPinnedCertificate(const QSslCertificate& leaf, const QStringList& pins) {
  // An empty list accepts no certificate. The comparison below is case-sensitive and toHex writes
  // lower case, so pins have to be lower case too.
  if (leaf.isNull() || pins.isEmpty()) return false;
  const QByteArray der = leaf.toDer();
  return pins.contains(hexDigest(der, QCryptographicHash::Md5)) ||
         pins.contains(hexDigest(der, QCryptographicHash::Sha256));
}

bool isPinnedCertificate(const QSslCertificate& leaf) { return isPinnedCertificate(leaf, currentPinList()); }

QSslConfiguration apiTlsConfiguration() {
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  if (const auto creds = clientCredentials()) {
    conf.setLocalCertificateChain(creds->chain);
    conf.setPrivateKey(creds->key);
  }
  return conf;
}

// Parameters after the semicolon are cut and case is ignored: "Application/JSON; charset=utf-8"
// and "application/problem+json" both count.
bool isJsonContentType(const QByteArray& contentType) {
  const QByteArray mime = contentType.split(';').first().trimmed().toLower();
  return mime == "application/json" || mime == "text/json" || mime.endsWith("+json");
}

std::optional<QJsonValue> parseJsonValue(const QByteArray& text) {
  // The document reader takes only arrays and objects at the top; a one-entry
  // array holds any value.
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + text + QByteArray("]"), &err);
  // The size test catches what the wrapping lets in: an empty text becomes a list with no entry,
  // and 1,2 becomes a list of two, neither being one JSON value.
  if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) return std::nullopt;
  return doc.array().first();
}

}  // namespace zelmio::app
