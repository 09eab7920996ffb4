#include "app/core/util/base64.h"

namespace zelmio::app {

std::optional<QByteArray> decodeBase64Strict(QByteArrayView text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto r = QByteArray::fromBase64Encoding(text.toByteArray(),
                                          QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (r.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return std::nullopt;
  // Only the canonical text of the decoded bytes is accepted: that refuses
  // misplaced padding and non-zero left-over bits in one check.
  if (r.decoded.toBase64() != text) return std::nullopt;
  return r.decoded;
}

}  // namespace zelmio::app
