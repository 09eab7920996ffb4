// The reply rules of the API client without a network: the envelope, the
// status rule, JSON values of any kind, content types and the common bodies.

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include "app/core/backend/api_client.h"

using namespace zelmio::app;

namespace {

std::expected<QJsonValue, FormatError> anyData(const QJsonValue& v) { return v; }
// Plays the strict parser: a missing data member arrives as Undefined, which is not an object, and
// so fails here.
std::expected<QJsonValue, FormatError> objectData(const QJsonValue& v) {
  if (!v.isObject()) return std::unexpected(FormatError{QStringLiteral("data is not an object")});
  return v;
}

QJsonObject obj(const char* json) { return QJsonDocument::fromJson(json).object(); }

}  // namespace

// Qt Test runs a slot ending in _data first, then the slot of the same name once per row, where
// QFETCH takes the columns by name. A column's name and type must therefore match in both.
class ApiClientTest : public QObject {
  Q_OBJECT

 private slots:
  void envelope_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("objectParser");
    // A dash stands for an absent msg or absent data, while "undefined" means that the parser ran
    // and its result was kept.
    QTest::addColumn<QString>("expected");  // "code|msg|data" or "format"
    // The reply says "ok" but the result must read "success": the text sent with a success code is
    // not passed on.
    QTest::newRow("success") << "{\"code\":0,\"msg\":\"ok\",\"data\":{\"a\":1}}" << true << "0|success|{\"a\":1}";
    QTest::newRow("special success") << "{\"code\":201,\"data\":{}}" << true << "201|success|{}";
    // objectData would refuse the 5, so getting 1006 back proves that the data of a refusal does
    // not reach the parser.
    QTest::newRow("refusal, data ignored") << "{\"code\":1006,\"msg\":\"x\",\"data\":5}" << true << "1006|x|-";
    QTest::newRow("refusal, no msg") << "{\"code\":1000}" << true << "1000|-|-";
    QTest::newRow("refusal, msg null") << "{\"code\":1000,\"msg\":null}" << true << "1000|-|-";
    QTest::newRow("refusal, msg a number") << "{\"code\":1000,\"msg\":3}" << true << "1000|3|-";
    QTest::newRow("success key not read") << "{\"code\":0,\"success\":false,\"data\":{}}" << true << "0|success|{}";
    QTest::newRow("negative code") << "{\"code\":-1,\"data\":{}}" << true << "-1|success|{}";
    QTest::newRow("no code") << "{\"msg\":\"x\"}" << true << "format";
    QTest::newRow("code text") << "{\"code\":\"0\"}" << true << "format";
    QTest::newRow("code fraction") << "{\"code\":1.5}" << true << "format";
    QTest::newRow("code bool") << "{\"code\":true}" << true << "format";
    // As a double 1e300 is a whole number, so a test for fractions alone would accept it, yet it
    // has no int value.
    QTest::newRow("code too large") << "{\"code\":1e300}" << true << "format";
    QTest::newRow("data missing, parser needs it") << "{\"code\":0}" << true << "format";
    // Same reply as in the row before, with another parser: anyData turns the missing member into
    // a held Undefined rather than an error.
    QTest::newRow("data missing, parser takes anything") << "{\"code\":0}" << false << "0|success|undefined";
  }

  void envelope() {
    QFETCH(QString, json);
    QFETCH(bool, objectParser);
    QFETCH(QString, expected);
    const DataParser<QJsonValue> parser = objectParser ? DataParser<QJsonValue>(objectData) : anyData;
    auto r = parseApiEnvelope<QJsonValue>(obj(json.toUtf8()), parser);
    if (expected == "format") {
      QVERIFY(!r);
      return;
    }
    QVERIFY2(r, qPrintable(r ? QString() : r.error().text));
    QString data = QStringLiteral("-");
    if (r->data) {
      // toObject() turns Undefined into an empty object, so without this test a missing member
      // would print as {}.
      data = r->data->isUndefined() ? QStringLiteral("undefined")
                                    : QString::fromUtf8(QJsonDocument(r->data->toObject()).toJson(QJsonDocument::Compact));
    }
    QCOMPARE(QString::number(r->code) + u'|' + r->msg.value_or(QStringLiteral("-")) + u'|' + data, expected);
  }

  void statusRule_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonValue>("body");
    QTest::addColumn<int>("kind");  // -1: a response
    const QJsonValue good = obj("{\"code\":0,\"data\":{}}");
    QTest::newRow("200") << 200 << good << -1;
    // An envelope code of 201 counts as success in the rows above, but an HTTP status of 201 does
    // not.
    QTest::newRow("201") << 201 << good << int(BException::serverInnerErr);
    // On status 200 the missing body is a formatErr; here the status decides first.
    QTest::newRow("204 without body") << 204 << QJsonValue(QJsonValue::Undefined) << int(BException::serverInnerErr);
    QTest::newRow("299") << 299 << good << int(BException::serverInnerErr);
    QTest::newRow("200, body a list") << 200 << QJsonValue(QJsonArray{1}) << int(BException::formatErr);
    QTest::newRow("200, body a text") << 200 << QJsonValue("x") << int(BException::formatErr);
    QTest::newRow("200, no body") << 200 << QJsonValue(QJsonValue::Undefined) << int(BException::formatErr);
  }

  void statusRule() {
    QFETCH(int, status);
    QFETCH(QJsonValue, body);
    QFETCH(int, kind);
    auto r = parseApiResponse<QJsonValue>(anyData, ApiReply{status, body});
    if (kind < 0) {
      QVERIFY(r);
    } else {
      QVERIFY(!r);
      QCOMPARE(int(r.error()), kind);
    }
  }

  void jsonValues_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::newRow("object") << QByteArray("{\"a\":1}") << true;
    QTest::newRow("text") << QByteArray("\"abc\"") << true;
    QTest::newRow("number") << QByteArray(" 12 ") << true;
    QTest::newRow("null") << QByteArray("null") << true;
    // Between one pair of brackets this text would read [1],[2] and the next row's [1]], so both
    // rows check a parser that wraps its input in an array to accept bare values.
    QTest::newRow("two values smuggled") << QByteArray("1],[2") << false;
    QTest::newRow("closing early") << QByteArray("1]") << false;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("trailing garbage") << QByteArray("{} x") << false;
    // The parser has to return a refusal; recursion as deep as this text could exhaust the stack
    // and end the test run.
    QTest::newRow("deep nesting") << QByteArray(100000, '[') << false;
  }

  void jsonValues() {
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QCOMPARE(parseJsonValue(text).has_value(), ok);
  }

  void contentTypes_data() {
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<bool>("json");
    QTest::newRow("json") << QByteArray("application/json") << true;
    QTest::newRow("json with charset") << QByteArray("Application/JSON; charset=utf-8") << true;
    QTest::newRow("text json") << QByteArray("text/json") << true;
    QTest::newRow("suffix") << QByteArray("application/problem+json") << true;
    QTest::newRow("plain") << QByteArray("text/plain") << false;
    QTest::newRow("none") << QByteArray() << false;
    QTest::newRow("jsonp lookalike") << QByteArray("application/jsonp") << false;
  }

  void contentTypes() {
    QFETCH(QByteArray, type);
    QFETCH(bool, json);
    QCOMPARE(isJsonContentType(type), json);
  }

  void stringLists() {
    QCOMPARE(parseStringList(QJsonArray{"b", "a"}).value(), (QStringList{"b", "a"}));
    // Undefined and an object both give an empty list, not an error, so a missing list and an
    // empty one look alike to the caller.
    QCOMPARE(parseStringList(QJsonValue(QJsonValue::Undefined)).value(), QStringList());
    QCOMPARE(parseStringList(QJsonObject{{"a", "b"}}).value(), QStringList());
    // One null entry refuses the whole list; it is not skipped.
    QVERIFY(!parseStringList(QJsonArray{"a", QJsonValue()}));
  }

  void commonBodies() {
    Device d;
    const QString expected =
        QString::fromUtf8("{\"uid\":5,\"device_info\":{\"did\":\"unknow\",\"host\":\"unknow\",\"version\":\"unknow\","
                          "\"app_version\":\"unknow\",\"app_sign\":\"unknow\",\"platform\":\"android\"}}");
    // The comparison is of text, so the order of the keys counts too, and a Device left as built
    // must send exactly these values.
    QCOMPARE(userRequestToJson(5, d).text(), expected);
    QVERIFY(deviceInfoRequestToJson(d).text().startsWith(QString::fromUtf8("{\"device_info\":{\"did\":")));
  }
};

QTEST_GUILESS_MAIN(ApiClientTest)
#include "api_client_test.moc"
