/*
 * Checks that moving from a secret empties the source while the target receives its bytes.
 */
#include <gtest/gtest.h>

#include "base/secret.h"

namespace zelmio::base {
namespace {

TEST(SecretStorage, MovedFromValuesAreWiped) {
  SecretBytes a(Bytes{1, 2, 3});
  SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.get(), (Bytes{1, 2, 3}));

  SecretString s(std::string("short"));
  SecretString t(std::string("replaced"));
  t = std::move(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.get(), "short");

  // The copy owns its own bytes, so wiping t leaves it intact.
  SecretString copy = t;
  EXPECT_EQ(copy, t);
  t.wipe();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(copy.get(), "short");
}

}  // namespace
}  // namespace zelmio::base
