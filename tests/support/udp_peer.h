#pragma once
// A UDP peer on 127.0.0.1 for tests, served by a thread until the object
// goes: it answers each datagram with what its reply function returns (an
// echo by default) and remembers who wrote last, so that a test can find
// the socket a relay sent from. Every wait is bounded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include "tests/support/blocking_sockets.h"

namespace zelmio::testing {

class UdpPeer {
 public:
  using Reply = std::function<std::vector<Bytes>(const Bytes&)>;

  // reply: what to send back for each datagram (nothing: stay silent);
  // port: 0 for one the system chooses.
  explicit UdpPeer(Reply reply = [](const Bytes& d) { return std::vector<Bytes>{d}; }, std::uint16_t port = 0)
      : reply_(std::move(reply)) {
    sock_ = Sock(open_socket(AF_INET, SOCK_DGRAM));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sock_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_ = std::thread([this] { loop(); });
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  ~UdpPeer() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return sock_.local_port(); }
  int received() const { return received_.load(); }
  // The source port of the last datagram (0 before the first).
  std::uint16_t last_from_port() const { return last_from_port_.load(); }

 private:
  void loop() {
    std::uint8_t buf[65536];
    while (!stop_) {
      pollfd p{sock_.get(), POLLIN, 0};
      if (poll_sockets(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(sock_.get(), reinterpret_cast<char*>(buf), sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                          &len);
      // (Winsock also reports here the refusal of an earlier reply.)
      if (n < 0) continue;
      last_from_port_ = ntohs(from.sin_port);
      ++received_;
      for (const auto& r : reply_(Bytes(buf, buf + n))) {
        ::sendto(sock_.get(), reinterpret_cast<const char*>(r.data()), io_len(r.size()), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Reply reply_;
  Sock sock_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::atomic<std::uint16_t> last_from_port_{0};
  std::thread thread_;
};

}  // namespace zelmio::testing
