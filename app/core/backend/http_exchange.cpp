/*
 * Carries out one HTTP request and reports its result through a single callback. start() checks
 * the address, sends the request and wires up the reply's signals; drain() takes in the body, and
 * both a normal end and a deliberate stop pass through onFinished() to finish(). The event that
 * first asks for a stop sets the reason, which wins over what the network layer reports
 * afterwards. The object owns itself and needs a running event loop to deliver its result and to
 * be deleted.
 */
#include "app/core/backend/http_exchange.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslError>
#include <QTimer>

namespace zelmio::app {
namespace {

// Owns the manager, the reply and the timers of one exchange, and deletes
// itself once `done` has run.
class HttpExchange : public QObject {
 public:
  HttpExchange(HttpRequestSpec spec, std::function<void(HttpOutcome)> done)
      : spec_(std::move(spec)), done_(std::move(done)) {}

  void start() {
    const QString scheme = spec_.url.scheme().toLower();
    if (!spec_.url.isValid() || spec_.url.host().isEmpty() ||
        (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
      // Anything but http(s) (file:, qrc:, data: ...) would read local
      // resources; such an address is refused before any work.
      QTimer::singleShot(0, this, [this] { finish(QStringLiteral("unsupported address")); });
      return;
    }
    manager_.setProxy(QNetworkProxy::NoProxy);
    const auto redirects =
        spec_.followRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy : QNetworkRequest::ManualRedirectPolicy;
    manager_.setRedirectPolicy(redirects);

    QNetworkRequest request(spec_.url);
    for (const auto& [name, value] : spec_.headers) request.setRawHeader(name, value);
    request.setSslConfiguration(spec_.tls);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, redirects);
    request.setMaximumRedirectsAllowed(5);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);

    if (spec_.method == "GET") {
      reply_ = manager_.get(request);
    } else {
      reply_ = manager_.sendCustomRequest(request, spec_.method, spec_.body);
    }

    connect(reply_, &QNetworkReply::sslErrors, this, [this](const QList<QSslError>& errors) {
      // The decision must be made inside this signal: once the handler returns, the handshake
      // fails unless the errors were ignored.
      const QSslCertificate leaf = reply_->sslConfiguration().peerCertificate();
      if (spec_.acceptUnverified && !leaf.isNull() && spec_.acceptUnverified(leaf)) reply_->ignoreSslErrors(errors);
    });
    // The connect limit thus covers the TLS handshake and the sending of the request, and hands
    // over to the quiet-spell limit here.
    connect(reply_, &QNetworkReply::requestSent, this, [this] {
      connectTimer_.stop();
      armReceiveTimer();
    });
    connect(reply_, &QNetworkReply::metaDataChanged, this, [this] { armReceiveTimer(); });
    connect(reply_, &QNetworkReply::readyRead, this, [this] { drain(); });
    connect(reply_, &QNetworkReply::finished, this, [this] { onFinished(); });

    connectTimer_.setSingleShot(true);
    receiveTimer_.setSingleShot(true);
    connect(&connectTimer_, &QTimer::timeout, this, [this] { stop(QStringLiteral("connect time-out")); });
    connect(&receiveTimer_, &QTimer::timeout, this, [this] { stop(QStringLiteral("receive time-out")); });
    if (spec_.connectTimeout.count() > 0) {
      connectTimer_.start(spec_.connectTimeout);
    } else {
      armReceiveTimer();
    }
  }

 private:
  void armReceiveTimer() {
    // Starting a running timer restarts it, so the limit measures the gap between events, not the
    // whole transfer.
    if (spec_.receiveTimeout.count() > 0 && !stopReason_) receiveTimer_.start(spec_.receiveTimeout);
  }

  // A deliberate stop; the reply then finishes as cancelled and `onFinished`
  // reports this reason instead.
  void stop(const QString& reason) {
    if (stopReason_ || !reply_) return;
    // Set before abort(), which can emit finished, and so run onFinished(), before it returns.
    stopReason_ = reason;
    connectTimer_.stop();
    receiveTimer_.stop();
    reply_->abort();
  }

  void drain() {
    if (stopReason_) return;
    armReceiveTimer();
    const QByteArray chunk = reply_->readAll();
    received_ += chunk.size();
    // Checked before the chunk is used: with a cap of 100, 90 bytes received and a chunk of 20,
    // the sum is 110 and none of the 20 is stored.
    if (spec_.maxReplyBytes > 0 && received_ > spec_.maxReplyBytes) {
      stop(QStringLiteral("reply too large"));
      return;
    }
    if (spec_.sink) {
      if (!spec_.sink(chunk)) {
        sinkFailed_ = true;
        stop(QStringLiteral("cannot store the reply"));
      }
    } else {
      body_.append(chunk);
    }
  }

  void onFinished() {
    connectTimer_.stop();
    receiveTimer_.stop();
    // Takes in what is still unread at the end. This can itself stop the exchange, so the reason
    // is looked at afterwards.
    if (!stopReason_ && reply_->bytesAvailable() > 0) drain();
    if (stopReason_) {
      finish(*stopReason_);
      return;
    }
    const QVariant statusAttr = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    status_ = statusAttr.isValid() ? statusAttr.toInt() : 0;
    // Tested before the reply's own error, since Qt also reports an error for a status such as 404
    // and the status is the clearer reason. A redirect that is not followed, such as 302, fails
    // here too.
    if (status_ != 0 && (status_ < 200 || status_ > 299)) {
      finish(QStringLiteral("http status ") + QString::number(status_));
      return;
    }
    if (reply_->error() != QNetworkReply::NoError) {
      finish(QStringLiteral("transport error ") + QString::number(int(reply_->error())));
      return;
    }
    if (status_ == 0) {
      finish(QStringLiteral("no http status"));
      return;
    }
    finish(std::nullopt);
  }

  void finish(std::optional<QString> error) {
    if (!done_) return;
    HttpOutcome out;
    out.transportError = std::move(error);
    out.sinkFailed = sinkFailed_;
    out.status = status_;
    if (reply_) out.contentType = reply_->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    out.body = std::move(body_);
    // The callback is moved out and done_ cleared first, so a second finish() returns at the top.
    // deleteLater() leaves the object alive until control is back in the event loop.
    auto done = std::move(done_);
    done_ = nullptr;
    if (reply_) reply_->deleteLater();
    deleteLater();
    done(std::move(out));
  }

  HttpRequestSpec spec_;
  std::function<void(HttpOutcome)> done_;
  QNetworkAccessManager manager_;
  QPointer<QNetworkReply> reply_;
  QTimer connectTimer_;
  QTimer receiveTimer_;
  std::optional<QString> stopReason_;
  bool sinkFailed_ = false;
  int status_ = 0;
  qint64 received_ = 0;
  QByteArray body_;
};

}  // namespace

void startHttpExchange(HttpRequestSpec spec, std::function<void(HttpOutcome)> done) {
  auto* exchange = new HttpExchange(std::move(spec), std::move(done));
  exchange->start();
}

}  // namespace zelmio::app
