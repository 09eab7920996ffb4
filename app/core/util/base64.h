#pragma once
// Strict standard base64: padded to a multiple of four, only the standard
// alphabet, no white space, no stray bits. Anything else is refused.

#include <optional>

#include <QByteArray>
#include <QByteArrayView>

namespace zelmio::app {

std::optional<QByteArray> decodeBase64Strict(QByteArrayView text);

}  // namespace zelmio::app
