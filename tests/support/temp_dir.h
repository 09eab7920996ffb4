#pragma once
// A private temporary folder for one test, removed with everything in it
// when the test lets go of it. Made with mkdtemp, so two tests never share
// one; an empty path() means the system refused to make it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace zelmio::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zelmio") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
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
