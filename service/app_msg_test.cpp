/*
 * Pins the message encoding to exact bytes, then feeds the decoder bodies the encoder does not
 * write: longer integer forms, trailing bytes and faulty input. Refusals are matched by a fragment
 * of the error text, so rewording an error in the decoder can break them.
 */
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "service/app_msg.h"

namespace zelmio::service {
namespace {

// Dereferences the result unchecked, so the literal has to decode.
base::Bytes hex(const char* h) { return *base::hex_decode(h); }

TEST(AppMsgCodec, FramesByteForByte) {
  struct Case {
    AppMsg msg;
    const char* frame;
  } cases[] = {
      {AppMsg::stop_engine(), "0000000104"},
      {AppMsg::stop_service(), "0000000105"},
      {AppMsg::set_proxy_mode(2), "000000020302"},
      {AppMsg::event("Started|"), "0000000a06085374617274656427c"},
  };
  // The last frame spelled out: 00 00 00 0A 06 08 "Started|".
  cases[3].frame = "0000000a0608537461727465647c";
  for (const auto& c : cases) {
    EXPECT_EQ(base::hex_encode(encode_frame(c.msg)), c.frame);
    auto body = hex(c.frame);
    auto back = decode_app_msg(base::ByteView(body).subspan(4));
    ASSERT_TRUE(back) << c.frame;
    EXPECT_EQ(*back, c.msg);
  }
  auto long_text = encode_app_msg(AppMsg::start_tun(std::string(300, 'x')));
  // 300 is 0x012C, too large for one byte, so after kind 00 the length is FB followed by 2C 01.
  EXPECT_EQ(base::hex_encode(base::ByteView(long_text).first(4)), "00fb2c01");
  EXPECT_EQ(*decode_app_msg(long_text), AppMsg::start_tun(std::string(300, 'x')));
}

TEST(AppMsgCodec, DecoderAcceptsLongFormsAndTrailingBytes) {
  EXPECT_EQ(*decode_app_msg(hex("040000")), AppMsg::stop_engine());
  EXPECT_EQ(*decode_app_msg(hex("fb0400")), AppMsg::stop_engine());
  EXPECT_EQ(*decode_app_msg(hex("fc04000000")), AppMsg::stop_engine());
  EXPECT_EQ(*decode_app_msg(hex("00fb0200" "6869")), AppMsg::start_tun("hi"));
  // A text length may use the 8-byte form; the kind may not, as the FD case among the refusals
  // shows.
  EXPECT_EQ(*decode_app_msg(hex("02fd0200000000000000" "6869")), AppMsg::ping_lines("hi"));
}

// C3 28 is broken UTF-8: C3 needs a continuation byte, and 28 is not one.
TEST(AppMsgCodec, DecoderRefusals) {
  struct Case {
    const char* body;
    const char* contains;
  } cases[] = {
      {"", "end of data"},
      {"07", "AppMsg"},
      {"fd0400000000000000", "form"},
      {"fe", "form"},
      {"ff", "form"},
      {"03", "end of data"},
      {"00c8" "00112233445566778899", "exceeds"},  // says 200, has 10
      {"00fe", "form"},
      {"0002c328", "UTF-8"},
      {"00fbffff", "exceeds"},
  };
  for (const auto& c : cases) {
    auto r = decode_app_msg(hex(c.body));
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << c.body << ": " << r.error();
  }
}

}  // namespace
}  // namespace zelmio::service
