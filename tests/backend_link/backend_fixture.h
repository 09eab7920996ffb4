#pragma once
// tests/fixtures/fake_backend.py as a child process for C++ tests: started
// with Debian's python3 and a payload key of the test's choosing, driven one
// JSON command per line, stopped (input closed, then killed if need be) when
// the object goes.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace zelmio::tests {

class BackendFixture {
 public:
  // Null with the reason in `error` when the fixture did not come up.
  static std::unique_ptr<BackendFixture> start(const std::vector<std::string>& args, const std::string& key_b64,
                                               const std::string& dir, std::string* error);
  ~BackendFixture();
  BackendFixture(const BackendFixture&) = delete;
  BackendFixture& operator=(const BackendFixture&) = delete;

  const boost::json::object& hello() const { return hello_; }
  std::string instance_url(const std::string& name) const;
  // One command and its answer (null when none came within 10 s).
  boost::json::value command(const boost::json::object& cmd);

 private:
  BackendFixture() = default;
  std::string read_line(int timeout_ms);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  boost::json::object hello_;
};

}  // namespace zelmio::tests
