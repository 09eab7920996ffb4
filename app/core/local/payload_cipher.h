#pragma once
// The payload scheme shared with the backend and the service: standard base64
// of AES-256-CBC with PKCS#7 padding under the shared 32-byte key and a zero
// IV. The fixed IV makes equal texts give equal payloads, which the stored
// host lists rely on when they are compared.

#include <expected>

#include <QByteArray>
#include <QString>

namespace zelmio::app {

class PayloadCipher {
 public:
  static constexpr qsizetype kKeySize = 32;

  // `key` must hold kKeySize bytes.
  explicit PayloadCipher(QByteArray key);
  ~PayloadCipher();
  PayloadCipher(const PayloadCipher&) = delete;
  PayloadCipher& operator=(const PayloadCipher&) = delete;

  QString encrypt(const QString& text) const;
  // Fails on text that is not strict base64, not whole blocks, or not ending
  // in valid padding; the plain bytes decode as UTF-8 with replacement.
  [[nodiscard]] std::expected<QString, QString> decrypt(const QString& payload) const;

 private:
  QByteArray key_;
};

// The process's cipher under the `payload_key` setting, made at first use.
// Fails (and keeps failing until the setting is present) without a valid key.
[[nodiscard]] std::expected<const PayloadCipher*, QString> payloadCipher();

[[nodiscard]] std::expected<QString, QString> encryptToBase64(const QString& text);
[[nodiscard]] std::expected<QString, QString> decryptFromBase64(const QString& payload);

}  // namespace zelmio::app
