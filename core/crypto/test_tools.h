#pragma once
// Test-only helpers for checking our primitives against outside programs
// (b3sum, openssl, Debian's python3 with its crypto modules): a scratch
// folder and a command runner that captures standard output.

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "tests/support/temp_dir.h"

namespace zelmio::core::crypto::testing {

// Debian's interpreter, which has python3-cryptography and python3-nacl; a
// python3 earlier on PATH may lack them.
inline constexpr const char* kPython = "/usr/bin/python3";

// A temporary folder whose writers answer with the written file's path.
class ScratchDir : public ::zelmio::testing::TempDir {
 public:
  ScratchDir() : TempDir("zelmio-crypto") {}

  std::string write(const std::string& name, base::ByteView data) const {
    return TempDir::write(name, base::as_text(data)).string();
  }
  std::string write(const std::string& name, std::string_view text) const { return TempDir::write(name, text).string(); }
};

// Runs a shell command (its arguments are built by the tests themselves) and
// returns its standard output, or nothing when it fails to start or exits
// non-zero. Every command used here ends by itself.
// The reference programs are Linux programs: a Windows build running under
// Wine cannot start them from a test, so the comparisons are skipped there
// (the Linux run covers them; our side of the comparison is the same code).
#ifdef _WIN32
#define ZELMIO_SKIP_WITHOUT_REFERENCE_PROGRAMS() \
  GTEST_SKIP() << "needs the Linux reference programs (b3sum, openssl, python3), which a Windows build cannot run"
#else
#define ZELMIO_SKIP_WITHOUT_REFERENCE_PROGRAMS() static_cast<void>(0)
#endif

inline std::optional<std::string> run_capture(const std::string& command) {
#ifdef _WIN32
  static_cast<void>(command);
  return std::nullopt;
#else
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
#endif
}

// Runs a python3 script over a file of input lines and returns its output
// lines.
inline std::optional<std::vector<std::string>> run_python_lines(const ScratchDir& dir, const std::string& script,
                                                                const std::string& input) {
  auto script_path = dir.write("oracle.py", script);
  auto input_path = dir.write("cases.txt", input);
  auto out = run_capture(std::string(kPython) + " " + script_path + " " + input_path);
  if (!out) return std::nullopt;
  std::vector<std::string> lines;
  std::istringstream in(*out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes i % 251, the input pattern of the published BLAKE3 test vectors
// and a handy non-repeating filler elsewhere.
inline base::Bytes pattern_bytes(std::size_t n, std::size_t offset = 0) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i + offset) % 251);
  return b;
}

inline base::Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != ':') compact += c;
  }
  return base::hex_decode(compact).value();
}

}  // namespace zelmio::core::crypto::testing
