/*
 * Runs a Python fixture script as a child process and turns its standard output into lines a test
 * can wait for. start_script keeps one pipe to the child's input and one from its output, then
 * waits for the port line before handing the object over. After that, wait_line and transcript
 * both pull output through read_more, which fills the shared line buffers. The destructor closes
 * the input pipe first, because that is the child's signal to stop.
 */
#include "tests/shadowsocks/ss_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace zelmio::tests {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::unique_ptr<SsFixture> SsFixture::start_script(const std::string& script, const std::vector<std::string>& args,
                                                   std::string* error) {
  std::unique_ptr<SsFixture> f(new SsFixture());
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    *error = "no pipe";
    return nullptr;
  }
  std::vector<std::string> argv{ZELMIO_FIXTURE_PYTHON, std::string(ZELMIO_SOURCE_DIR) + "/tests/fixtures/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies, so the script keeps only these two pipe ends; the
    // O_CLOEXEC originals vanish at execv.
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  // The parent must drop the child's ends: while it held out[1] itself, a dead child would never
  // show up as end of output.
  close(in[0]);
  close(out[1]);
  f->stdin_fd_ = in[1];
  f->stdout_fd_ = out[0];
  if (pid < 0) {
    *error = "fork failed";
    return nullptr;
  }
  f->pid_ = pid;

  auto first = f->wait_line("PORT ", std::chrono::seconds(20));
  unsigned port = 0, echo = 0, udp_echo = 0;
  // One match is enough, as the echo ports are optional: "PORT 4000" gives port 4000 and leaves
  // both echo ports 0.
  if (!first || std::sscanf(first->c_str(), "PORT %u ECHO %u UDPECHO %u", &port, &echo, &udp_echo) < 1) {
    *error = "the fixture did not start (needs python3-cryptography and b3sum): " + f->transcript();
    return nullptr;
  }
  f->port_ = static_cast<std::uint16_t>(port);
  f->echo_port_ = static_cast<std::uint16_t>(echo);
  f->udp_echo_port_ = static_cast<std::uint16_t>(udp_echo);
  return f;
}

SsFixture::~SsFixture() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the fixture stops when its input ends
  if (pid_ > 0) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

bool SsFixture::read_more(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{stdout_fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[4096];
  ssize_t n = read(stdout_fd_, buf, sizeof buf);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  std::size_t at;
  // One read may hold several lines or part of one: "A\nB" queues "A" and leaves "B" pending.
  while ((at = pending_.find('\n')) != std::string::npos) {
    lines_.push_back(pending_.substr(0, at));
    seen_.push_back(lines_.back());
    pending_.erase(0, at + 1);
  }
  return true;
}

std::optional<std::string> SsFixture::wait_line(std::string_view prefix, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (it->starts_with(prefix)) {
        std::string line = std::move(*it);
        lines_.erase(it);
        return line;
      }
    }
    if (!read_more(deadline)) return std::nullopt;
  }
}

std::string SsFixture::transcript() {
  auto deadline = Clock::now() + std::chrono::milliseconds(300);
  // The 300 ms cover the whole loop, not each read, so a chatty child cannot hold up a failure
  // message.
  while (read_more(deadline)) {
  }
  std::ostringstream s;
  for (const auto& l : seen_) s << l << "\n";
  return s.str();
}

}  // namespace zelmio::tests
