/*
 * Starts a service program as a detached process and waits until it reports that it runs.
 * start_service prepares the notify socket, pipes, output file and environment, then forks twice;
 * one pipe brings back the new process's id, another the error of a failed execve. Arguments
 * travel over the service's standard input, whose end completes the list. READY=1 on the notify
 * socket before the deadline makes the start a success.
 */
#include "platform/service_control.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelmio::platform {
namespace {

// Owns one descriptor, -1 meaning none. Moving empties the source, so the same number is not
// closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The private folder of one start: only our user may send status to it.
class NotifySocket {
 public:
  static base::Result<NotifySocket> create() {
    std::string base = "/tmp";
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') base = t;
    std::string dir = base + "/zelmio-manager-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return std::unexpected(base::IoError::from_errno(errno));
    NotifySocket n;
    // Stored before the steps that can fail, so that on an early return the destructor removes
    // what was made.
    n.dir_ = dir;
    n.path_ = dir + "/notify";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (n.path_.size() >= sizeof addr.sun_path) return base::fail(base::IoErrorKind::InvalidInput, "temporary folder path too long");
    std::memcpy(addr.sun_path, n.path_.c_str(), n.path_.size() + 1);
    n.fd_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (n.fd_.get() < 0 || ::bind(n.fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return std::unexpected(base::IoError::from_errno(errno));
    }
    return n;
  }
  NotifySocket() = default;
  NotifySocket(NotifySocket&&) noexcept = default;
  NotifySocket& operator=(NotifySocket&&) noexcept = default;
  ~NotifySocket() {
    // rmdir removes only an empty folder, so the socket file goes first.
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  Fd fd_;
  std::string dir_;
  std::string path_;
};

// The child's environment, made before forking: nothing may allocate after.
std::vector<std::string> child_environment(const ServiceLaunch& launch, const std::string& notify_path) {
  // The launch's values win: an inherited PATH=/bin is dropped when set holds PATH, and so is a
  // NOTIFY_SOCKET the application itself was given.
  std::vector<std::pair<std::string, std::string>> set = launch.environment;
  set.emplace_back("NOTIFY_SOCKET", notify_path);
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

bool has_line(std::string_view message, std::string_view line) {
  while (!message.empty()) {
    auto nl = message.find('\n');
    if (message.substr(0, nl) == line) return true;
    if (nl == std::string_view::npos) break;
    message.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace

bool ServiceProcess::running() const {
  if (pid_ <= 0 || ::kill(pid_, 0) != 0) return false;
  // An ended process that nobody has reaped yet is no longer running.
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may contain one itself, so the last is sought: in
  // "12 (a) b) S 1" the state S follows two characters later.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

void ServiceProcess::kill() const {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

base::Result<ServiceProcess> start_service(const ServiceLaunch& launch) {
  if (::access(launch.program.c_str(), X_OK) != 0) {
    return base::fail(base::IoErrorKind::NotFound, "service program not found or not executable: " + launch.program);
  }
  auto notify = NotifySocket::create();
  if (!notify) return std::unexpected(notify.error());

  int pair[2];
  // MSG_NOSIGNAL, used below to avoid SIGPIPE if the service ends early, works on sockets but not
  // on pipes.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(base::IoError::from_errno(errno));
  }
  Fd stdin_parent(pair[0]), stdin_child(pair[1]);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::IoError::from_errno(errno));
  Fd pid_read(fds[0]), pid_write(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::IoError::from_errno(errno));
  Fd exec_read(fds[0]), exec_write(fds[1]);
  Fd output(::open(launch.output_file.empty() ? "/dev/null" : launch.output_file.c_str(),
                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (output.get() < 0) return std::unexpected(base::IoError::from_errno(errno));

  std::vector<std::string> env_text = child_environment(launch, notify->path());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = launch.program;
  char* argv[] = {program.data(), nullptr};

  // Two forks, as a service manager's child is nobody's: the service runs in
  // a session of its own and is not ended or reaped by the application.
  pid_t child = ::fork();
  if (child < 0) return std::unexpected(base::IoError::from_errno(errno));
  // Only the forking thread exists in the child, so a lock another thread held, such as the
  // allocator's, would never be released.
  if (child == 0) {
    ::setsid();
    // A failed fork sends -1 through the pipe, which the parent's check rejects.
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::dup2(stdin_child.get(), STDIN_FILENO);
      ::dup2(output.get(), STDOUT_FILENO);
      ::dup2(output.get(), STDERR_FILENO);
      // Nothing else of the application's may leak into the service.
      ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
      ::execve(argv[0], argv, envp.data());
      // Reached only when execve fails. close_range merely marked the descriptors for closing on
      // exec, so exec_write can still carry the error.
      int err = errno;
      (void)!::write(exec_write.get(), &err, sizeof err);
      ::_exit(127);
    }
    (void)!::write(pid_write.get(), &grandchild, sizeof grandchild);
    ::_exit(0);
  }
  stdin_child.reset();
  pid_write.reset();
  // While the parent kept this end open, the read of exec_read would not end after a successful
  // execve.
  exec_write.reset();
  output.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t pid = -1;
  if (::read(pid_read.get(), &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid) || pid <= 0) {
    return base::fail(base::IoErrorKind::Other, "the service process could not be created");
  }
  int exec_err = 0;
  ssize_t n;
  while ((n = ::read(exec_read.get(), &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  // A full int is the errno of a failed execve; after a successful one the read returns 0.
  if (n == static_cast<ssize_t>(sizeof exec_err)) {
    auto e = base::IoError::from_errno(exec_err);
    return base::fail(e.kind(), "service program could not be run: " + e.display());
  }
  ServiceProcess proc(pid);

  // Each argument ends with a NUL: "a" and "bc" become five bytes, and an empty argument is a lone
  // NUL.
  std::string args;
  for (const auto& a : launch.arguments) {
    args += a;
    args.push_back('\0');
  }
  std::size_t sent = 0;
  while (sent < args.size()) {
    ssize_t w = ::send(stdin_parent.get(), args.data() + sent, args.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // it ended; the wait below says so
    sent += static_cast<std::size_t>(w);
  }
  // run_service_dispatcher reads its input to the end before it starts the service's work, so this
  // must close before the wait.
  stdin_parent.reset();

  auto deadline = std::chrono::steady_clock::now() + launch.ready_limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      proc.kill();
      return base::fail(base::IoErrorKind::TimedOut, "the service did not report running in time");
    }
    pollfd p{notify->fd(), POLLIN, 0};
    // Slices of at most 100 ms let a silent death be noticed: 250 ms are waited as 100, 100 and
    // 50.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    if (r > 0) {
      char buf[4096];
      ssize_t got = ::recv(notify->fd(), buf, sizeof buf, 0);
      if (got > 0) {
        std::string_view msg(buf, static_cast<std::size_t>(got));
        // Looked for first, so a message holding both lines counts as a failed start.
        if (has_line(msg, "STOPPING=1")) return base::fail(base::IoErrorKind::Other, "the service stopped at start-up");
        if (has_line(msg, "READY=1")) return proc;
      }
      continue;
    }
    // Asked only when poll gave no message, so a status already queued is read before the end is
    // reported.
    if (!proc.running()) return base::fail(base::IoErrorKind::UnexpectedEof, "the service ended at start-up");
  }
}

std::string machine_id() {
  // The first file with a non-empty first line after trimming wins.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream f(path);
    std::string id;
    if (f && std::getline(f, id)) {
      while (!id.empty() && (id.back() == ' ' || id.back() == '\r')) id.pop_back();
      if (!id.empty()) return id;
    }
  }
  return {};
}

}  // namespace zelmio::platform
