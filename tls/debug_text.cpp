/*
 * Writes tuples, structs, lists, quoted text and numbers through a Fmt, in one line or in many. In
 * the multi-line form each nested value goes through its own PadSink stacked on the parent's sink,
 * so the depth of nesting alone sets the indent. Any refused write returns false at once up the
 * whole chain.
 */
#include "tls/debug_text.h"

namespace zelmio::tls {

namespace {

// Indents every line written through it by four spaces, so that a nested
// value of the multi-line form sits one level deeper than its parent.
class PadSink final : public TextSink {
 public:
  explicit PadSink(TextSink& inner) : inner_(inner) {}

  // Splits the text after each newline and indents just before the next piece, so "a\nb" becomes "
  // a\n    b" and a final newline leaves no trailing spaces.
  bool write(std::string_view text) override {
    while (!text.empty()) {
      auto newline = text.find('\n');
      auto piece = newline == std::string_view::npos ? text : text.substr(0, newline + 1);
      if (on_newline_ && !inner_.write("    ")) return false;
      on_newline_ = piece.back() == '\n';
      if (!inner_.write(piece)) return false;
      text.remove_prefix(piece.size());
    }
    return true;
  }

 private:
  TextSink& inner_;
  // Kept between calls, so a field's name, ": " and value share one indent. It starts true because
  // the parent has just ended a line.
  bool on_newline_ = true;
};

// One nested entry of the multi-line form: indented, then ",\n".
bool padded_entry(Fmt& f, const DebugPiece& piece) {
  PadSink pad(f.sink());
  Fmt inner(pad, true);
  return piece(inner) && inner.write(",\n");
}

}  // namespace

bool debug_tuple(Fmt& f, std::string_view name, const DebugPiece& payload) {
  if (!f.write(name)) return false;
  if (!f.multi_line()) return f.write("(") && payload(f) && f.write(")");
  return f.write("(\n") && padded_entry(f, payload) && f.write(")");
}

// Without fields the compact form is "Name {  }" with two spaces, the other "Name {\n}".
bool debug_struct(Fmt& f, std::string_view name,
                  std::initializer_list<std::pair<std::string_view, DebugPiece>> fields) {
  if (!f.write(name)) return false;
  if (!f.multi_line()) {
    if (!f.write(" { ")) return false;
    bool first = true;
    for (const auto& [field, value] : fields) {
      if (!first && !f.write(", ")) return false;
      first = false;
      if (!f.write(field) || !f.write(": ") || !value(f)) return false;
    }
    return f.write(" }");
  }
  if (!f.write(" {\n")) return false;
  for (const auto& [field, value] : fields) {
    auto entry = [&](Fmt& inner) { return inner.write(field) && inner.write(": ") && value(inner); };
    if (!padded_entry(f, entry)) return false;
  }
  return f.write("}");
}

bool debug_list(Fmt& f, std::size_t count, const std::function<bool(Fmt&, std::size_t)>& item) {
  if (!f.write("[")) return false;
  // An empty list is "[]" in both forms; 1 and 2 give "[1, 2]" or "[\n    1,\n    2,\n]".
  if (!f.multi_line() || count == 0) {
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0 && !f.write(", ")) return false;
      if (!item(f, i)) return false;
    }
    return f.write("]");
  }
  if (!f.write("\n")) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!padded_entry(f, [&](Fmt& inner) { return item(inner, i); })) return false;
  }
  return f.write("]");
}

bool debug_quoted(Fmt& f, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so that a byte such as 0xc3 gives valid kHex indexes and becomes \xc3.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  out += '"';
  return f.write(out);
}

bool debug_decimal(Fmt& f, std::uint64_t value) { return f.write(std::to_string(value)); }

bool debug_bytes(Fmt& f, std::span<const std::uint8_t> bytes) {
  return debug_list(f, bytes.size(), [&](Fmt& inner, std::size_t i) { return debug_decimal(inner, bytes[i]); });
}

}  // namespace zelmio::tls
