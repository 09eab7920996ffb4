#pragma once
// Runs tests/fixtures/fake_backend.py for one test binary and talks to it over
// its standard input and output. The fixture stops when this object closes
// its input; a fixture that does not is killed.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace zelmio::app::testing {

class FakeBackend {
 public:
  struct Instance {
    QString url;
    QString md5;
    QString sha256;
  };

  FakeBackend() = default;
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // `instances` as the fixture takes them: "name", "name:self", "name:mtls".
  // Empty text on success, else what went wrong.
  QString start(const QStringList& instances, const QByteArray& payloadKey);

  Instance instance(const QString& name) const;
  QString httpUrl() const { return hello_.value(QLatin1String("http_url")).toString(); }
  QString silentUrl() const { return hello_.value(QLatin1String("silent_url")).toString(); }
  QString deadUrl(int i) const { return hello_.value(QLatin1String("dead_urls")).toArray().at(i).toString(); }
  QByteArray caPem() const { return hello_.value(QLatin1String("ca_pem")).toString().toUtf8(); }
  QString clientCertPem() const { return hello_.value(QLatin1String("client_cert_pem")).toString(); }
  QString clientKeyPem() const { return hello_.value(QLatin1String("client_key_pem")).toString(); }
  // Makes the fixture's CA the one root of the process's default TLS
  // configuration, standing in for the platform's root store (a short list
  // also keeps each new TLS context cheap).
  void trustItsCa() const;

  // One command and its answer; an empty object when the fixture did not answer in time.
  QJsonObject command(const QJsonObject& cmd);
  // Replies for `path` on `instance`, used in order; afterwards the default
  // answer, or the last reply again when `repeatLast`.
  void scenario(const QString& instance, const QString& path, const QJsonArray& replies, bool repeatLast = false);
  void serveFile(const QString& path, const QByteArray& content, int status = 200);
  // The requests seen (of one instance, or of all with an empty name), and forgets them.
  QJsonArray takeLog(const QString& instance = {});
  void clear();

 private:
  QJsonObject readLine(int timeoutMs);

  QTemporaryDir dir_;
  QProcess proc_;
  QJsonObject hello_;
};

// Key paths of a logged request body, in document order ("outer.inner").
QStringList keyPaths(const QJsonObject& logEntry);

}  // namespace zelmio::app::testing
