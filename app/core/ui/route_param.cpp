/*
 * Writes and reads route locations, and wraps texts in base64 so that they fit in one query value.
 * For the query, parseLocation() undoes buildLocation(): it first splits at the raw separators,
 * then decodes the pieces with decodeComponent(), so escaped separators stay part of their value.
 * Both readers end in strictUtf8(), which refuses broken bytes rather than replacing them.
 */
#include "app/core/ui/route_param.h"

#include <QStringDecoder>
#include <QUrl>

#include "app/core/util/base64.h"

namespace zelmio::app {
namespace {

std::optional<QString> strictUtf8(const QByteArray& bytes) {
  // Stateless makes a sequence cut off at the end an error; otherwise the decoder would wait for
  // more bytes and report none.
  QStringDecoder dec(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  QString s = dec.decode(bytes);
  if (dec.hasError()) return std::nullopt;
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<QString> decodeComponent(QStringView component) {
  const QByteArray in = component.toUtf8();
  QByteArray out;
  out.reserve(in.size());
  for (qsizetype i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.append(' ');
    } else if (c == '%') {
      // Two digits must follow: "%4" has size 2, and 0 + 2 >= 2 refuses it before in[i + 2] is
      // read.
      if (i + 2 >= in.size()) return std::nullopt;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2B" this is 2 * 16 + 11 = 43, a plus sign, which is not turned into a blank because
      // it goes straight to the output.
      out.append(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.append(c);
    }
  }
  // Checked once the bytes are together, since one character may span several escapes, as in
  // "%E4%B8%93".
  return strictUtf8(out);
}

}  // namespace

QString encodeBase64Text(const QString& text) { return QString::fromLatin1(text.toUtf8().toBase64()); }

std::optional<QString> decodeBase64Text(const QString& param) {
  auto bytes = decodeBase64Strict(param.toLatin1());
  if (!bytes) return std::nullopt;
  return strictUtf8(*bytes);
}

QString buildLocation(const QString& path, const QueryItems& query) {
  QString out = path;
  for (qsizetype i = 0; i < query.size(); ++i) {
    out += i == 0 ? u'?' : u'&';
    out += QString::fromLatin1(QUrl::toPercentEncoding(query[i].first));
    out += u'=';
    out += QString::fromLatin1(QUrl::toPercentEncoding(query[i].second));
  }
  return out;
}

std::optional<QString> Location::value(const QString& key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::expected<Location, QString> parseLocation(const QString& location) {
  Location loc;
  QString rest = location.section(u'#', 0, 0);
  const qsizetype q = rest.indexOf(u'?');
  auto path = decodeComponent(q < 0 ? QStringView(rest) : QStringView(rest).left(q));
  if (!path) return std::unexpected(QStringLiteral("malformed location path"));
  loc.path = *path;
  if (q < 0) return loc;
  for (QStringView item : QStringView(rest).mid(q + 1).split(u'&')) {
    if (item.isEmpty()) continue;
    const qsizetype eq = item.indexOf(u'=');
    if (eq == 0) continue;  // no key
    auto key = decodeComponent(eq < 0 ? item : item.left(eq));
    // The first "=" splits: "k=a=b" gives "a=b", while a bare "k" gives an empty value rather than
    // none.
    auto value = eq < 0 ? std::optional<QString>(QString()) : decodeComponent(item.mid(eq + 1));
    if (!key || !value) return std::unexpected(QStringLiteral("malformed query in location"));
    auto it = std::find_if(loc.query.begin(), loc.query.end(), [&](const auto& e) { return e.first == *key; });
    if (it == loc.query.end()) {
      loc.query.append({*key, *value});
    } else {
      it->second = *value;
    }
  }
  return loc;
}

}  // namespace zelmio::app
