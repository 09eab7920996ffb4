// The application and the service must speak one payload scheme: the same
// text under the same key gives the same payload on both sides, each side
// reads the other's, and both equal `openssl enc -aes-256-cbc` with a zero IV.

#include <array>
#include <cstdint>
#include <string>

#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include "app/core/local/payload_cipher.h"
#include "backend_link/payload.h"

using zelmio::app::PayloadCipher;
namespace backend_link = zelmio::backend_link;

namespace {

// Runs openssl enc over `input`; returns its standard output without the
// final line break, or a marker that can never equal a payload.
QByteArray opensslEncrypt(const QByteArray& keyHex, const QByteArray& input) {
  QProcess p;
  p.start(QStringLiteral("openssl"), {QStringLiteral("enc"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-K"),
                                      QString::fromLatin1(keyHex), QStringLiteral("-iv"), QString(32, u'0'),
                                      QStringLiteral("-a"), QStringLiteral("-A")});
  if (!p.waitForStarted(5000)) return "<openssl did not start>";
  p.write(input);
  p.closeWriteChannel();
  if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    return "<openssl failed>";
  }
  return p.readAllStandardOutput().trimmed();
}

}  // namespace

class PayloadParityTest : public QObject {
  Q_OBJECT

  QByteArray key_;
  std::array<std::uint8_t, backend_link::PayloadKey::kSize> keyBytes_{};

 private slots:
  void initTestCase() {
    // A fresh key each run: a fault that only shows under some keys (a
    // sign-extended byte, a truncated key) has no fixed key to hide behind.
    key_.resize(backend_link::PayloadKey::kSize);
    QRandomGenerator::system()->generate(key_.begin(), key_.end());
    for (std::size_t i = 0; i < keyBytes_.size(); ++i) keyBytes_[i] = static_cast<std::uint8_t>(key_[qsizetype(i)]);
  }

  void samePayloadEverywhere_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("short") << QStringLiteral("uid");
    QTest::newRow("one block less one") << QStringLiteral("123456789012345");
    QTest::newRow("block-aligned") << QStringLiteral("exactly 16 bytes");
    QTest::newRow("two blocks aligned") << QStringLiteral("0123456789abcdef0123456789abcdef");
    QTest::newRow("multi-block") << QStringLiteral(R"({"did":"dev-9","host":"pc|1","version":"10.0",)"
                                                   R"("app_version":"1.0.0","platform":"win"})");
    QTest::newRow("long") << QString(1000, u'x');
    QTest::newRow("chinese") << QStringLiteral("内部异常 / 网络异常");
    // 15 bytes of UTF-8 then a four-byte character: the block edge falls inside it.
    QTest::newRow("character across a block edge") << QStringLiteral("abcdefghijklmno\U0001F600tail");
    QTest::newRow("mixed scripts") << QStringLiteral("Zelmio 节点 Tōkyō Ωμέγα");
  }

  void samePayloadEverywhere() {
    QFETCH(QString, text);
    const QByteArray utf8 = text.toUtf8();
    const PayloadCipher app(key_);
    const backend_link::PayloadKey serviceKey(keyBytes_);

    const QByteArray fromApp = app.encrypt(text).toLatin1();
    const std::string service = backend_link::encrypt_payload(serviceKey, std::string_view(utf8.constData(), utf8.size()));
    const QByteArray fromService = QByteArray::fromStdString(service);
    const QByteArray fromOpenssl = opensslEncrypt(key_.toHex(), utf8);

    QCOMPARE(fromApp, fromService);
    QCOMPARE(fromApp, fromOpenssl);
    // PKCS#7 always pads: a whole extra block for block-aligned text.
    QCOMPARE(QByteArray::fromBase64(fromApp).size(), (utf8.size() / 16 + 1) * 16);

    // Each side reads what the other wrote.
    auto serviceReadsApp = backend_link::decrypt_payload(serviceKey, std::string_view(fromApp.constData(), fromApp.size()));
    QVERIFY(serviceReadsApp.has_value());
    QCOMPARE(QByteArray::fromStdString(*serviceReadsApp), utf8);
    auto appReadsService = app.decrypt(QString::fromLatin1(fromService));
    QVERIFY(appReadsService.has_value());
    QCOMPARE(*appReadsService, text);
  }

  // Under another key the payloads differ on both sides alike.
  void keyMatters() {
    QByteArray other = key_;
    other[31] = char(other[31] ^ 0x01);
    std::array<std::uint8_t, backend_link::PayloadKey::kSize> otherBytes = keyBytes_;
    otherBytes[31] ^= 0x01;
    const QString text = QStringLiteral("https://203.0.113.7:8443");
    const QByteArray utf8 = text.toUtf8();
    const QByteArray app = PayloadCipher(other).encrypt(text).toLatin1();
    QCOMPARE(app, QByteArray::fromStdString(backend_link::encrypt_payload(backend_link::PayloadKey(otherBytes),
                                                                  std::string_view(utf8.constData(), utf8.size()))));
    QVERIFY(app != PayloadCipher(key_).encrypt(text).toLatin1());
    QCOMPARE(app, opensslEncrypt(other.toHex(), utf8));
  }
};

QTEST_GUILESS_MAIN(PayloadParityTest)
#include "payload_parity_test.moc"
