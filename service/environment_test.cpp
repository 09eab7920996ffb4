/*
 * Checks read_surface_env on plain JSON text, with no decryption or engine state involved.
 * Accepted input covers both record forms, and refusals are matched by the start of the error
 * text.
 */
#include <gtest/gtest.h>

#include "service/environment.h"

namespace zelmio::service {
namespace {

constexpr const char* kUser = R"("user":{"uid":9,"flow":100,"pflow":5})";
// app_sign is null here and has to read as absent.
constexpr const char* kDevice =
    R"("device":{"did":"d","host":"h","version":"1","app_version":"2","app_sign":null,"platform":"windows"})";

TEST(SurfaceEnvReader, AcceptsObjectArrayAndExtraKeys) {
  auto e = read_surface_env(std::string(R"({"host":"https://b.test/","rpath":"C:/docs","token":"t",)") + kUser +
                            "," + kDevice + R"(,"extra":true})");
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(e->host, "https://b.test/");
  EXPECT_EQ(e->user.uid, 9);
  EXPECT_FALSE(e->device.app_sign);
  // In the array form position decides the field, so "sig", fifth in the device, becomes app_sign.
  auto a = read_surface_env(R"(["h","r","t",[1,2,3],["d","h","v","av","sig","p"]])");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(*a->device.app_sign, "sig");
  EXPECT_EQ(a->device.platform, "p");
}

// The last case omits both app_sign and platform, yet only platform is reported, because app_sign
// is optional.
TEST(SurfaceEnvReader, Refusals) {
  const std::string base = std::string(R"({"host":"h","rpath":"r","token":"t",)");
  struct Case {
    std::string text;
    const char* prefix;
  } cases[] = {
      {base + kUser + "}", "missing field `device`"},
      {base + R"("user":{"uid":9,"flow":1.5,"pflow":5},)" + kDevice + "}", "invalid type: floating point `1.5`"},
      {base + kUser + "," + kDevice + "} []", "trailing characters"},
      {base + kUser + R"(,"device":{"did":"d","host":"h","version":"1","app_version":"2"}})",
       "missing field `platform`"},
  };
  for (const auto& c : cases) {
    auto r = read_surface_env(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().display().starts_with(c.prefix)) << r.error().display();
  }
}

}  // namespace
}  // namespace zelmio::service
