#include "tests/backend_link/backend_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace zelmio::tests {

std::unique_ptr<BackendFixture> BackendFixture::start(const std::vector<std::string>& args, const std::string& key_b64,
                                                      const std::string& dir, std::string* error) {
  std::unique_ptr<BackendFixture> f(new BackendFixture());
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    *error = "no pipe";
    return nullptr;
  }
  std::vector<std::string> argv{ZELMIO_FIXTURE_PYTHON,
                                std::string(ZELMIO_SOURCE_DIR) + "/tests/fixtures/fake_backend.py", "--dir", dir,
                                "--lifetime", "300"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    setenv("FAKE_BACKEND_KEY", key_b64.c_str(), 1);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  f->in_ = in[1];
  f->out_ = out[0];
  if (pid < 0) {
    *error = "fork failed";
    return nullptr;
  }
  f->pid_ = pid;
  std::string first = f->read_line(30000);
  boost::system::error_code ec;
  auto v = boost::json::parse(first, ec);
  if (ec || !v.is_object() || !v.as_object().contains("ready") || !v.as_object().at("ready").as_bool()) {
    *error = "the fake backend did not start (needs python3-cryptography): " + first;
    return nullptr;
  }
  f->hello_ = v.as_object();
  return f;
}

BackendFixture::~BackendFixture() {
  if (in_ >= 0) close(in_);
  if (pid_ > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (out_ >= 0) close(out_);
}

std::string BackendFixture::instance_url(const std::string& name) const {
  return std::string(hello_.at("instances").as_object().at(name).as_object().at("url").as_string());
}

std::string BackendFixture::read_line(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (auto at = pending_.find('\n'); at != std::string::npos) {
      std::string line = pending_.substr(0, at);
      pending_.erase(0, at + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[65536];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return {};
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

boost::json::value BackendFixture::command(const boost::json::object& cmd) {
  std::string line = boost::json::serialize(cmd) + "\n";
  if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
  boost::system::error_code ec;
  auto v = boost::json::parse(read_line(10000), ec);
  if (ec) return nullptr;
  return v;
}

}  // namespace zelmio::tests
