#pragma once
// For tests of code above the routing: a rule folder whose acl sub-folder
// holds an empty main rule file under the default name, which an engine
// context cannot be built without. Made once per test program.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zelmio::core::acl::testing {

inline std::string rule_folder_with_main_file() {
  static const std::string folder = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelmio-rules-XXXXXX").string();
    std::string dir = mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir + "/acl");
    std::ofstream(dir + "/acl/default.conf") << "[Rule]\n";
    return dir;
  }();
  return folder;
}

}  // namespace zelmio::core::acl::testing
