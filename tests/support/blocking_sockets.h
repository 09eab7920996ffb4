#pragma once
// Blocking loopback peers for tests: a client socket with time limits, a
// small threaded server with a behaviour per connection, and a count of the
// process's open descriptors. Every wait is bounded, so no test can hang.
// The same code serves Winsock in the Windows build: the few calls that
// differ go through the small layer below.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace zelmio::testing {

#ifdef _WIN32
using NativeSocket = SOCKET;
inline constexpr NativeSocket kNoSocket = INVALID_SOCKET;
inline constexpr int kNoSignal = 0;  // Winsock raises no SIGPIPE
inline constexpr int kShutWrite = SD_SEND;
inline constexpr int kShutBoth = SD_BOTH;
inline constexpr int kConnectionRefused = WSAECONNREFUSED;
inline void close_socket(NativeSocket s) { ::closesocket(s); }
inline int poll_sockets(pollfd* p, unsigned long n, int ms) { return ::WSAPoll(p, n, ms); }
// Winsock takes lengths as int.
inline int io_len(std::size_t n) { return static_cast<int>(n); }

// Winsock wants WSAStartup before its first call; every socket here is
// opened through open_socket, so that is where it happens, once.
inline NativeSocket open_socket(int family, int type) {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return kNoSocket;
  // Overlapped, as socket() would make it: without that the time limits of
  // set_timeouts never take effect.
  return ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline constexpr int kShutWrite = SHUT_WR;
inline constexpr int kShutBoth = SHUT_RDWR;
inline constexpr int kConnectionRefused = ECONNREFUSED;
inline void close_socket(NativeSocket s) { ::close(s); }
inline int poll_sockets(pollfd* p, nfds_t n, int ms) { return ::poll(p, n, ms); }
inline std::size_t io_len(std::size_t n) { return n; }
inline NativeSocket open_socket(int family, int type) { return ::socket(family, type | SOCK_CLOEXEC, 0); }
#endif

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A socket that closes itself.
class Sock {
 public:
  Sock() = default;
  explicit Sock(NativeSocket fd) : fd_(fd) {}
  Sock(Sock&& o) noexcept : fd_(std::exchange(o.fd_, kNoSocket)) {}
  Sock& operator=(Sock&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, kNoSocket);
    return *this;
  }
  ~Sock() { reset(); }
  void reset() {
    if (fd_ != kNoSocket) close_socket(fd_);
    fd_ = kNoSocket;
  }
  NativeSocket get() const { return fd_; }
  explicit operator bool() const { return fd_ != kNoSocket; }

  bool send_all(const Bytes& data) const {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, reinterpret_cast<const char*>(data.data()) + off, io_len(data.size() - off), kNoSignal);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send_text(std::string_view s) const { return send_all(bytes_of(s)); }
  // Exactly n bytes, or nothing when the stream ends or the time runs out.
  std::optional<Bytes> recv_exact(std::size_t n) const {
    Bytes out(n);
    std::size_t off = 0;
    while (off < n) {
      ssize_t r = ::recv(fd_, reinterpret_cast<char*>(out.data()) + off, io_len(n - off), 0);
      if (r <= 0) return std::nullopt;
      off += static_cast<std::size_t>(r);
    }
    return out;
  }
  // Everything until the peer closes (or the time limit passes).
  Bytes recv_to_end() const {
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
      ssize_t r = ::recv(fd_, reinterpret_cast<char*>(buf), sizeof buf, 0);
      if (r <= 0) return out;
      out.insert(out.end(), buf, buf + r);
    }
  }
  // True when the peer closed (end of stream or reset) without sending more.
  bool closed_without_data(std::chrono::milliseconds within = std::chrono::milliseconds(3000)) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll_sockets(&p, 1, static_cast<int>(within.count())) <= 0) return false;
    std::uint8_t b;
#ifdef _WIN32
    // Readable, so the receive returns at once even on a blocking socket.
    int r = ::recv(fd_, reinterpret_cast<char*>(&b), 1, 0);
    return r == 0 || (r < 0 && ::WSAGetLastError() == WSAECONNRESET);
#else
    ssize_t r = ::recv(fd_, &b, 1, MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno == ECONNRESET);
#endif
  }
  void shutdown_write() const { ::shutdown(fd_, kShutWrite); }
  std::uint16_t local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  NativeSocket fd_ = kNoSocket;
};

inline void set_timeouts(NativeSocket fd, std::chrono::milliseconds t) {
#ifdef _WIN32
  // Winsock takes the time limit in milliseconds.
  DWORD ms = static_cast<DWORD>(t.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
}

inline Sock connect_local(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  Sock s(open_socket(AF_INET, SOCK_STREAM));
  set_timeouts(s.get(), timeout);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Sock();
  return s;
}

// A port on which nothing listens (bound, then released).
inline std::uint16_t closed_port() {
  Sock s(open_socket(AF_INET, SOCK_STREAM));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s.local_port();
}

// Serves each accepted connection with the behaviour on a thread of its own.
class TcpServer {
 public:
  using Behaviour = std::function<void(Sock&)>;

  explicit TcpServer(Behaviour b) : behaviour_(std::move(b)) {
    listener_ = Sock(open_socket(AF_INET, SOCK_STREAM));
#ifndef _WIN32
    // (On Windows the option would let another socket share the port.)
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 64);
    port_ = listener_.local_port();
    thread_ = std::thread([this] { loop(); });
  }
  ~TcpServer() {
    stop_ = true;
    ::shutdown(listener_.get(), kShutBoth);
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (poll_sockets(&p, 1, 100) <= 0) continue;
#ifdef _WIN32
      NativeSocket fd = ::accept(listener_.get(), nullptr, nullptr);
#else
      NativeSocket fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
#endif
      if (fd == kNoSocket) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] {
        Sock s(fd);
        set_timeouts(fd, std::chrono::milliseconds(5000));
        behaviour_(s);
      });
    }
  }

  Behaviour behaviour_;
  Sock listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Echoes everything until the client ends its stream, then closes.
inline void echo(Sock& s) {
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::recv(s.get(), reinterpret_cast<char*>(buf), sizeof buf, 0);
    if (r <= 0) return;
    if (!s.send_all(Bytes(buf, buf + r))) return;
  }
}

// On Windows the process's handles, of which sockets are some.
inline std::size_t open_fd_count() {
#ifdef _WIN32
  DWORD n = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &n);
  return n;
#else
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
#endif
}

// Waits (bounded) until the descriptor count is back at want.
inline std::size_t fd_count_settles_at(std::size_t want, std::chrono::milliseconds within = std::chrono::milliseconds(3000)) {
  auto until = std::chrono::steady_clock::now() + within;
  std::size_t n = open_fd_count();
  while (n != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = open_fd_count();
  }
  return n;
}

}  // namespace zelmio::testing
