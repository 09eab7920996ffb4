#pragma once
// Helpers of the routing tests: temporary folders and GeoIP databases
// written by Debian's MaxMind DB writer, beside the resolver helpers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/dns/testing.h"

namespace zelmio::core::acl::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelmio-acl-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

  // Writes content to path()/relative, creating folders on the way.
  std::filesystem::path write(const std::string& relative, std::string_view content) const {
    auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// Writes a MaxMind DB from lines "NETWORK COUNTRY ASN" ("-" for none).
inline void write_geoip(const std::filesystem::path& out, std::string_view spec) {
  std::filesystem::create_directories(out.parent_path());
  auto spec_path = out.string() + ".spec";
  std::ofstream(spec_path) << spec;
  std::string cmd = std::string("perl '") + ZELMIO_FIXTURES_DIR + "/make_geoip.pl' '" + out.string() + "' '" +
                    spec_path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "the MaxMind DB writer (libmaxmind-db-writer-perl) failed: " << cmd;
  std::filesystem::remove(spec_path);
}

using dns::testing::block_on;
using dns::testing::CannedResolver;
using dns::testing::ip;

}  // namespace zelmio::core::acl::testing
