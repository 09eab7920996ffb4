/*
 * Runs the service's side of the start: it takes arguments from standard input and reports its
 * state to the socket named by NOTIFY_SOCKET. run_service_dispatcher starts one thread that turns
 * SIGTERM into a stop request and one that runs the service, then blocks. The service registers
 * its handler and reports states from there; reporting Stopped releases the dispatcher. The
 * threads share one HostState, guarded by its mutex.
 */
#include "platform/service_host.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zelmio::platform {

namespace {

struct HostState {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  ControlHandler handler;
  // Empty until the dispatcher has run; registering a handler fails while it is.
  std::string notify_path;
};

HostState& host() {
  static HostState* s = new HostState();  // lives until the process ends
  return *s;
}

bool notify(const std::string& path, const std::string& message) {
  if (path.empty()) return false;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A leading "@" names an abstract socket.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // The length counts just the path's bytes, because in an abstract name trailing zeros would
  // belong to the name: "@ab" is sent as three bytes, a zero and "ab".
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
  return n == static_cast<ssize_t>(message.size());
}

std::vector<std::string> read_start_arguments() {
  std::string all;
  char buf[4096];
  for (;;) {
    // Reads until the starter closes its end; an argument may be split between two reads, so
    // splitting waits for the whole text.
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<std::string> args;
  std::size_t start = 0;
  for (;;) {
    std::size_t nul = all.find('\0', start);
    if (nul == std::string::npos) break;  // an unterminated tail is no argument
    args.push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

}  // namespace

base::VoidResult run_service_dispatcher(const std::string& service_name, ServiceMain service_main) {
  const char* sock = std::getenv("NOTIFY_SOCKET");
  if (sock == nullptr || *sock == '\0') {
    return base::fail(base::IoErrorKind::NotConnected,
                      "the service process could not connect to the service manager (NOTIFY_SOCKET is not set)");
  }
  auto& h = host();
  h.notify_path = sock;

  // Every thread started from here on inherits the blocked set, so SIGTERM
  // reaches only the control thread below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The service name comes first: input holding "a" and a NUL gives the name, then "a".
  std::vector<std::string> args{service_name};
  for (auto& a : read_start_arguments()) args.push_back(std::move(a));

  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Copied under the lock and called outside it, since a handler that reports a status takes
      // the same mutex.
      ControlHandler handler;
      {
        std::lock_guard lock(host().mu);
        handler = host().handler;
      }
      if (handler) (void)handler(kControlStop);
    }
  }).detach();

  std::thread([main = std::move(service_main), args = std::move(args)]() mutable { main(std::move(args)); }).detach();

  std::unique_lock lock(h.mu);
  // The flag covers a service that stopped before this wait began.
  h.cv.wait(lock, [&] { return h.stopped; });
  return {};
}

base::Result<StatusHandle> register_control_handler(const std::string&, ControlHandler handler) {
  auto& h = host();
  std::lock_guard lock(h.mu);
  if (h.notify_path.empty()) return base::fail(base::IoErrorKind::NotConnected, "no service manager");
  h.handler = std::move(handler);
  return StatusHandle(1);
}

bool set_service_status(const StatusHandle& handle, ServiceState state) {
  if (!handle.valid()) return false;
  auto& h = host();
  std::string path;
  {
    std::lock_guard lock(h.mu);
    path = h.notify_path;
  }
  // Whatever is not Running goes out as STOPPING=1, which start_service takes as a failed start if
  // it comes before READY=1.
  bool ok = notify(path, state == ServiceState::Running ? "READY=1" : "STOPPING=1");
  // Releases the dispatcher even when the message could not be sent.
  if (state == ServiceState::Stopped) {
    std::lock_guard lock(h.mu);
    h.stopped = true;
    h.cv.notify_all();
  }
  return ok;
}

}  // namespace zelmio::platform
