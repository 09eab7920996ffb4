/*
 * Turns text into base64 cipher payloads and back through OpenSSL's EVP interface. The free
 * functions fetch one process-wide cipher, built under a mutex at first need, pass its key error
 * on if it cannot be built, and otherwise call its encrypt or decrypt. Those two make their own
 * EVP context per call and just read the key, so the lock covers building the cipher and not its
 * use. A payload that cannot be decrypted comes back as an error text, while a failed encryption
 * ends the process.
 */
#include "app/core/local/payload_cipher.h"

#include <memory>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "app/core/local/app_settings.h"
#include "app/core/util/base64.h"

namespace zelmio::app {
namespace {

constexpr unsigned char kZeroIv[16] = {};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }
unsigned char* bytes(QByteArray& b) { return reinterpret_cast<unsigned char*>(b.data()); }

}  // namespace

PayloadCipher::PayloadCipher(QByteArray key) : key_(std::move(key)) {}

PayloadCipher::~PayloadCipher() {
  key_.detach();
  OPENSSL_cleanse(key_.data(), static_cast<size_t>(key_.size()));
}

QString PayloadCipher::encrypt(const QString& text) const {
  const QByteArray plain = text.toUtf8();
  // Padding adds 1 to 16 bytes, so one spare block is enough: 15 plain bytes become 16, and 16
  // become 32.
  QByteArray out(plain.size() + 16, Qt::Uninitialized);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  // With a valid 32-byte key none of these calls can fail short of memory
  // exhaustion, which ends the process anyway.
  if (!ctx || key_.size() != kKeySize ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key_), kZeroIv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(out), &n, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(out) + n, &tail) != 1) {
    qFatal("payload encryption failed");
  }
  // n counts the bytes the update wrote and tail those of the final padded block: 17 plain bytes
  // give 16 + 16 = 32.
  out.truncate(n + tail);
  return QString::fromLatin1(out.toBase64());
}

std::expected<QString, QString> PayloadCipher::decrypt(const QString& payload) const {
  auto cipher = decodeBase64Strict(payload.toLatin1());
  if (!cipher) {
    return std::unexpected(QStringLiteral("payload is not base64"));
  }
  // Even an empty text encrypts to one block of padding, so an empty payload cannot come from
  // encrypt.
  if (cipher->isEmpty() || cipher->size() % 16 != 0) {
    return std::unexpected(QStringLiteral("payload is not whole blocks"));
  }
  QByteArray out(cipher->size() + 16, Qt::Uninitialized);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  if (!ctx || key_.size() != kKeySize ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key_), kZeroIv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(out), &n, bytes(*cipher), static_cast<int>(cipher->size())) != 1) {
    return std::unexpected(QStringLiteral("payload decryption failed"));
  }
  // The update holds the last block back, and its padding is checked and removed here; a block of
  // nothing but padding gives a tail of 0.
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + n, &tail) != 1) {
    return std::unexpected(QStringLiteral("payload padding is invalid"));
  }
  out.truncate(n + tail);
  return QString::fromUtf8(out);
}

std::expected<const PayloadCipher*, QString> payloadCipher() {
  static std::mutex mu;
  static std::unique_ptr<PayloadCipher> cipher;
  std::lock_guard lock(mu);
  if (!cipher) {
    auto key = appSettings().keyBytes(QString::fromLatin1(kPayloadKeySetting), PayloadCipher::kKeySize);
    if (!key) return std::unexpected(key.error());
    cipher = std::make_unique<PayloadCipher>(*key);
    // The cipher's copy shares this buffer, and zeroing the shared bytes would leave it with a
    // zero key, so the wipe needs a separate one.
    key->detach();
    OPENSSL_cleanse(key->data(), static_cast<size_t>(key->size()));
  }
  // The pointer is used after the lock is released, which works because the cipher is not replaced
  // once it is built.
  return cipher.get();
}

std::expected<QString, QString> encryptToBase64(const QString& text) {
  auto c = payloadCipher();
  if (!c) return std::unexpected(c.error());
  return (*c)->encrypt(text);
}

std::expected<QString, QString> decryptFromBase64(const QString& payload) {
  auto c = payloadCipher();
  if (!c) return std::unexpected(c.error());
  return (*c)->decrypt(payload);
}

}  // namespace zelmio::app
