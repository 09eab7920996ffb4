/*
 * Checks how the service's settings record is built from JSON text: defaults, the test keys for
 * timings, the pipe path and the refusal of a bad payload key. Most tests go through read(), which
 * supplies a valid key so that a case states only what it is about.
 */
#include "service/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zelmio::service {
namespace {

using std::chrono::milliseconds;

// Base64 of 32 bytes 0x00..0x1f.
constexpr const char* kKey = R"("payload_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")";

// Takes the further members without braces or a leading comma; an empty string leaves an object
// holding the key alone.
base::Result<ServiceSettings> read(const std::string& rest) {
  std::string json = std::string("{") + kKey + (rest.empty() ? "" : "," + rest) + "}";
  auto file = base::Settings::parse(json);
  EXPECT_TRUE(file) << json;
  return read_service_settings(*file);
}

TEST(ServiceSettings, DefaultsWhenOnlyTheKeyIsGiven) {
  auto s = read("");
  ASSERT_TRUE(s) << s.error().display();
  // The last of the 32 bytes, so the key was decoded to its full length.
  EXPECT_EQ(s->payload_key.bytes()[31], 0x1f);
  EXPECT_EQ(s->pipe_path, "/run/zelmio/zelmio_service_pipe");
  // Compared with a default-made EngineTimings, so changing a default does not break the test.
  core::engine::EngineTimings defaults;
  EXPECT_EQ(s->timings.outbound_connect, defaults.outbound_connect);
  EXPECT_EQ(s->timings.flow_tick, defaults.flow_tick);
}

TEST(ServiceSettings, TestKeysScaleAndOverrideTheTimings) {
  core::engine::EngineTimings defaults;
  struct Case {
    std::string rest;
    // flow_tick has no limit key of its own here, so it shows the scale alone, while the other
    // three can also be overridden.
    milliseconds flow_tick, connect, handshake, half_closed;
  } cases[] = {
      {R"("test_time_scale":0.5)", defaults.flow_tick / 2, defaults.outbound_connect / 2,
       defaults.inbound_handshake / 2, defaults.half_closed_idle / 2},
      // A single limit wins over the scaled one; the rest stay scaled.
      {R"("test_time_scale":0.5,"connect_limit_ms":300,"handshake_limit_ms":400,"half_closed_limit_ms":500)",
       defaults.flow_tick / 2, milliseconds(300), milliseconds(400), milliseconds(500)},
      // Out of range or of the wrong type: the defaults hold.
      {R"("test_time_scale":2,"connect_limit_ms":0,"handshake_limit_ms":-5)", defaults.flow_tick,
       defaults.outbound_connect, defaults.inbound_handshake, defaults.half_closed_idle},
      {R"("test_time_scale":0,"half_closed_limit_ms":"100")", defaults.flow_tick, defaults.outbound_connect,
       defaults.inbound_handshake, defaults.half_closed_idle},
      {R"("test_time_scale":"0.5")", defaults.flow_tick, defaults.outbound_connect, defaults.inbound_handshake,
       defaults.half_closed_idle},
  };
  // The text of the row is printed on failure, since the rows have no names.
  for (const auto& c : cases) {
    auto s = read(c.rest);
    ASSERT_TRUE(s) << c.rest;
    EXPECT_EQ(s->timings.flow_tick, c.flow_tick) << c.rest;
    EXPECT_EQ(s->timings.outbound_connect, c.connect) << c.rest;
    EXPECT_EQ(s->timings.inbound_handshake, c.handshake) << c.rest;
    EXPECT_EQ(s->timings.half_closed_idle, c.half_closed) << c.rest;
  }
}

TEST(ServiceSettings, PipePathFromTheFile) {
  auto s = read(R"("pipe_path":"/tmp/zelmio-test-pipe")");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pipe_path, "/tmp/zelmio-test-pipe");
}

// The rows are a missing key, two strings that are refused and a number in place of a string. They
// bypass read(), which would add a good key.
TEST(ServiceSettings, NoStartWithoutAGoodPayloadKey) {
  for (const char* json : {R"({})", R"({"payload_key":"c2hvcnQ="})", R"({"payload_key":7})",
                           R"({"payload_key":"not base64!"})"}) {
    auto file = base::Settings::parse(json);
    // Each text is valid JSON, so the refusal must come from read_service_settings and not from
    // the parser.
    ASSERT_TRUE(file) << json;
    auto s = read_service_settings(*file);
    ASSERT_FALSE(s) << json;
    // service_main logs this message, so it has to name the setting at fault.
    EXPECT_NE(s.error().display().find("payload_key"), std::string::npos) << s.error().display();
  }
}

}  // namespace
}  // namespace zelmio::service
