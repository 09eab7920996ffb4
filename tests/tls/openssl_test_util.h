#pragma once
// What the tests against `openssl s_server` share: starting a server (a
// test failure when it does not come up), waiting for what it prints, and
// reading the files it writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/tls/openssl_server.h"

namespace zelmio::tests {

inline std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

inline std::unique_ptr<OpensslServer> start_server(const OpensslServer::Options& options) {
  std::string error;
  auto server = OpensslServer::start(options, &error);
  EXPECT_TRUE(server) << error;
  return server;
}

// Waits (bounded) until the server's console shows `text` `count` times.
inline bool server_printed(const OpensslServer& server, const std::string& text, std::size_t count = 1) {
  for (int i = 0; i < 200; ++i) {
    std::string log = server.log();
    std::size_t seen = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++seen;
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace zelmio::tests
