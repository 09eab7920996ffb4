#include <gtest/gtest.h>

#include <string>

#include "base/read_file.h"
#include "tests/support/temp_dir.h"

namespace zelmio::base {
namespace {

TEST(ReadFile, ReturnsTheBytesAsTheyAre) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Zero bytes, line ends of both kinds and a size that is not a multiple of
  // the read chunk: nothing is translated, cut at a NUL or lost at a seam.
  std::string big;
  for (int i = 0; i < 40000; ++i) big.push_back(static_cast<char>(i * 7 % 256));
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"text", "a\r\nb\nc"},
      {"binary", std::string("\0\x01\xff\0", 4)},
      {"exactly_one_chunk", std::string(16384, 'x')},
      {"several_chunks", big},
  };
  for (const auto& c : cases) {
    auto got = read_file(dir.write(c.name, c.content).string());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    EXPECT_EQ(*got, c.content) << c.name;
  }
}

TEST(ReadFile, FailsOnWhatIsNoReadableFile) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto missing = read_file(dir.file("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  // A folder opens on Linux but cannot be read: an error, not empty content.
  EXPECT_FALSE(read_file(dir.path().string()).has_value());
}

}  // namespace
}  // namespace zelmio::base
