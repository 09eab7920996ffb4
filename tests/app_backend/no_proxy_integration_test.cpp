// Proxies set for the whole process, by the program or by the environment,
// never carry the application's traffic: API requests and the rule-file
// download go straight to the backend.
//
// The network stack never proxies loopback addresses or "localhost", so the
// backend is reached by a name of its own, kBackendName, which only the
// private namespace this test runs in (see CMakeLists.txt) maps to 127.0.0.1.

#include <QCryptographicHash>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "app/core/backend/api_client.h"
#include "app/core/backend/site_config.h"
#include "app/core/local/payload_cipher.h"
#include "app/core/local/test_support.h"
#include "app/core/util/app_timing.h"
#include "tests/app_backend/fake_backend.h"
#include "tests/app_backend/wait.h"

using namespace zelmio::app;
using zelmio::app::testing::FakeBackend;
using zelmio::app::testing::waitFor;

namespace {

constexpr char kBackendName[] = "zelmio-backend.test";
const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY"};

std::expected<QJsonValue, FormatError> anyData(const QJsonValue& v) { return v; }

// A proxy that only counts who connects to it, and hangs up on them.
class ProxyRecorder : public QObject {
 public:
  bool listen() {
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        ++connections;
        s->abort();
        s->deleteLater();
      }
    });
    return server_.listen(QHostAddress::LocalHost);
  }
  quint16 port() const { return server_.serverPort(); }
  int connections = 0;

 private:
  QTcpServer server_;
};

}  // namespace

class NoProxyIntegrationTest : public QObject {
  Q_OBJECT

  FakeBackend backend_;

  // The instance's address with the backend's own name for its host.
  QString byName(const QString& url) {
    QUrl u(url);
    u.setHost(QString::fromLatin1(kBackendName));
    return u.toString();
  }

 private slots:
  void initTestCase() {
    const QHostInfo info = QHostInfo::fromName(QString::fromLatin1(kBackendName));
    QVERIFY2(!info.addresses().isEmpty() && info.addresses().first() == QHostAddress(QHostAddress::LocalHost),
             "the test's name for the backend must map to 127.0.0.1: run it through ctest");
    const QByteArray key = testing::installGeneratedPayloadKey();
    const QString err = backend_.start({QStringLiteral("main")}, key, {QString::fromLatin1(kBackendName)});
    QVERIFY2(err.isEmpty(), qPrintable(err));
    backend_.trustItsCa();
    scaleAppTimings(testing::kGenerousTimings);
  }

  void proxiesPassedBy_data() {
    QTest::addColumn<bool>("fromEnvironment");
    QTest::newRow("application proxy") << false;
    QTest::newRow("proxy variables of the environment") << true;
  }

  void proxiesPassedBy() {
    QFETCH(bool, fromEnvironment);
    backend_.clear();
    ProxyRecorder proxy;
    QVERIFY(proxy.listen());
    const QByteArray proxyUrl = "http://127.0.0.1:" + QByteArray::number(proxy.port());
    const bool usedSystem = QNetworkProxyFactory::usesSystemConfiguration();
    const QNetworkProxy applicationProxy = QNetworkProxy::applicationProxy();
    auto restore = qScopeGuard([&] {
      for (const char* v : kProxyVariables) qunsetenv(v);
      if (usedSystem) {
        QNetworkProxyFactory::setUseSystemConfiguration(true);
      } else {
        QNetworkProxy::setApplicationProxy(applicationProxy);
      }
    });
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");
    if (fromEnvironment) {
      // The system's configuration, which here is the environment.
      for (const char* v : kProxyVariables) qputenv(v, proxyUrl);
      QNetworkProxyFactory::setUseSystemConfiguration(true);
    } else {
      QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                                       proxy.port()));
    }
    const QString base = byName(backend_.instance(QStringLiteral("main")).url);

    // The proxy is live: an ordinary network manager goes through it.
    {
      QNetworkAccessManager plain;
      std::unique_ptr<QNetworkReply> reply(plain.get(QNetworkRequest(QUrl(base + QStringLiteral("/probe")))));
      QVERIFY(QTest::qWaitFor([&] { return reply->isFinished(); }, 30000));
      QVERIFY(reply->error() != QNetworkReply::NoError);
    }
    QVERIFY(proxy.connections > 0);
    QCOMPARE(backend_.takeLog().size(), 0);
    proxy.connections = 0;

    // The application's requests are not.
    auto r = waitFor<ApiResult<QJsonValue>>([&](ApiCallback<QJsonValue> cb) {
      postApi<QJsonValue>(initApiClient(base), OrderedJson::Object{}, anyData, QStringLiteral("/domain/resolve"), cb);
    });
    QVERIFY(r && r->has_value());

    const QByteArray rules("[Rule]\nDOMAIN,example.com,PROXY\n");
    backend_.serveFile(QStringLiteral("/rules.conf"), rules);
    QTemporaryDir dir;
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(rules, QCryptographicHash::Md5).toHex());
    auto d = waitFor<std::expected<void, BException>>([&](auto cb) {
      downloadFile(base + QStringLiteral("/rules.conf"), dir.filePath(QStringLiteral("acl.conf")), md5, cb);
    });
    QVERIFY(d && d->has_value());

    QCOMPARE(proxy.connections, 0);
    QStringList seen;
    for (const QJsonValue& e : backend_.takeLog()) {
      seen.append(e.toObject().value("method").toString() + u' ' + e.toObject().value("path").toString());
    }
    QCOMPARE(seen, (QStringList{QStringLiteral("POST /domain/resolve"), QStringLiteral("GET /rules.conf")}));
  }
};

QTEST_GUILESS_MAIN(NoProxyIntegrationTest)
#include "no_proxy_integration_test.moc"
