#pragma once
// Text sinks and the structural ("debug") text of TLS values. A sink may refuse
// a write; the first refused write ends the text and the failure goes back to
// the caller. Debug texts come in a compact one-line form and a multi-line form
// that puts every field on its own line, indented by four spaces per level.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zelmio::tls {

class TextSink {
 public:
  virtual ~TextSink() = default;
  // False when the text could not be taken; the writer stops there.
  virtual bool write(std::string_view text) = 0;
};

class StringSink final : public TextSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool write(std::string_view text) override {
    out_.append(text);
    return true;
  }

 private:
  std::string& out_;
};

// Where a debug text is being written, and in which form.
class Fmt {
 public:
  Fmt(TextSink& sink, bool multi_line) : sink_(sink), multi_line_(multi_line) {}
  bool multi_line() const { return multi_line_; }
  bool write(std::string_view text) { return sink_.write(text); }
  TextSink& sink() { return sink_; }

 private:
  TextSink& sink_;
  bool multi_line_;
};

// Writes one nested value; false when the sink refused a write.
using DebugPiece = std::function<bool(Fmt&)>;

// Name(payload)
bool debug_tuple(Fmt& f, std::string_view name, const DebugPiece& payload);
// Name { field: value, ... }
bool debug_struct(Fmt& f, std::string_view name,
                  std::initializer_list<std::pair<std::string_view, DebugPiece>> fields);
// [item, ...]
bool debug_list(Fmt& f, std::size_t count, const std::function<bool(Fmt&, std::size_t)>& item);
// A text in double quotes: printable ASCII other than '"' and '\' as it is,
// everything else as a backslash escape.
bool debug_quoted(Fmt& f, std::string_view text);
// A byte string as a list of decimal byte values.
bool debug_bytes(Fmt& f, std::span<const std::uint8_t> bytes);
bool debug_decimal(Fmt& f, std::uint64_t value);

// Runs a writer into a string; the string sink never refuses.
template <class Writer>
std::string collect_text(Writer&& writer) {
  std::string out;
  StringSink sink(out);
  std::forward<Writer>(writer)(sink);
  return out;
}

}  // namespace zelmio::tls
