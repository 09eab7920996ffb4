#pragma once
// A private temporary folder for one test, removed with everything in it
// when the test lets go of it. Made with mkdtemp (on Windows, created under
// a random name that must not exist yet), so two tests never share one; an
// empty path() means the system refused to make it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace zelmio::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zelmio") {
#ifdef _WIN32
    // No mkdtemp: a random name, taken only if this call created it.
    std::random_device random;
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      auto p = std::filesystem::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) path_ = p;
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  // path()/relative as text.
  std::string file(std::string_view relative) const { return (path_ / relative).string(); }

  // Writes content to path()/relative, creating folders on the way.
  std::filesystem::path write(std::string_view relative, std::string_view content) const {
    auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace zelmio::testing
