#pragma once
// One HTTP exchange on a network manager of its own. The rules every request
// of the application shares live here: no proxy, only http and https, a
// status outside 200..299 is a transport failure, a time limit for connecting
// and another for every quiet spell of the reply, and a cap on the reply's size.

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

namespace zelmio::app {

struct HttpRequestSpec {
  QByteArray method;  // "GET", "POST" or "PUT"
  QUrl url;
  QList<std::pair<QByteArray, QByteArray>> headers;
  QByteArray body;
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // Asked only for a server certificate that failed ordinary verification:
  // true accepts the connection anyway. Empty: such a certificate is refused.
  std::function<bool(const QSslCertificate& leaf)> acceptUnverified;
  // Zero means no limit of that kind. Without a connect limit the quiet-spell
  // limit runs from the start, so that nothing can wait forever.
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds receiveTimeout{0};
  qint64 maxReplyBytes = 0;
  // When set, the reply body is handed over chunk by chunk as it arrives
  // instead of being collected; returning false stops the exchange.
  std::function<bool(const QByteArray& chunk)> sink;
  // Redirects are not followed unless asked for; then only up to five, and
  // never from https to http.
  bool followRedirects = false;
};

struct HttpOutcome {
  // Why the transport failed: connection, TLS, time-out, size cap, or a
  // status outside 200..299. Never holds a body or a header value.
  std::optional<QString> transportError;
  // The sink refused a write; the exchange was stopped there.
  bool sinkFailed = false;
  int status = 0;
  QByteArray contentType;
  QByteArray body;  // empty when a sink was given
};

// Starts the exchange; `done` runs once, later, on the calling thread's event loop.
void startHttpExchange(HttpRequestSpec spec, std::function<void(HttpOutcome)> done);

}  // namespace zelmio::app
