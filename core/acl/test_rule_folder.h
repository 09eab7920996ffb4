#pragma once
// For tests of code above the routing: a rule folder whose acl sub-folder
// holds an empty main rule file under the default name, which an engine
// context cannot be built without. Made once per test program and removed
// when it exits.

#include <string>

#include "tests/support/temp_dir.h"

namespace zelmio::core::acl::testing {

inline std::string rule_folder_with_main_file() {
  static const ::zelmio::testing::TempDir folder("zelmio-rules");
  static const bool written = (folder.write("acl/default.conf", "[Rule]\n"), true);
  (void)written;
  return folder.path().string();
}

}  // namespace zelmio::core::acl::testing
