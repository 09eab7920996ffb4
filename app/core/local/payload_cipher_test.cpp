// The payload cipher against Debian's openssl command, the reference for
// AES-256-CBC with PKCS#7 padding and a zero IV.

#include <QProcess>
#include <QTest>

#include "app/core/local/payload_cipher.h"
#include "app/core/local/test_support.h"

using namespace zelmio::app;

namespace {

// The 16 zero bytes of the IV as 32 hex digits, the form that openssl's -iv option takes.
const QString kZeroIv(32, u'0');

// Runs openssl enc over `input`; returns its standard output.
QByteArray runOpenssl(const QStringList& args, const QByteArray& input) {
  QProcess p;
  p.start(QStringLiteral("openssl"), args);
  // Failures come back as texts in angle brackets, which base64 does not contain, so a comparison
  // with a payload fails and shows the cause.
  if (!p.waitForStarted(5000)) return "<openssl did not start>";
  p.write(input);
  // openssl enc reads its input to the end; with the channel left open it would keep waiting until
  // the timeout below.
  p.closeWriteChannel();
  if (!p.waitForFinished(10000) || p.exitCode() != 0) return "<openssl failed>";
  // Trimming also takes white space from the ends of a decrypted text, so texts compared after
  // decryption here must not start or end with any.
  return p.readAllStandardOutput().trimmed();
}

}  // namespace

// Runs its cases under one generated key, which the process's cipher finds in the settings and
// which key_ keeps so that openssl can be given the same one.
class PayloadCipherTest : public QObject {
  Q_OBJECT

  QByteArray key_;
  QString keyHex() const { return QString::fromLatin1(key_.toHex()); }

 private slots:
  // Has to come before the first use of the process's cipher, which is built once and then keeps
  // its key. Qt Test runs initTestCase ahead of the data functions, some of which encrypt too.
  void initTestCase() { key_ = testing::installGeneratedPayloadKey(); }

  // The lengths sit around the block border: 15 bytes fill one block with a single padding byte,
  // 16 need a second block made of padding, and 17 spill into a second block.
  void matchesOpenssl_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("one byte") << QStringLiteral("a");
    QTest::newRow("15 bytes") << QStringLiteral("123456789012345");
    QTest::newRow("16 bytes") << QStringLiteral("1234567890123456");
    QTest::newRow("17 bytes") << QStringLiteral("12345678901234567");
    QTest::newRow("host") << QStringLiteral("https://203.0.113.7:8443");
    QTest::newRow("json") << QStringLiteral(R"({"host":"PC|0","token":"t\"x","user":{"uid":1}})");
    QTest::newRow("chinese") << QStringLiteral("内部异常 / 网络异常");
    QTest::newRow("long") << QString(1000, u'x');
  }

  void matchesOpenssl() {
    QFETCH(QString, text);
    // -K passes the raw key in hex, so openssl derives nothing from a password and writes no salt
    // header; -a with -A asks for base64 on a single line.
    const QByteArray expected =
        runOpenssl({"enc", "-aes-256-cbc", "-K", keyHex(), "-iv", kZeroIv, "-a", "-A"}, text.toUtf8());
    auto ours = encryptToBase64(text);
    QVERIFY(ours.has_value());
    QCOMPARE(ours->toLatin1(), expected);
    // And back: what the other side wrote decrypts to the text.
    auto back = decryptFromBase64(QString::fromLatin1(expected));
    QVERIFY(back.has_value());
    QCOMPARE(*back, text);
  }

  void opensslDecryptsOurs() {
    const QString text = QStringLiteral(R"({"did":"uuid1","host":"主机|0"})");
    auto ours = encryptToBase64(text);
    QVERIFY(ours.has_value());
    const QByteArray plain =
        runOpenssl({"enc", "-d", "-aes-256-cbc", "-K", keyHex(), "-iv", kZeroIv, "-a", "-A"}, ours->toLatin1());
    QCOMPARE(QString::fromUtf8(plain), text);
  }

  void sizesAndDeterminism() {
    auto empty = encryptToBase64(QString());
    QVERIFY(empty.has_value());
    // One padding block of 16 bytes is five groups of three and one byte left over: 5 * 4 + 4 = 24
    // characters, the last two being "=".
    QCOMPARE(empty->size(), 24);
    QVERIFY(empty->endsWith(QStringLiteral("==")));
    QCOMPARE(decryptFromBase64(*empty).value(), QString());
    // 16 letters grow to 32 bytes, which take 11 base64 groups of four characters.
    QCOMPARE(encryptToBase64(QString(16, u'k'))->size(), 44);
    // Equal texts give equal payloads: stored host lists compare in this form.
    const QStringList hosts{QStringLiteral("https://a.example"), QStringLiteral("https://b.example")};
    QStringList first, second;
    for (const auto& h : hosts) first.append(encryptToBase64(h).value());
    for (const auto& h : hosts) second.append(encryptToBase64(h).value());
    QCOMPARE(first, second);
  }

  void refusesBadPayloads_data() {
    QTest::addColumn<QString>("payload");
    QTest::newRow("empty") << QString();
    QTest::newRow("not base64") << QStringLiteral("not base64!");
    QTest::newRow("url alphabet") << QStringLiteral("AAAAAAAAAAAAAAAAAAAA-_==");
    // Cuts the closing "==", leaving 22 of 24 characters; a lenient decoder would still accept
    // them.
    QTest::newRow("no padding") << encryptToBase64(QString()).value().chopped(2);
    // 40 letters give 48 bytes and so 64 characters, with the line break put in after the first
    // 20.
    QTest::newRow("line break") << encryptToBase64(QString(40, u'z')).value().insert(20, u'\n');
    // 15 bytes make 20 well-formed base64 characters, so this row passes the decoder and is
    // refused by the check for whole blocks.
    QTest::newRow("not whole blocks") << QString::fromLatin1(QByteArray(15, 'a').toBase64());
    QTest::newRow("non-latin") << QStringLiteral("内部异常");
    // A block whose last byte is 0 can never carry valid padding.
    QTest::newRow("bad padding") << QString::fromLatin1(runOpenssl(
        {"enc", "-aes-256-cbc", "-nopad", "-K", keyHex(), "-iv", kZeroIv, "-a", "-A"}, QByteArray(16, '\0')));
  }

  void refusesBadPayloads() {
    QFETCH(QString, payload);
    auto r = decryptFromBase64(payload);
    QVERIFY(!r.has_value());
    QVERIFY(!r.error().isEmpty());
  }

  void garbledBlockDecodesWithReplacement() {
    // Changing the first cipher block garbles the first two plain blocks but
    // leaves the padded last one intact: decryption succeeds with garbage,
    // malformed UTF-8 becoming replacement characters instead of failing.
    const QString text = QStringLiteral("0123456789abcdef0123456789abcdefTAILTAIL");
    QString payload = encryptToBase64(text).value();
    // The third character carries bits of the second and third cipher bytes, both in the first
    // block. Choosing between A and B makes sure that the payload really changes.
    payload[2] = payload[2] == u'A' ? u'B' : u'A';
    auto r = decryptFromBase64(payload);
    QVERIFY(r.has_value());
    QVERIFY(*r != text);
    QVERIFY(r->endsWith(QStringLiteral("TAILTAIL")));
  }

  void keySetting_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("missing") << QByteArray("{}");
    QTest::newRow("not a text") << QByteArray(R"({"payload_key": 12})");
    // "AAAA" is valid base64 but decodes to 3 bytes where 32 are asked for.
    QTest::newRow("short") << QByteArray(R"({"payload_key": "AAAA"})");
    QTest::newRow("not base64") << QByteArray(R"({"payload_key": "not a key"})");
  }

  // Asks settings parsed from the row instead of the process's cipher, which would go on using the
  // key it was built with.
  void keySetting() {
    QFETCH(QByteArray, json);
    auto s = AppSettings::parse(json);
    QVERIFY(s.has_value());
    auto key = s->keyBytes(QString::fromLatin1(kPayloadKeySetting), 32);
    QVERIFY(!key.has_value());
    // payloadCipher() passes this text on unchanged, so it has to name the setting that needs
    // attention.
    QVERIFY(key.error().contains(QLatin1String("payload_key")));
  }

  // A top-level array, a cut-off object and an absent file each give an error, not empty settings.
  void settingsFileErrors() {
    QVERIFY(!AppSettings::parse("[1]").has_value());
    QVERIFY(!AppSettings::parse("{").has_value());
    auto missing = AppSettings::loadFile(QStringLiteral("/nonexistent/zelmio.json"));
    QVERIFY(!missing.has_value());
  }
};

QTEST_GUILESS_MAIN(PayloadCipherTest)
#include "payload_cipher_test.moc"
