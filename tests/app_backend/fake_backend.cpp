/*
 * Starts the fixture process and exchanges one line of JSON with it per command and answer. The
 * first line it prints is kept in `hello_`, and the addresses, hashes and certificates the tests
 * ask for are read from there, so `start` has to succeed before the accessors give anything but
 * empty values. Later calls go through `command`, which pairs an answer with its request by order
 * alone.
 */
#include "tests/app_backend/fake_backend.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace zelmio::app::testing {

FakeBackend::~FakeBackend() {
  // Ending the process here, before members are destroyed, means it is gone before `dir_` removes
  // the folder it was given.
  if (proc_.state() == QProcess::NotRunning) return;
  proc_.closeWriteChannel();
  if (!proc_.waitForFinished(5000)) {
    proc_.kill();
    proc_.waitForFinished(2000);
  }
}

QString FakeBackend::start(const QStringList& instances, const QByteArray& payloadKey) {
  if (!dir_.isValid()) return QStringLiteral("no temporary folder");
  QStringList args{QStringLiteral(ZELMIO_FAKE_BACKEND), QStringLiteral("--dir"), dir_.path(),
                   QStringLiteral("--lifetime"), QStringLiteral("900")};
  for (const QString& i : instances) args << QStringLiteral("--instance") << i;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The key is raw bytes, which an environment variable cannot carry intact, hence base64.
  env.insert(QStringLiteral("FAKE_BACKEND_KEY"), QString::fromLatin1(payloadKey.toBase64()));
  proc_.setProcessEnvironment(env);
  // Errors go to the test's own stderr, so stdout holds just the lines `readLine` parses.
  proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  proc_.start(QStringLiteral(ZELMIO_PYTHON), args);
  if (!proc_.waitForStarted(10000)) return QStringLiteral("the fake backend did not start");
  hello_ = readLine(30000);
  // A timeout or early exit yields an empty object, which also lands here, with no error text
  // after the colon.
  if (!hello_.value(QLatin1String("ready")).toBool()) {
    return QStringLiteral("the fake backend is not ready: ") + hello_.value(QLatin1String("error")).toString();
  }
  return {};
}

QJsonObject FakeBackend::readLine(int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  // Waits in 10 ms slices and runs the event loop between them, so the test's own timers and
  // sockets keep moving. A complete line already buffered is returned even if the process has
  // ended.
  while (!proc_.canReadLine()) {
    if (deadline.hasExpired() || proc_.state() == QProcess::NotRunning) return {};
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    proc_.waitForReadyRead(10);
  }
  return QJsonDocument::fromJson(proc_.readLine()).object();
}

FakeBackend::Instance FakeBackend::instance(const QString& name) const {
  const QJsonObject o = hello_.value(QLatin1String("instances")).toObject().value(name).toObject();
  return Instance{o.value(QLatin1String("url")).toString(), o.value(QLatin1String("md5")).toString(),
                  o.value(QLatin1String("sha256")).toString()};
}

QJsonObject FakeBackend::command(const QJsonObject& cmd) {
  proc_.write(QJsonDocument(cmd).toJson(QJsonDocument::Compact) + '\n');
  return readLine(10000);
}

void FakeBackend::scenario(const QString& instance, const QString& path, const QJsonArray& replies, bool repeatLast) {
  command({{"op", "scenario"},
           {"instance", instance},
           {"path", path},
           {"replies", replies},
           {"then", repeatLast ? "repeat_last" : "default"}});
}

void FakeBackend::serveFile(const QString& path, const QByteArray& content, int status) {
  command({{"op", "file"}, {"path", path}, {"content_b64", QString::fromLatin1(content.toBase64())}, {"status", status}});
}

QJsonArray FakeBackend::takeLog(const QString& instance) {
  QJsonObject cmd{{"op", "log"}, {"clear", true}};
  // An empty name is sent as JSON null, meaning all instances.
  cmd.insert(QStringLiteral("instance"), instance.isEmpty() ? QJsonValue() : QJsonValue(instance));
  return command(cmd).value(QLatin1String("log")).toArray();
}

void FakeBackend::trustItsCa() const {
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  // Replaces the root list instead of adding to it.
  conf.setCaCertificates(QSslCertificate::fromData(caPem(), QSsl::Pem));
  QSslConfiguration::setDefaultConfiguration(conf);
}

void FakeBackend::clear() { command({{"op", "clear"}}); }

QStringList keyPaths(const QJsonObject& logEntry) {
  QStringList out;
  for (const QJsonValue& v : logEntry.value(QLatin1String("key_paths")).toArray()) out.append(v.toString());
  return out;
}

}  // namespace zelmio::app::testing
