#pragma once
// How records and texts travel inside a route location: a record as its JSON
// text in UTF-8 and standard base64 (the `param` query value), and query
// values percent-encoded.

#include <expected>
#include <optional>
#include <utility>

#include <QList>
#include <QString>

namespace zelmio::app {

// The `param` form of a text: standard base64, padded, of its UTF-8 bytes.
QString encodeBase64Text(const QString& text);
// Strict base64, then strict UTF-8; none for anything else.
std::optional<QString> decodeBase64Text(const QString& param);

using QueryItems = QList<std::pair<QString, QString>>;

// "path?k=v&..." with every byte outside the unreserved set percent-encoded.
QString buildLocation(const QString& path, const QueryItems& query = {});

struct Location {
  QString path;
  // Each key once; a later repetition of a key wins.
  QList<std::pair<QString, QString>> query;

  std::optional<QString> value(const QString& key) const;
};

// Splits a location into its path and query values: "+" reads as a blank,
// "%XX" as its byte, and the bytes must be UTF-8. A malformed escape or
// malformed UTF-8 makes the location unreadable (the text says why).
[[nodiscard]] std::expected<Location, QString> parseLocation(const QString& location);

}  // namespace zelmio::app
