/*
 * Pins the exact texts of OutboundError: the display prefix of each kind, its passage into the I/O
 * error, and both debug forms with their escapes.
 */
#include <gtest/gtest.h>

#include "core/context/outbound_error.h"

namespace zelmio::core::outbound {
namespace {

TEST(OutboundError, DisplayPrefixesAreExact) {
  struct Case {
    OutboundError err;
    const char* display;
  } cases[] = {
      {OutboundError::url_parse("todo"), "parse outbound setting err:todo"},
      {OutboundError::not_support_protocol("sni wrong!"), "not support protocal:sni wrong!"},
      {OutboundError::shadow_tls("hand shake failed"), "shadow tls  protocal innner err:hand shake failed"},
      {OutboundError::any_tls("send auth failed,err:"), "anytls  protocal innner err:send auth failed,err:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.display(), c.display);
    auto io = c.err.to_io_error();
    EXPECT_EQ(io.kind(), base::IoErrorKind::Other);
    EXPECT_EQ(io.text(), c.display);
  }
}

TEST(OutboundError, DebugFormsQuoteTheMessage) {
  // The message holds a quote pair, a newline and a backslash, so one comparison covers three
  // escapes; each comes out as two characters.
  auto e = OutboundError::shadow_tls("say \"hi\"\n\\");
  EXPECT_EQ(e.debug(), "ShadowTlsErr(\"say \\\"hi\\\"\\n\\\\\")");
  EXPECT_EQ(OutboundError::url_parse("x").debug(true), "UrlParseError(\n    \"x\",\n)");
  // A control byte without a short escape takes the braced hex form.
  EXPECT_EQ(OutboundError::any_tls("\x01").debug(), "AnyTlsErr(\"\\u{1}\")");
}

}  // namespace
}  // namespace zelmio::core::outbound
