// The API client against the fake backend: statuses, envelopes and garbage,
// request bodies, certificate pins, the client certificate, time limits and
// replies that break off or never end.

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/backend/api_client.h"
#include "app/core/backend/site_config.h"
#include "app/core/local/app_globals.h"
#include "app/core/local/payload_cipher.h"
#include "app/core/util/app_timing.h"
#include "tests/app_backend/fake_backend.h"
#include "tests/app_backend/wait.h"

using namespace zelmio::app;
using zelmio::app::testing::FakeBackend;
using zelmio::app::testing::waitFor;

namespace {

// Takes whatever `data` holds, so the envelope rules show on their own.
std::expected<QJsonValue, FormatError> anyData(const QJsonValue& v) { return v; }

const QString kResolve = QStringLiteral("/domain/resolve");
const QString kSite = QStringLiteral("/api_v2/settings/site");

// The list starts with the prefix itself, then its members, so "device_info" gives "device_info",
// "device_info.did", "device_info.host" and so on. QStringList compares element by element, which
// makes the order of the names here part of the check.
QStringList deviceKeys(const QString& prefix) {
  QStringList out{prefix};
  for (const char* k : {"did", "host", "version", "app_version", "app_sign", "platform"}) {
    out.append(prefix + u'.' + QLatin1String(k));
  }
  return out;
}

}  // namespace

// The slots share one backend, started once in initTestCase(), together with process-wide state:
// the application settings, the pin list, the time limits and Qt's default TLS configuration. Qt
// Test runs init() before each test function and before each data row, so a slot may change that
// state freely and the next one starts from the common setup. A typical test scripts a reply with
// scenario(), sends through post(), then checks the result and, where the request itself matters,
// the backend's log. Anything new that a test changes globally needs its reset in init().
class ApiClientIntegrationTest : public QObject {
  Q_OBJECT

 private:
  FakeBackend backend_;
  QByteArray key_;
  // Captured before the fixture's CA is first trusted, so it holds the platform's own roots.
  // trustFixtureCa() and cleanupTestCase() both go back to it.
  QSslConfiguration platformDefault_;
  // Holds the payload key setting. installSettings() builds on it, so a test that adds pins or a
  // client certificate keeps the key it shares with the backend.
  QJsonObject baseSettings_;

  // Works on a copy, so extras from one call do not reach the next. An extra with the same name as
  // a base setting replaces it, since insert() overwrites.
  void installSettings(QJsonObject extra) {
    QJsonObject s = baseSettings_;
    for (auto it = extra.begin(); it != extra.end(); ++it) s.insert(it.key(), it.value());
    installAppSettings(AppSettings(s));
  }

  // The result has two layers. The outer optional tells whether the callback delivered an outcome
  // at all, and the ApiResult inside tells success from failure. Tests check the outer layer
  // first, because reading the inner one of an empty optional is undefined.
  template <class T>
  std::optional<ApiResult<T>> post(const QString& base, const QString& path, DataParser<T> parser,
                                   const OrderedJson& body = OrderedJson::Object{}) {
    // The client is created inside the call, after the test has put its settings, pins and TLS
    // default in place. Set those up before calling post().
    return waitFor<ApiResult<T>>([&](ApiCallback<T> cb) { postApi<T>(initApiClient(base), body, parser, path, cb); });
  }

  // The fixture's CA stands in for a root the platform trusts; without it,
  // the platform's own roots, none of which issued the fixture's certificates.
  void trustFixtureCa(bool trust) {
    // Going back to the platform's configuration first keeps trust from carrying over: after a
    // call with true, a call with false really leaves the fixture's CA out.
    QSslConfiguration::setDefaultConfiguration(platformDefault_);
    if (trust) backend_.trustItsCa();
  }

 private slots:
  void initTestCase() {
    key_.resize(32);
    // The raw key bytes go to the backend, while the settings carry the same bytes as base64. Both
    // sides must hold the same key, or neither could read the other's payloads.
    QRandomGenerator::system()->generate(key_.begin(), key_.end());
    baseSettings_.insert(QString::fromLatin1(kPayloadKeySetting), QString::fromLatin1(key_.toBase64()));
    installSettings({});
    const QString err =
        backend_.start({QStringLiteral("main"), QStringLiteral("self:self"), QStringLiteral("mtls:mtls")}, key_);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    // Must come before trustFixtureCa(), which installs platformDefault_ as its first step and
    // would otherwise install an empty configuration.
    platformDefault_ = QSslConfiguration::defaultConfiguration();
    trustFixtureCa(true);
  }

  void init() {
    // Undoes the shortened limits that transportFailures() leaves behind, so that a slow machine
    // does not turn the other tests into time-outs.
    scaleAppTimings(testing::kGenerousTimings);
    installSettings({});
    // Pins from a login take precedence over the bootstrap setting, so a leftover list would
    // decide the outcome of later rows.
    appGlobals().pinnedFingerprints.clear();
    trustFixtureCa(true);
    backend_.clear();
  }

  // The default TLS configuration belongs to the process, not to this object, so it is handed back
  // as it was found.
  void cleanupTestCase() { QSslConfiguration::setDefaultConfiguration(platformDefault_); }

  // One reply of the backend and what the caller gets: an error kind, or a
  // response with its code, msg and whether data came with it.
  void envelope_data() {
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<int>("kind");  // -1: a response
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<bool>("hasData");
    const int ok = -1;
    // Streams the reply as the first column and returns the row, so each call goes on with kind,
    // code, msg and hasData in that order. Qt Test checks the type of each value against its
    // column, which is why the error kinds are cast to int.
    auto row = [](const char* name, QJsonObject reply) -> QTestData& { return QTest::newRow(name) << reply; };

    row("code 0", {}) << ok << 0 << "success" << true;
    row("msg of a success is replaced", {{"msg", "ok"}}) << ok << 0 << "success" << true;
    // Together with the refusal of code 1000 below, this row fixes the boundary: 999 still counts
    // as a success, has its "m" replaced by "success" and keeps its data, while 1000 keeps its own
    // message and loses its data.
    row("code 999 still carries data", {{"code", 999}, {"msg", "m"}}) << ok << 999 << "success" << true;
    row("refusal keeps its message, drops data", {{"code", 1006}, {"msg", "x"}, {"data", QJsonObject{{"a", 1}}}})
        << ok << 1006 << "x" << false;
    row("refusal without msg", {{"envelope", QJsonObject{{"code", 1018}}}}) << ok << 1018 << "" << false;
    row("numeric msg of a refusal", {{"envelope", QJsonObject{{"code", 1000}, {"msg", 12}}}})
        << ok << 1000 << "12" << false;
    row("plain JSON reply", {{"plain", true}, {"code", 1001}, {"msg", "p"}}) << ok << 1001 << "p" << false;
    row("plain JSON reply, success", {{"plain", true}}) << ok << 0 << "success" << true;
    // Data counts as present even without the key, because anyData accepts whatever value it is
    // handed. A stricter parser could turn the same reply into a format fault.
    row("no data key", {{"envelope", QJsonObject{{"code", 0}}}}) << ok << 0 << "success" << true;

    row("status 204", {{"status", 204}, {"raw", ""}}) << int(BException::serverInnerErr) << 0 << "" << false;
    // The body would be accepted with status 200, so the status alone decides here. The 201 and
    // 204 rows expect serverInnerErr, whereas the 302, 404 and 500 rows expect netErr.
    row("status 201 with a good body", {{"status", 201}}) << int(BException::serverInnerErr) << 0 << "" << false;
    row("status 500", {{"status", 500}}) << int(BException::netErr) << 0 << "" << false;
    row("status 404", {{"status", 404}}) << int(BException::netErr) << 0 << "" << false;
    row("redirect is not followed", {{"status", 302}}) << int(BException::netErr) << 0 << "" << false;

    row("missing code", {{"envelope", QJsonObject{{"msg", "x"}, {"data", 1}}}})
        << int(BException::formatErr) << 0 << "" << false;
    row("code is a text", {{"envelope", QJsonObject{{"code", "0"}, {"msg", "x"}}}})
        << int(BException::formatErr) << 0 << "" << false;
    // Guards against rounding: 0.5 cut down to an integer would be 0, and a malformed reply would
    // pass as a success.
    row("code is a fraction", {{"envelope", QJsonObject{{"code", 0.5}}}}) << int(BException::formatErr) << 0 << ""
                                                                         << false;
    row("code is null", {{"envelope", QJsonObject{{"code", QJsonValue()}}}})
        << int(BException::formatErr) << 0 << "" << false;
    row("envelope is a list", {{"envelope", QJsonArray{1, 2}}}) << int(BException::formatErr) << 0 << "" << false;
    // An empty body with status 200 is a format fault, unlike the unreadable bodies below, which
    // count as network failures. The two kinds must stay apart.
    row("empty body", {{"raw", ""}}) << int(BException::formatErr) << 0 << "" << false;

    row("garbage text", {{"raw", "garbage!"}}) << int(BException::netErr) << 0 << "" << false;
    row("base64 under another key", {{"raw", "q83vEjRWeJCrze8SNFZ4kA=="}}) << int(BException::netErr) << 0 << ""
                                                                          << false;
    // The content type announces JSON but the text breaks off after the code. The expected kind is
    // netErr, not formatErr: the format fault is for JSON that was read and has the wrong shape.
    row("JSON garbage", {{"raw", "{\"code\": 0,"}, {"content_type", "application/json"}})
        << int(BException::netErr) << 0 << "" << false;
  }

  void envelope() {
    QFETCH(QJsonObject, reply);
    QFETCH(int, kind);
    QFETCH(int, code);
    QFETCH(QString, msg);
    QFETCH(bool, hasData);
    backend_.scenario(QStringLiteral("main"), kResolve, {reply});
    auto r = post<QJsonValue>(backend_.instance(QStringLiteral("main")).url, kResolve, anyData);
    QVERIFY(r.has_value());
    // Relies on the error kinds used in the rows being non-negative as integers, since -1 marks a
    // response. For a failure the remaining columns are only fillers, so the test returns before
    // comparing them.
    if (kind >= 0) {
      QVERIFY2(!r->has_value(), "expected a failure");
      QCOMPARE(int(r->error()), kind);
      return;
    }
    QVERIFY2(r->has_value(), qPrintable(toText(r->error())));
    QCOMPARE((*r)->code, code);
    // A missing message and an empty one compare alike here, so the rows expecting "" do not tell
    // which of the two the client delivers.
    QCOMPARE((*r)->msg.value_or(QString()), msg);
    QCOMPARE((*r)->data.has_value(), hasData);
  }

  // A reply that decrypts, but not to JSON; and one that is JSON holding a
  // payload text.
  void payloadTexts() {
    const QString notJson = encryptToBase64(QStringLiteral("not json")).value();
    backend_.scenario(QStringLiteral("main"), kResolve, {QJsonObject{{"raw", notJson}}});
    auto r = post<QJsonValue>(backend_.instance(QStringLiteral("main")).url, kResolve, anyData);
    QVERIFY(r && !r->has_value());
    QCOMPARE(r->error(), BException::netErr);

    // The added quotes turn the encrypted text into a JSON string. The code 1010 and the message
    // "q" can reach the caller only if the client unwraps that string and then decrypts it.
    const QString quoted = QStringLiteral("\"") +
                           encryptToBase64(QStringLiteral("{\"code\":1010,\"msg\":\"q\"}")).value() +
                           QStringLiteral("\"");
    backend_.scenario(QStringLiteral("main"), kResolve,
                      {QJsonObject{{"raw", quoted}, {"content_type", "application/json"}}});
    r = post<QJsonValue>(backend_.instance(QStringLiteral("main")).url, kResolve, anyData);
    QVERIFY(r && r->has_value());
    QCOMPARE((*r)->code, 1010);
    QCOMPARE(*(*r)->msg, QStringLiteral("q"));
  }

  // Data of the wrong shape is a format fault; a refusal is not parsed at all.
  void wrongTypedData_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<int>("kind");  // -1: a response
    // One bad entry fails the whole list: "h" alone would be fine, but the 1 after it makes the
    // result a format fault instead of a shortened list.
    QTest::newRow("host list entry not a text") << kResolve << QJsonObject{{"data", QJsonArray{"h", 1}}}
                                                << int(BException::formatErr);
    QTest::newRow("host list is an object: empty list") << kResolve << QJsonObject{{"data", QJsonObject{}}} << -1;
    QTest::newRow("site without sys") << kSite << QJsonObject{{"data", QJsonObject{{"backup", QJsonArray{}}}}}
                                      << int(BException::formatErr);
    QTest::newRow("site sys.email a number")
        << kSite
        << QJsonObject{{"data", QJsonObject{{"sys", QJsonObject{{"email", 5}, {"telegram", "t"}, {"web_side", "w"}}}}}}
        << int(BException::formatErr);
    QTest::newRow("site data a text") << kSite << QJsonObject{{"data", "x"}} << int(BException::formatErr);
    // The row above shows that the text "x" is a format fault for this parser. With code 1002 the
    // same data must come back as a response, which proves that the parser was not run.
    QTest::newRow("refusal with junk data") << kSite << QJsonObject{{"code", 1002}, {"data", "x"}} << -1;
  }

  void wrongTypedData() {
    QFETCH(QString, path);
    QFETCH(QJsonObject, reply);
    QFETCH(int, kind);
    backend_.scenario(QStringLiteral("main"), path, {reply});
    const QString base = backend_.instance(QStringLiteral("main")).url;
    // The two branches produce ApiResult values of different types. Each is reduced to a success
    // flag and an optional error, so that one set of checks serves both.
    std::optional<bool> ok;
    std::optional<BException> err;
    if (path == kResolve) {
      auto r = post<QStringList>(base, path, parseStringList);
      QVERIFY(r);
      ok = r->has_value();
      if (!*ok) err = r->error();
    } else {
      auto r = post<SiteConfig>(base, path, siteConfigFromJson);
      QVERIFY(r);
      ok = r->has_value();
      if (!*ok) err = r->error();
    }
    if (kind < 0) {
      QVERIFY(*ok);
    } else {
      QVERIFY(!*ok);
      QCOMPARE(int(*err), kind);
    }
  }

  // Bodies go out in payload form, keys in the order the backend expects.
  void requestBodies() {
    // The version is left unset on purpose for the check at the end, which expects the default
    // "unknow", spelled exactly so, in the body.
    Device d;
    d.did = QStringLiteral("dev");
    d.host = QStringLiteral("pc|0");
    d.platform = FPlatform::WIN;
    const QString base = backend_.instance(QStringLiteral("main")).url;
    // This checks only that an outcome arrived, not that it was a success. The subject is what the
    // backend logged, and each call waits for its outcome, so the log entries stand in the order
    // of the calls.
    QVERIFY(post<QStringList>(base, kResolve, parseStringList, deviceInfoRequestToJson(d)));
    QVERIFY(post<SiteConfig>(base, kSite, siteConfigFromJson, userRequestToJson(42, d)));
    auto put = waitFor<ApiResult<EmptyResult>>([&](ApiCallback<EmptyResult> cb) {
      // The base ends in a slash and the path begins with one. The path logged below must still
      // have a single slash between them.
      putApi<EmptyResult>(initApiClient(base + QStringLiteral("/")), userRequestToJson(42, d), parseEmptyResult,
                          QStringLiteral("/api_v2/nick_name"), cb, {{{"x-extra", "1"}}});
    });
    QVERIFY(put && put->has_value());

    const QJsonArray log = backend_.takeLog(QStringLiteral("main"));
    QCOMPARE(log.size(), 3);
    QCOMPARE(testing::keyPaths(log[0].toObject()), deviceKeys(QStringLiteral("device_info")));
    QCOMPARE(testing::keyPaths(log[1].toObject()), QStringList{QStringLiteral("uid")} + deviceKeys("device_info"));
    QCOMPARE(log[2].toObject().value("method").toString(), QStringLiteral("PUT"));
    QCOMPARE(log[2].toObject().value("path").toString(), QStringLiteral("/api_v2/nick_name"));
    for (const QJsonValue& e : log) {
      const QJsonObject o = e.toObject();
      QCOMPARE(o.value("content_type").toString(), QStringLiteral("application/json"));
      // isNull() is false for a missing key, so the backend has to report decrypt_error explicitly
      // as null.
      QVERIFY(o.value("decrypt_error").isNull());
    }
    const QJsonObject body = log[1].toObject().value("body").toObject();
    QCOMPARE(body.value("uid").toInt(), 42);
    QCOMPARE(body.value("device_info").toObject().value("platform").toString(), QStringLiteral("win"));
    QCOMPARE(body.value("device_info").toObject().value("version").toString(), QStringLiteral("unknow"));
  }

  // A certificate that fails ordinary verification passes only by its leaf's
  // fingerprint on the pin list: the login's list, or the bootstrap setting
  // while that is empty.
  void certificatePins_data() {
    QTest::addColumn<QString>("instance");
    QTest::addColumn<bool>("trustCa");
    QTest::addColumn<QString>("bootstrap");  // "md5", "sha256", "ca", "other" or ""
    QTest::addColumn<QString>("login");
    QTest::addColumn<bool>("accepted");
    // Trusting the fixture's CA does not help this instance, as its certificate signed itself.
    QTest::newRow("self-signed, no pins") << "self" << true << "" << "" << false;
    QTest::newRow("self-signed, bootstrap md5") << "self" << true << "md5" << "" << true;
    QTest::newRow("self-signed, bootstrap sha256") << "self" << true << "sha256" << "" << true;
    QTest::newRow("self-signed, other bootstrap pin") << "self" << true << "other" << "" << false;
    QTest::newRow("login pins win over bootstrap") << "self" << true << "other" << "md5" << true;
    // The two lists are not merged. The bootstrap pin would match this certificate, yet a
    // non-empty login list that lacks it leads to a refusal.
    QTest::newRow("login pins replace bootstrap") << "self" << true << "md5" << "other" << false;
    QTest::newRow("untrusted CA, leaf pinned") << "main" << false << "md5" << "" << true;
    // A pin on the issuer does not extend to the certificates it signed: the previous row passes
    // with the leaf's fingerprint, this one fails with the CA's.
    QTest::newRow("untrusted CA, only the CA pinned") << "main" << false << "ca" << "" << false;
    QTest::newRow("trusted chain needs no pin") << "main" << true << "" << "" << true;
  }

  void certificatePins() {
    QFETCH(QString, instance);
    QFETCH(bool, trustCa);
    QFETCH(QString, bootstrap);
    QFETCH(QString, login);
    QFETCH(bool, accepted);
    const FakeBackend::Instance inst = backend_.instance(instance);
    auto pin = [&](const QString& which) -> QStringList {
      if (which == "md5") return {inst.md5};
      if (which == "sha256") return {inst.sha256};
      if (which == "ca") return {caMd5()};
      // Has 32 characters, the length of an MD5 digest in hex, so the pin is turned down for its
      // value and not for its length.
      if (which == "other") return {QString(32, u'0')};
      return {};
    };
    installSettings({{QString::fromLatin1(kBootstrapFingerprintsSetting), QJsonArray::fromStringList(pin(bootstrap))}});
    // An empty login column gives an empty list here, which is what lets the bootstrap setting
    // apply.
    appGlobals().setPinnedFingerprints(pin(login));
    trustFixtureCa(trustCa);

    auto r = post<QJsonValue>(inst.url, kResolve, anyData);
    QVERIFY(r);
    if (accepted) {
      QVERIFY2(r->has_value(), qPrintable(toText(r->error())));
      QCOMPARE(backend_.takeLog(instance).size(), 1);
    } else {
      QVERIFY(!r->has_value());
      QCOMPARE(r->error(), BException::netErr);
      // The empty log shows that the connection was given up before the request went out, so no
      // request data reached a server that failed the check.
      QCOMPARE(backend_.takeLog(instance).size(), 0);
    }
  }

  // The client certificate of the settings goes with API requests, never
  // with a download from the same server.
  void clientCertificate() {
    const FakeBackend::Instance inst = backend_.instance(QStringLiteral("mtls"));
    auto r = post<QJsonValue>(inst.url, kResolve, anyData);
    QVERIFY(r && r->has_value());
    // The request succeeds without a certificate, so this instance asks for one but does not
    // insist. That lets the log flag, rather than a failed handshake, tell whether one was sent.
    QCOMPARE(backend_.takeLog(QStringLiteral("mtls"))[0].toObject().value("client_cert").toBool(), false);

    installSettings({{QString::fromLatin1(kApiClientCertificateSetting), backend_.clientCertPem()},
                     {QString::fromLatin1(kApiClientKeySetting), backend_.clientKeyPem()}});
    r = post<QJsonValue>(inst.url, kResolve, anyData);
    QVERIFY(r && r->has_value());
    QCOMPARE(backend_.takeLog(QStringLiteral("mtls"))[0].toObject().value("client_cert").toBool(), true);

    const QByteArray content("[Rule]\nDOMAIN,example.com,PROXY\n");
    backend_.serveFile(QStringLiteral("/rules.conf"), content);
    QTemporaryDir dir;
    // The temporary folder is fresh and has no "acl" folder in it, so the download also has to
    // create the missing parent folder.
    const QString path = dir.filePath(QStringLiteral("acl/acl_platform.conf"));
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
    auto d = waitFor<std::expected<void, BException>>(
        [&](auto cb) { downloadFile(inst.url + QStringLiteral("/rules.conf"), path, md5, cb); });
    QVERIFY(d && d->has_value());
    const QJsonArray log = backend_.takeLog(QStringLiteral("mtls"));
    QCOMPARE(log.size(), 1);
    QCOMPARE(log[0].toObject().value("method").toString(), QStringLiteral("GET"));
    // The certificate and key are still installed at this point, so false means that the download
    // left them out, not that there was nothing to send.
    QCOMPARE(log[0].toObject().value("client_cert").toBool(), false);
  }

  // Broken settings for the client certificate: requests go without one.
  void brokenClientCertificate() {
    // The key is valid and only the certificate is unreadable, so the test covers a half-usable
    // pair.
    installSettings({{QString::fromLatin1(kApiClientCertificateSetting), QStringLiteral("not a certificate")},
                     {QString::fromLatin1(kApiClientKeySetting), backend_.clientKeyPem()}});
    auto r = post<QJsonValue>(backend_.instance(QStringLiteral("mtls")).url, kResolve, anyData);
    QVERIFY(r && r->has_value());
    QCOMPARE(backend_.takeLog(QStringLiteral("mtls"))[0].toObject().value("client_cert").toBool(), false);
  }

  // Limits: nothing waits longer than the (scaled) time-outs, no reply grows
  // without bound, and a reply that breaks off is a network failure.
  void transportFailures_data() {
    QTest::addColumn<QString>("where");  // "main", "dead" or "silent"
    QTest::addColumn<QJsonObject>("reply");
    QTest::newRow("connection refused") << "dead" << QJsonObject{};
    QTest::newRow("never answers the handshake") << "silent" << QJsonObject{};
    QTest::newRow("reply later than the receive limit") << "main" << QJsonObject{{"delay", 3}};
    QTest::newRow("reply stalls midway") << "main" << QJsonObject{{"stall_after", 10}, {"stall", 3}};
    QTest::newRow("reset midway") << "main" << QJsonObject{{"reset_after", 20}};
    QTest::newRow("reset before any byte") << "main" << QJsonObject{{"reset_after", 0}};
    // One byte above the limit, so the row tests the limit itself and not just some very large
    // reply.
    QTest::newRow("body above the cap") << "main" << QJsonObject{{"huge", double(kMaxApiReplyBytes + 1)}};
  }

  void transportFailures() {
    QFETCH(QString, where);
    QFETCH(QJsonObject, reply);
    // Has to happen here, after init() has set the generous limits. The delay and stall of 3 in
    // the rows are meant to outlast these shortened ones.
    scaleAppTimings(0.1);
    QString base = backend_.instance(QStringLiteral("main")).url;
    // The "dead" and "silent" rows carry no reply, so no scenario is set for them; the address
    // alone brings about the failure.
    if (where == "dead") base = backend_.deadUrl(0);
    if (where == "silent") base = backend_.silentUrl();
    // Every attempt meets the same fault: the network stack may resend a
    // request whose connection closed before any reply byte.
    if (!reply.isEmpty()) backend_.scenario(QStringLiteral("main"), kResolve, {reply}, true);
    auto r = post<QJsonValue>(base, kResolve, anyData);
    QVERIFY(r);
    QVERIFY(!r->has_value());
    QCOMPARE(r->error(), BException::netErr);
  }

  // Addresses that are not http(s) never reach the network stack.
  void otherSchemesRefused() {
    // The refusal arrives through the same callback and with the same netErr as a failed
    // connection, so callers need no separate branch for a bad address.
    for (const QString& base : {QStringLiteral("file:///etc"), QStringLiteral("ftp://127.0.0.1"), QString()}) {
      auto r = post<QJsonValue>(base, kResolve, anyData);
      QVERIFY(r && !r->has_value());
      QCOMPARE(r->error(), BException::netErr);
    }
  }

 private:
  // Gives the digest as lower-case hex without separators, or an empty string when the PEM text
  // holds no certificate.
  QString caMd5() {
    const QList<QSslCertificate> ca = QSslCertificate::fromData(backend_.caPem(), QSsl::Pem);
    return ca.isEmpty() ? QString() : QString::fromLatin1(ca.first().digest(QCryptographicHash::Md5).toHex());
  }
};

// Runs the slots under a QCoreApplication, which supplies the event loop that networking needs
// without a display. The moc file is included below because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(ApiClientIntegrationTest)
#include "api_client_integration_test.moc"
