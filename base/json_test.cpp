/*
 * Exercises the reader mostly through read_point, a small record reader that follows the full
 * sequence of calls: read_record, the check for required fields, then finish. Error cases compare
 * the whole displayed text, so any change to a message or to where the cursor stands when an error
 * is built shows up here. The writer is checked by one document that mixes its calls.
 */
#include <gtest/gtest.h>

#include <array>

#include "base/json.h"

namespace zelmio::base {
namespace {

// Optional members tell a field that never came up from one holding zero or an empty string.
struct Point {
  std::optional<std::int64_t> x;
  std::optional<std::string> name;
};

JsonResult<Point> read_point(std::string_view text) {
  JsonReader r(text);
  Point p;
  // The order fixes both the index passed to the callback and the order of values in the array
  // form.
  static constexpr std::array<std::string_view, 2> kFields{"x", "name"};
  auto st = r.read_record("struct Point", kFields, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) {
      auto v = r.read_i64();
      if (!v) return std::unexpected(v.error());
      p.x = *v;
    } else {
      auto v = r.read_string();
      if (!v) return std::unexpected(v.error());
      p.name = *v;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  // Must follow a successful read_record, whose cursor then stands past the closing brace: column
  // 12 for {"name":"a"}. A missing name is accepted in the object form.
  if (!p.x) return std::unexpected(r.missing_field("x"));
  auto end = r.finish();
  if (!end) return std::unexpected(end.error());
  return p;
}

TEST(JsonReader, ReadsRecordsInAnyOrderSkippingUnknownKeys) {
  auto p = read_point(R"({"name":"a","extra":{"deep":[1,2,{"k":null}]},"x":-5})");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(*p->x, -5);
  EXPECT_EQ(*p->name, "a");
  auto arr = read_point(R"([7,"b"])");
  ASSERT_TRUE(arr) << arr.error().display();
  EXPECT_EQ(*arr->x, 7);
}

TEST(JsonReader, ErrorsSayWhatAndWhere) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"({"name":"a"})", "missing field `x` at line 1 column 12"},
      {R"({"x":1,"x":2})", "duplicate field `x` at line 1 column 11"},
      {R"({"x":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 8"},
      {R"({"x":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {R"({"x":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 8"},
      {R"({"x":1} x)", "trailing characters at line 1 column 9"},
      {"{\n\"x\":1,", "EOF while parsing an object at line 2 column 6"},
      {R"("str")", "invalid type: string \"str\", expected struct Point at line 1 column 5"},
      {R"(null)", "invalid type: null, expected struct Point at line 1 column 4"},
      {R"({"x":1,})", "trailing comma at line 1 column 8"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":1e3})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 8"},
      {R"({"name":"\ud800"})", "unexpected end of hex escape at line 1 column 15"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto p = read_point(c.in);
    // Stops the test before error() is called on a result that holds a value.
    ASSERT_FALSE(p) << c.in;
    EXPECT_EQ(p.error().display(), c.err) << c.in;
  }
}

TEST(JsonReader, IntegerRangesPerType) {
  struct Case {
    const char* in;
    // For a u8, "-0" passes as zero, while "2.0" fails for its spelling.
    bool ok;
  } cases[] = {{"255", true}, {"256", false}, {"0", true}, {"-1", false}, {"-0", true}, {"2.0", false}};
  for (const auto& c : cases) {
    JsonReader r(c.in);
    EXPECT_EQ(r.read_u8().has_value(), c.ok) << c.in;
  }
  JsonReader neg("-9223372036854775808");
  EXPECT_EQ(*neg.read_i64(), INT64_MIN);
  JsonReader b("1");
  EXPECT_EQ(b.read_bool().error().display(), "invalid type: integer `1`, expected a boolean at line 1 column 1");
}

TEST(JsonReader, DeepNestingIsRefusedNotOverflowed) {
  // The brackets balance, so only their depth can fail. They sit under an unlisted key and so go
  // through skip_value; the record itself takes one level, leaving 127 for the arrays.
  std::string deep = R"({"name":"a","x":1,"z":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto p = read_point(deep);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message.find("recursion limit"), std::string::npos);
}

TEST(JsonReader, DecodesEscapesToUtf8) {
  JsonReader r(R"("a\"\\\/\n\u00e9\ud83d\ude00")");
  EXPECT_EQ(*r.read_string(), "a\"\\/\n\xc3\xa9\xf0\x9f\x98\x80");
  // The quotes are complete and 0xFF never occurs in UTF-8, so the refusal comes from the encoding
  // check.
  JsonReader bad("\"\xff\"");
  EXPECT_FALSE(bad.read_string());
}

TEST(JsonWriter, CompactInCallOrderWithEscapes) {
  JsonWriter w;
  // The text literal needs the const char* overload of value: without it, the pointer would
  // convert to bool in preference to string_view.
  w.begin_object().key("uid").value(std::int64_t{-3}).key("data").value("a\"b\n\x01/\xe4\xb8\xad");
  w.key("list").begin_array().value(1).null().value(true).end_array();
  w.key("o").begin_object().end_object().end_object();
  // The expected text is split because a raw literal would not turn the \x escapes into bytes. The
  // slash and the UTF-8 character stay as they are; only the quote, newline and control byte are
  // escaped.
  EXPECT_EQ(w.str(), R"({"uid":-3,"data":"a\"b\n\u0001/)" "\xe4\xb8\xad" R"(","list":[1,null,true],"o":{}})");
}

}  // namespace
}  // namespace zelmio::base
