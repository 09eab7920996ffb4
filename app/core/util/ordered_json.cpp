/*
 * Turns a value tree into compact JSON bytes by walking it depth first, with every level appending
 * to one shared buffer. The public entry creates the buffer, the recursive writer picks its branch
 * by the type the variant holds, and strings and object keys go through the same escaping helper.
 * The pipe mode is handed down unchanged, so it holds for the whole tree.
 */
#include "app/core/util/ordered_json.h"

namespace zelmio::app {
namespace {

void writeString(QByteArray& out, const QString& s, OrderedJson::Pipe pipe) {
  static const char kHex[] = "0123456789abcdef";
  out.append('"');
  const QByteArray utf8 = s.toUtf8();
  for (char c : utf8) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (u < 0x20 || (c == '|' && pipe == OrderedJson::Pipe::Escaped)) {
          out.append("\\u00");
          out.append(kHex[u >> 4]);
          out.append(kHex[u & 0xF]);
        } else {
          out.append(c);
        }
    }
  }
  out.append('"');
}

}  // namespace

QByteArray OrderedJson::serialize(Pipe pipe) const {
  QByteArray out;
  write(out, pipe);
  return out;
}

void OrderedJson::write(QByteArray& out, Pipe pipe) const {
  if (std::holds_alternative<std::nullptr_t>(v_)) {
    out.append("null");
  } else if (const bool* b = std::get_if<bool>(&v_)) {
    out.append(*b ? "true" : "false");
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v_)) {
    out.append(QByteArray::number(static_cast<qlonglong>(*i)));
  } else if (const QString* s = std::get_if<QString>(&v_)) {
    writeString(out, *s, pipe);
  } else if (const Array* a = std::get_if<Array>(&v_)) {
    out.append('[');
    for (std::size_t k = 0; k < a->size(); ++k) {
      if (k) out.append(',');
      (*a)[k].write(out, pipe);
    }
    out.append(']');
  } else if (const Object* o = std::get_if<Object>(&v_)) {
    out.append('{');
    // Members sit in a vector of pairs, so a key added twice is written twice.
    for (std::size_t k = 0; k < o->size(); ++k) {
      if (k) out.append(',');
      writeString(out, (*o)[k].first, pipe);
      out.append(':');
      (*o)[k].second.write(out, pipe);
    }
    out.append('}');
  }
}

}  // namespace zelmio::app
