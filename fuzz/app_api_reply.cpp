// A backend reply as the application reads it: the body as JSON of any kind,
// the envelope with the site settings and the host list as data, and the
// payload form under a fixed key.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QString>

#include "app/core/backend/api_client.h"
#include "app/core/backend/site_config.h"
#include "app/core/local/payload_cipher.h"

using namespace zelmio::app;

namespace {

void readReply(const QByteArray& text) {
  const auto value = parseJsonValue(text);
  if (!value) return;
  (void)parseApiResponse<SiteConfig>(siteConfigFromJson, ApiReply{200, *value});
  (void)parseApiResponse<QStringList>(parseStringList, ApiReply{200, *value});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PayloadCipher cipher(QByteArray(PayloadCipher::kKeySize, 'k'));
  const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  readReply(text);
  if (auto plain = cipher.decrypt(QString::fromLatin1(text))) readReply(plain->toUtf8());
  return 0;
}
