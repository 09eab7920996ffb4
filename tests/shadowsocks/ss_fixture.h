#pragma once
// The loopback Shadowsocks server of tests/fixtures/ss_server.py as a child
// process: started with Debian's python3, its ports read from its first
// line, its event lines read with bounded waits, and stopped (standard input
// closed, then killed if need be) when the object goes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmio::tests {

class SsFixture {
 public:
  // Null with a reason in `error` when the server did not come up.
  static std::unique_ptr<SsFixture> start(const std::vector<std::string>& args, std::string* error) {
    return start_script("ss_server.py", args, error);
  }
  // Another fixture of tests/fixtures whose first line is "PORT <port>",
  // optionally followed by its echo ports.
  static std::unique_ptr<SsFixture> start_script(const std::string& script, const std::vector<std::string>& args,
                                                 std::string* error);
  ~SsFixture();
  SsFixture(const SsFixture&) = delete;
  SsFixture& operator=(const SsFixture&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t echo_port() const { return echo_port_; }
  // Its UDP echo server, the target of Shadowsocks UDP tests (the server
  // serves UDP on port() too).
  std::uint16_t udp_echo_port() const { return udp_echo_port_; }

  // The next event line that starts with `prefix` (earlier lines of other
  // kinds are kept for later calls), or nothing when none came in time.
  std::optional<std::string> wait_line(std::string_view prefix,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Every line seen so far, after waiting briefly for more, for failure
  // messages.
  std::string transcript();

 private:
  SsFixture() = default;
  bool read_more(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;             // bytes after the last complete line
  std::vector<std::string> lines_;  // lines not yet taken
  std::vector<std::string> seen_;
  std::uint16_t port_ = 0;
  std::uint16_t echo_port_ = 0;
  std::uint16_t udp_echo_port_ = 0;
};

}  // namespace zelmio::tests
