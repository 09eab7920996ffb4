/*
 * Reads JSON by pulling values from text_ through one cursor, pos_. A typed read first calls
 * peek_kind, which skips white space and classifies the value without consuming it, and then
 * parses it or reports a type mismatch. Arrays and objects go through for_each_member, whose
 * callback reads each value with the same reader, so nesting is plain recursion bounded by depth_.
 * Errors take their position from the cursor at the moment they are built, which is why failing
 * paths move the cursor before calling error_here.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/utf8.h"

namespace zelmio::base {

namespace {
// Bounds the recursion between skip_value, read_record and for_each_member, and with it the stack
// used on hostile nesting: 128 open containers pass and the next one is refused.
constexpr int kMaxDepth = 128;

// Gives a float for error texts. to_chars yields the shortest digits that read back as the same
// double, so 1000 arrives as "1000" and leaves as "1000.0", while "1.5e+19" loses its plus sign.
std::string float_text(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, ec == std::errc() ? end : buf);
  // Written the way the value reads back: "1000.0", "1.5e19".
  if (auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
  // An exponent already marks the text as a float, and the "n" covers inf and nan, so none of
  // these gets a ".0".
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string JsonError::display() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Finds line and column by rescanning the text from its start, so nothing is tracked while
// parsing. The column is the number of bytes between the last newline and the cursor; with the
// cursor just past the offending byte, that equals the byte's 1-based column.
JsonError JsonReader::error_here(std::string message) const {
  // Callers may step the cursor one past the end before reporting, so it is clamped here.
  std::size_t p = pos_ > text_.size() ? text_.size() : pos_;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < p; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, p - line_start};
}

JsonError JsonReader::eof_error(std::string_view what) const {
  return error_here("EOF while parsing " + std::string(what));
}

JsonError JsonReader::missing_field(std::string_view name) const {
  return error_here("missing field `" + std::string(name) + "`");
}

void JsonReader::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++pos_;
    } else {
      break;
    }
  }
}

// On success only white space is consumed, so calling it twice is harmless. Literals are compared
// in full, which lets read_bool and take_null rely on the word being there; what follows the word
// is left for the caller to check.
JsonResult<JsonReader::Kind> JsonReader::peek_kind() {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("a value"));
  auto literal = [&](std::string_view word, Kind k) -> JsonResult<Kind> {
    if (text_.substr(pos_, word.size()) == word) return k;
    // Point just past the first letter that breaks the word.
    std::size_t i = 1;
    while (i < word.size() && pos_ + i < text_.size() && text_[pos_ + i] == word[i]) ++i;
    // Input that ends inside a word counts as cut off: "nul" gives the EOF error, while "nulx"
    // gives "expected ident" at column 4.
    if (pos_ + i >= text_.size()) {
      pos_ = text_.size();
      return std::unexpected(eof_error("a value"));
    }
    pos_ += i + 1;
    return std::unexpected(error_here("expected ident"));
  };
  switch (text_[pos_]) {
    case 'n': return literal("null", Kind::Null);
    case 't': return literal("true", Kind::Bool);
    case 'f': return literal("false", Kind::Bool);
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      // A lone minus sign also counts as a number here; parse_number refuses it.
      if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) return Kind::Number;
      ++pos_;
      return std::unexpected(error_here("expected value"));
  }
}

// Returns the decoded string and leaves the cursor past the closing quote. Plain bytes are not
// copied one by one: run_start marks where the current run began, and the run is appended whole at
// the next escape or at the closing quote.
JsonResult<std::string> JsonReader::parse_string_raw() {
  // Cursor is on the opening quote.
  ++pos_;
  std::string out;
  // Reads exactly four hex digits, high digit first, so "00e9" gives 0xE9. The cursor stays put
  // when fewer than four bytes remain, and otherwise ends after the last digit read or the first
  // bad one.
  auto hex4 = [&](std::uint32_t* v) -> bool {
    if (pos_ + 4 > text_.size()) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      *v = (*v << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
  };
  std::size_t run_start = pos_;
  for (;;) {
    if (at_end()) return std::unexpected(eof_error("a string"));
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fail the control
    // character test below, hence the unsigned copy.
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      out.append(text_.substr(run_start, pos_ - run_start));
      ++pos_;
      break;
    }
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    out.append(text_.substr(run_start, pos_ - run_start));
    ++pos_;
    if (at_end()) return std::unexpected(eof_error("a string"));
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp;
        if (!hex4(&cp)) return std::unexpected(error_here("invalid escape"));
        // A low surrogate is valid only as the second half of a pair, which the next branch reads
        // itself.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return std::unexpected(error_here("unexpected end of hex escape"));
          }
          pos_ += 2;
          std::uint32_t lo;
          if (!hex4(&lo)) return std::unexpected(error_here("invalid escape"));
          if (lo < 0xDC00 || lo > 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: return std::unexpected(error_here("invalid escape"));
    }
    // The next run starts after the escape, so its source characters never reach the output.
    run_start = pos_;
  }
  // The loop copies bytes from 0x80 up without looking at them, so the encoding is checked once on
  // the finished string. Such an error therefore points after the closing quote, not at the bad
  // byte.
  if (!is_valid_utf8(out)) return std::unexpected(error_here("invalid unicode code point"));
  return out;
}

// Expects the cursor on a minus sign or a digit, as peek_kind leaves it. It first walks the JSON
// number grammar to find the extent of the token, then converts that slice, so forms that strtod
// alone would take, such as hex, are never passed to it.
JsonResult<JsonReader::Number> JsonReader::parse_number() {
  Number n;
  std::size_t start = pos_;
  if (text_[pos_] == '-') {
    n.negative = true;
    ++pos_;
  }
  auto digit = [&] { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  if (!digit()) {
    ++pos_;
    return std::unexpected(error_here("invalid number"));
  }
  if (text_[pos_] == '0') {
    ++pos_;
    // A zero may not be followed by another digit: "01" is refused, "0" and "0.1" are not.
    if (digit()) {
      ++pos_;
      return std::unexpected(error_here("invalid number"));
    }
  } else {
    while (digit()) ++pos_;
  }
  bool integer = true;
  if (!at_end() && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (!digit()) {
      ++pos_;
      return std::unexpected(error_here("invalid number"));
    }
    while (digit()) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit()) {
      ++pos_;
      return std::unexpected(error_here("invalid number"));
    }
    while (digit()) ++pos_;
  }
  n.text = text_.substr(start, pos_ - start);
  n.is_integer = integer;
  if (integer) {
    // The sign is kept apart from the digits, so one unsigned magnitude serves the whole range of
    // both int64 and uint64.
    std::string_view digits = n.text.substr(n.negative ? 1 : 0);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n.magnitude);
    (void)p;
    if (ec != std::errc()) {
      // Larger than any 64-bit integer: it stands as a float, as it would be read.
      n.fits = false;
      n.is_integer = false;
    }
  }
  // strtod needs a terminated string and the view has no terminator, hence the copy.
  n.value = std::strtod(std::string(n.text).c_str(), nullptr);
  // Overflow yields infinity, so "1e400" is refused, whether or not the caller wants the value.
  if (!std::isfinite(n.value)) return std::unexpected(error_here("number out of range"));
  return n;
}

// Consuming the value puts the error position after it: in {"x":"1"} the message for the string
// points to column 8, just past its closing quote.
std::string JsonReader::describe_and_skip() {
  skip_ws();
  std::size_t save = pos_;
  auto kind = peek_kind();
  if (!kind) return "value";
  switch (*kind) {
    case Kind::Null: {
      (void)skip_value();
      return "null";
    }
    case Kind::Bool: {
      // Must be read before skip_value moves the cursor off the word.
      bool t = text_[pos_] == 't';
      (void)skip_value();
      return t ? "boolean `true`" : "boolean `false`";
    }
    case Kind::String: {
      auto s = parse_string_raw();
      if (!s) return "string";
      std::string q = "string \"";
      for (char c : *s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
      }
      return q + "\"";
    }
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return "number";
      // Integers are quoted with their original digits; one beyond 64 bits has is_integer cleared
      // and is described as a floating point number.
      if (n->is_integer) return "integer `" + std::string(n->text) + "`";
      return "floating point `" + float_text(n->value) + "`";
    }
    case Kind::Array: (void)skip_value(); return "sequence";
    case Kind::Object: (void)skip_value(); return "map";
  }
  pos_ = save;
  return "value";
}

// The order matters: describing the value moves the cursor, and error_here then reads it.
JsonError JsonReader::invalid_type_here(std::string_view expected) {
  std::string what = describe_and_skip();
  return error_here("invalid type: " + what + ", expected " + std::string(expected));
}

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::String) return std::unexpected(invalid_type_here(expected));
  return parse_string_raw();
}

JsonResult<bool> JsonReader::read_bool() {
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Bool) return std::unexpected(invalid_type_here("a boolean"));
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  ++pos_;
  return std::unexpected(error_here("expected ident"));
}

// False is not an error: it tells the caller that another value is waiting, which can then be read
// with the method for its type.
JsonResult<bool> JsonReader::take_null() {
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Null) return false;
  if (text_.substr(pos_, 4) != "null") {
    ++pos_;
    return std::unexpected(error_here("expected ident"));
  }
  pos_ += 4;
  return true;
}

// Joins the sign and magnitude from parse_number into an int64, then applies the narrower range of
// the requested type. tname appears only in error texts.
JsonResult<std::int64_t> JsonReader::read_signed(std::int64_t min, std::int64_t max, std::string_view tname) {
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Number) return std::unexpected(invalid_type_here(tname));
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  // The spelling decides, not the value: 2.0 and 1e3 are refused although they are whole, and so
  // are integers too large for 64 bits.
  if (!n->is_integer) {
    return std::unexpected(
        error_here("invalid type: floating point `" + float_text(n->value) + "`, expected " + std::string(tname)));
  }
  bool in_range;
  std::int64_t v = 0;
  if (n->negative) {
    // The negative side reaches one further: 9223372036854775808 is allowed here as the magnitude
    // of the smallest int64.
    in_range = n->magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    // Negating in unsigned arithmetic wraps instead of overflowing, so a magnitude of 2^63
    // converts to INT64_MIN.
    if (in_range) v = static_cast<std::int64_t>(0 - n->magnitude);
  } else {
    in_range = n->magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (in_range) v = static_cast<std::int64_t>(n->magnitude);
  }
  if (!in_range || v < min || v > max) {
    return std::unexpected(
        error_here("invalid value: integer `" + std::string(n->text) + "`, expected " + std::string(tname)));
  }
  return v;
}

JsonResult<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view tname) {
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Number) return std::unexpected(invalid_type_here(tname));
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  if (!n->is_integer) {
    return std::unexpected(
        error_here("invalid type: floating point `" + float_text(n->value) + "`, expected " + std::string(tname)));
  }
  // "-0" is accepted as 0; any other negative number is refused before its magnitude is compared
  // with max.
  if ((n->negative && n->magnitude != 0) || n->magnitude > max) {
    return std::unexpected(
        error_here("invalid value: integer `" + std::string(n->text) + "`, expected " + std::string(tname)));
  }
  return n->magnitude;
}

JsonResult<std::int64_t> JsonReader::read_i64() {
  return read_signed(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
}
// The range was checked by read_signed, so the cast cannot lose bits. The narrow unsigned readers
// below depend on read_unsigned in the same way.
JsonResult<std::int32_t> JsonReader::read_i32() {
  auto v = read_signed(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int32_t>(*v);
}
JsonResult<std::uint64_t> JsonReader::read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
JsonResult<std::uint32_t> JsonReader::read_u32() {
  auto v = read_unsigned(UINT32_MAX, "u32");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}
JsonResult<std::uint16_t> JsonReader::read_u16() {
  auto v = read_unsigned(UINT16_MAX, "u16");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint16_t>(*v);
}
JsonResult<std::uint8_t> JsonReader::read_u8() {
  auto v = read_unsigned(UINT8_MAX, "u8");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint8_t>(*v);
}

// Parses the value in full and drops the result, so malformed JSON under an ignored key still
// fails the document. Duplicate keys inside a skipped object are not noticed.
JsonResult<void> JsonReader::skip_value() {
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  switch (*k) {
    case Kind::Null: {
      auto r = take_null();
      if (!r) return std::unexpected(r.error());
      return {};
    }
    case Kind::Bool: {
      auto r = read_bool();
      if (!r) return std::unexpected(r.error());
      return {};
    }
    case Kind::Number: {
      auto r = parse_number();
      if (!r) return std::unexpected(r.error());
      return {};
    }
    case Kind::String: {
      auto r = parse_string_raw();
      if (!r) return std::unexpected(r.error());
      return {};
    }
    case Kind::Array:
    case Kind::Object: {
      bool obj = *k == Kind::Object;
      if (++depth_ > kMaxDepth) {
        ++pos_;
        return std::unexpected(error_here("recursion limit exceeded"));
      }
      ++pos_;
      auto r = for_each_member(obj, [&](const std::string*) { return skip_value(); });
      // Undone before the result is returned, so that sibling containers are counted from the same
      // depth and only nesting adds up.
      --depth_;
      return r;
    }
  }
  return {};
}

JsonResult<std::string> JsonReader::read_key() {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("an object"));
  if (text_[pos_] != '"') {
    ++pos_;
    return std::unexpected(error_here("key must be a string"));
  }
  auto key = parse_string_raw();
  if (!key) return key;
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("an object"));
  if (text_[pos_] != ':') {
    ++pos_;
    return std::unexpected(error_here("expected `:`"));
  }
  ++pos_;
  return key;
}

// The callback must consume exactly one value, because the loop next expects a comma or the
// closing bracket. The first error from the callback ends the walk and is passed on unchanged.
JsonResult<void> JsonReader::for_each_member(bool object,
                                             const std::function<JsonResult<void>(const std::string*)>& each) {
  // The cursor stands just after the opening bracket.
  const char close = object ? '}' : ']';
  const char* what = object ? "an object" : "a list";
  skip_ws();
  // The empty container is handled before the loop, since every pass through the loop requires a
  // member.
  if (!at_end() && text_[pos_] == close) {
    ++pos_;
    return {};
  }
  for (;;) {
    // The key lives for one pass, so the pointer given to the callback must not be kept after it
    // returns.
    std::optional<std::string> key;
    if (object) {
      auto k = read_key();
      if (!k) return std::unexpected(k.error());
      key = std::move(*k);
    }
    auto r = each(key ? &*key : nullptr);
    if (!r) return r;
    skip_ws();
    if (at_end()) return std::unexpected(eof_error(what));
    char c = text_[pos_++];
    if (c == close) return {};
    if (c != ',') return std::unexpected(error_here(object ? "expected `,` or `}`" : "expected `,` or `]`"));
    skip_ws();
    // Looking ahead after the comma gives "[1,]" its own message. If the text ends here instead,
    // the next pass reports the EOF.
    if (!at_end() && text_[pos_] == close) {
      ++pos_;
      return std::unexpected(error_here("trailing comma"));
    }
  }
}

// Each element must be a string, so a null or a number fails the whole list and no partial list is
// returned. Nothing can nest here, and depth_ is not touched.
JsonResult<std::vector<std::string>> JsonReader::read_string_list() {
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  if (*k != Kind::Array) return std::unexpected(invalid_type_here("a sequence"));
  ++pos_;
  std::vector<std::string> out;
  auto r = for_each_member(false, [&](const std::string*) -> JsonResult<void> {
    auto s = read_string();
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Both forms end in on_field with an index into fields: the object form finds it by key, the array
// form by position. on_field has to read exactly one value from this reader, or the walk loses its
// place.
JsonResult<void> JsonReader::read_record(std::string_view name, std::span<const std::string_view> fields,
                                         const std::function<JsonResult<void>(std::size_t)>& on_field,
                                         bool array_ok, std::size_t min_len) {
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  std::string expected(name);
  bool object = *k == Kind::Object;
  if (!object && !(*k == Kind::Array && array_ok)) return std::unexpected(invalid_type_here(expected));
  if (++depth_ > kMaxDepth) {
    ++pos_;
    return std::unexpected(error_here("recursion limit exceeded"));
  }
  ++pos_;
  std::vector<bool> seen(fields.size(), false);
  std::size_t count = 0;
  auto r = for_each_member(object, [&](const std::string* key) -> JsonResult<void> {
    if (!key) {
      // The array form: values in field order, no more than there are fields.
      if (count >= fields.size()) {
        ++pos_;
        return std::unexpected(error_here("trailing characters"));
      }
      return on_field(count++);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] != *key) continue;
      // Reported before the second value is read, so the position is just past the colon: column
      // 11 in {"x":1,"x":2}.
      if (seen[i]) return std::unexpected(error_here("duplicate field `" + *key + "`"));
      seen[i] = true;
      return on_field(i);
    }
    // The value must still be consumed, or for_each_member would meet it where it expects a comma.
    return skip_value();
  });
  --depth_;
  if (!r) return r;
  // The default asks for an element for each field.
  if (min_len == SIZE_MAX) min_len = fields.size();
  // With two fields, [7] gives "invalid length 1". In the object form count stays 0 and means
  // nothing, so it is not tested.
  if (!object && count < min_len) {
    return std::unexpected(error_here("invalid length " + std::to_string(count) + ", expected " + expected + " with " +
                                      std::to_string(fields.size()) + " elements"));
  }
  return {};
}

// Called after the top-level value; without it, text after a complete document would go unnoticed.
JsonResult<void> JsonReader::finish() {
  skip_ws();
  if (!at_end()) {
    ++pos_;
    return std::unexpected(error_here("trailing characters"));
  }
  return {};
}

}  // namespace zelmio::base
