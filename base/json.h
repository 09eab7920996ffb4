#pragma once
// Strict JSON for records whose readers fix error texts and duplicate-key
// behaviour: a pull reader with line and column in every error, and a compact
// writer that keeps members in the order they are written.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelmio::base {

struct JsonError {
  std::string message;
  std::size_t line = 0;  // 1-based; 0 when the position is unknown
  std::size_t column = 0;
  // The message followed by " at line L column C" when the position is known.
  std::string display() const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The kind of the next value, after white space; error at the end of input.
  enum class Kind { Null, Bool, Number, String, Array, Object };
  [[nodiscard]] JsonResult<Kind> peek_kind();

  [[nodiscard]] JsonResult<std::string> read_string(std::string_view expected = "a string");
  [[nodiscard]] JsonResult<bool> read_bool();
  [[nodiscard]] JsonResult<std::int64_t> read_i64();
  [[nodiscard]] JsonResult<std::uint64_t> read_u64();
  [[nodiscard]] JsonResult<std::int32_t> read_i32();
  [[nodiscard]] JsonResult<std::uint32_t> read_u32();
  [[nodiscard]] JsonResult<std::uint16_t> read_u16();
  [[nodiscard]] JsonResult<std::uint8_t> read_u8();
  // Consumes a null and answers true; answers false and consumes nothing otherwise.
  [[nodiscard]] JsonResult<bool> take_null();
  [[nodiscard]] JsonResult<void> skip_value();
  [[nodiscard]] JsonResult<std::vector<std::string>> read_string_list();

  // Reads a record written as an object (or, when array_ok, as an array of its
  // values in field order). on_field is called with the index of each listed
  // key as its value comes up; unlisted keys are skipped; a listed key seen
  // twice is an error. For the array form the first min_len elements are
  // required. The caller checks required fields with missing_field().
  [[nodiscard]] JsonResult<void> read_record(std::string_view name, std::span<const std::string_view> fields,
                               const std::function<JsonResult<void>(std::size_t)>& on_field, bool array_ok = true,
                               std::size_t min_len = SIZE_MAX);

  // Only white space may follow the document.
  [[nodiscard]] JsonResult<void> finish();

  JsonError error_here(std::string message) const;
  JsonError missing_field(std::string_view name) const;
  JsonError invalid_type_here(std::string_view expected);

  std::size_t position() const { return pos_; }

 private:
  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  JsonError eof_error(std::string_view what) const;
  [[nodiscard]] JsonResult<std::string> parse_string_raw();
  // Reads a key and its colon.
  [[nodiscard]] JsonResult<std::string> read_key();
  // Walks the members of an array or object whose opening bracket was just
  // read, calling each with the member's key (null for array elements).
  [[nodiscard]] JsonResult<void> for_each_member(bool object, const std::function<JsonResult<void>(const std::string*)>& each);
  struct Number {
    bool is_integer = false;
    bool negative = false;
    std::uint64_t magnitude = 0;  // valid when is_integer and it fits
    bool fits = true;
    double value = 0;
    std::string_view text;
  };
  [[nodiscard]] JsonResult<Number> parse_number();
  [[nodiscard]] JsonResult<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view tname);
  [[nodiscard]] JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view tname);
  // Describes the value at the cursor for "invalid type" errors, consuming it.
  std::string describe_and_skip();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Writes compact JSON: no white space between tokens, members in call order,
// standard escapes, other characters as UTF-8.
class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(std::int64_t v);
  JsonWriter& value(std::uint64_t v);
  JsonWriter& value(int v) { return value(static_cast<std::int64_t>(v)); }
  JsonWriter& value(bool v);
  JsonWriter& null();
  JsonWriter& raw(std::string_view json);
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void comma();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

void json_escape_into(std::string& out, std::string_view s);

}  // namespace zelmio::base
