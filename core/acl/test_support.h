#pragma once
// Helpers of the routing tests: temporary folders and GeoIP databases
// written by Debian's MaxMind DB writer, beside the resolver helpers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/dns/testing.h"
#include "tests/support/temp_dir.h"

namespace zelmio::core::acl::testing {

using ::zelmio::testing::TempDir;

// The MaxMind DB writer is a Perl module the Windows build cannot start from
// under Wine; tests that need a database are Linux-only.
#ifdef _WIN32
#define ZELMIO_SKIP_WITHOUT_GEOIP_WRITER() \
  GTEST_SKIP() << "needs the MaxMind DB writer (Perl, libmaxmind-db-writer-perl), which a Windows build cannot run"
#else
#define ZELMIO_SKIP_WITHOUT_GEOIP_WRITER() static_cast<void>(0)
#endif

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
