/*
 * Checks the base64 and hex conversions, the constant-time comparison and the UTF-8 helpers
 * against fixed inputs and expected results. The decoding tables hold both accepted and refused
 * forms, so a change that makes a decoder too lax fails just as one that makes it too strict. The
 * tests share no data with each other.
 */
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/utf8.h"

namespace zelmio::base {
namespace {

TEST(Base64, EncodesWithPaddingInBothAlphabets) {
  struct Case {
    std::string in, std_out, url_out;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8="},
  };
  // The row fb ff is the one that tells the alphabets apart: its bits split into 62, 63 and 60,
  // and only 62 and 63 have different characters.
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.in)), c.std_out);
    EXPECT_EQ(base64_encode(as_bytes(c.in), Base64Alphabet::UrlSafe), c.url_out);
  }
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* in;
    bool ok;
    std::string out;
  } cases[] = {
      {"Zm8=", true, "fo"},
      {"Zm8", true, "fo"},        // padding absent
      {"Zg=", true, "f"},         // padding shortened
      {"Zg", true, "f"},
      {"Zm8==", false, ""},       // one "=" too many
      {"Zm9v=", false, ""},
      {"Zm 8=", false, ""},       // white space inside
      {"Zm8=\n", false, ""},      // line break
      {"Z", false, ""},           // a lone trailing character
      {"Zh==", false, ""},        // non-zero left-over bits
      {"Zm9=", false, ""},
      {"Zm=8", false, ""},        // "=" inside
      {"-_8=", false, ""},        // url alphabet in standard mode
      {"", true, ""},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    // A text accepted by mistake has already failed the check above, so its bytes are not compared
    // as well.
    if (r && c.ok) {
      EXPECT_EQ(std::string(as_text(*r)), c.out) << c.in;
    }
  }
  auto url = base64_decode("-_8=", Base64Alphabet::UrlSafe);
  // ASSERT leaves the test here on failure, before the empty optional would be dereferenced.
  ASSERT_TRUE(url);
  EXPECT_EQ(std::string(as_text(*url)), "\xfb\xff");
  EXPECT_FALSE(base64_decode("+/8=", Base64Alphabet::UrlSafe));
}

TEST(Base64, RoundTripsEveryLength) {
  Bytes data;
  // The buffer grows by one byte a turn, so lengths 0 to 69 go through each remainder modulo 3 and
  // hence each amount of padding.
  for (int n = 0; n < 70; ++n) {
    auto enc = base64_encode(data);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, data);
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Hex, EncodesAndDecodes) {
  Bytes b{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hex_encode(b), "00abff10");
  EXPECT_EQ(*hex_decode("00ABff10"), b);
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(ConstantTime, EqualOnlyForTheSameBytes) {
  const Bytes tag{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  auto changed = [&](std::size_t at) {
    Bytes b = tag;
    // Flips a single bit, the smallest possible difference: at index 0, 0x10 becomes 0x11.
    b[at] ^= 0x01;
    return b;
  };
  Bytes longer = tag;
  // The extra byte is zero so that a comparison treating missing bytes as zero would be caught.
  longer.push_back(0);
  struct Case {
    Bytes other;
    bool equal;
  };
  const Case cases[] = {
      {tag, true},
      {changed(0), false},                         // first byte
      {changed(tag.size() - 1), false},            // last byte
      {Bytes(tag.begin(), tag.end() - 1), false},  // a prefix
      {longer, false},
      {Bytes{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal_in_constant_time(tag, c.other), c.equal) << hex_encode(c.other);
    // Compared in both orders, because a check that ran only over the first argument's length
    // would accept a prefix from one side.
    EXPECT_EQ(equal_in_constant_time(c.other, tag), c.equal) << hex_encode(c.other);
  }
  EXPECT_TRUE(equal_in_constant_time(Bytes{}, Bytes{}));
}

TEST(Utf8, ValidatesPerRfc3629) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"plain", true},
      {"\xe4\xb8\xad\xe6\x96\x87", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe4\xb8", false},          // truncated
      {"\xff", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.in), c.ok) << hex_encode(as_bytes(c.in));
  // The cut-off pair e4 b8 yields one replacement character, not two. The literals are split
  // because b is a hex digit and would otherwise be read as part of the \x escape.
  EXPECT_EQ(utf8_lossy("a\xff" "b\xe4\xb8"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zelmio::base
