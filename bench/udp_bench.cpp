// Datagrams per second and MB/s of 1200-byte datagrams through the SOCKS5
// UDP relay and its associations, on one run: straight to a loopback UDP
// echo (the floor), through the relay DIRECT, and through the relay over an
// aes-128-gcm Shadowsocks line whose server (in this program) answers each
// packet itself. A client thread keeps a window of datagrams in flight and
// counts the round trips that come back; lost ones are sent again.
//
//   udp_bench [SECONDS per case, default 3]

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/runtime.h"
#include "core/context/context.h"
#include "core/context/state.h"
#include "core/common/socks/udp_header.h"
#include "core/inbound/socks/udp_relay.h"
#include "core/outbound/links.h"
#include "core/outbound/shadowsocks/udprelay.h"
#include "tests/support/engine_context.h"

namespace {

using namespace zelmio;
using namespace std::chrono_literals;
using core::common::SocketAddrV4;
namespace ss = core::outbound::shadowsocks;

// Payload size. In the relay cases the 10-byte SOCKS5 header for an IPv4 target comes on top, so
// the client sends 1210 bytes while the report still counts 1200.
constexpr std::size_t kDatagram = 1200;
constexpr int kWindow = 32;

// The port stays zero in the bind, so the kernel picks a free one; getsockname then reads it back
// for *port.
int udp_socket(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Asks for 4 MiB each way, far above one window of 32 * 1200 = 38400 bytes, so bursts have room
  // to queue. The kernel may grant less.
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A thread that answers every datagram on its socket with answer(bytes).
class Responder {
 public:
  // The thread starts in the constructor's body, when every member it reaches through `this` is
  // already initialised.
  template <class F>
  explicit Responder(F answer) {
    fd_ = udp_socket(&port_);
    thread_ = std::thread([this, answer = std::move(answer)]() mutable {
      std::vector<std::uint8_t> buf(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout bounds how long an idle thread takes to look at stop_ again, and so
        // how long the destructor waits in join.
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        // The view points into buf, which the next receive overwrites, so answer must return bytes
        // of its own.
        auto out = answer(base::ByteView(buf.data(), static_cast<std::size_t>(n)));
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~Responder() {
    stop_ = true;
    // Join comes before close: the thread may still be polling fd_ until it has ended.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// resent counts datagrams sent to refill a silent window; seconds is the measured time, which can
// run past the requested length by one poll wait.
struct Result {
  std::uint64_t round_trips = 0;
  std::uint64_t resent = 0;
  double seconds = 0;
};

// Sends `datagram` to `to` from a fresh socket, keeping kWindow in flight.
Result run_client(std::uint16_t to, const base::Bytes& datagram, std::chrono::seconds length) {
  std::uint16_t port;
  int fd = udp_socket(&port);
  auto dest = loopback(to);
  auto send = [&] {
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  };
  Result r;
  std::vector<std::uint8_t> buf(65536);
  auto start = std::chrono::steady_clock::now();
  auto until = start + length;
  // Fills the window once. After this each reply triggers one send, so the number in flight holds
  // steady while nothing is lost.
  for (int i = 0; i < kWindow; ++i) send();
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // A refill needs 200 ms of complete silence. With 5 of 32 lost, the other 27 go on circulating
    // and nothing is added; when all are gone, 32 new ones go out and resent grows by 32.
    if (::poll(&p, 1, 200) <= 0) {
      // Some were lost: refill the window.
      for (int i = 0; i < kWindow; ++i, ++r.resent) send();
      continue;
    }
    if (::recv(fd, buf.data(), buf.size(), 0) > 0) {
      ++r.round_trips;
      send();
    }
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return r;
}

void report(const char* name, const Result& r) {
  // Dividing by the measured time keeps the rate right when the last wait overran. 100000 round
  // trips in one second print as 100000 * 1200 / 1e6 = 120.0 MB/s, counted once per direction.
  double per_second = static_cast<double>(r.round_trips) / r.seconds;
  std::printf("%-34s %10.0f datagrams/s %8.1f MB/s each way   (%llu round trips, %llu resent)\n", name, per_second,
              per_second * kDatagram / 1e6, static_cast<unsigned long long>(r.round_trips),
              static_cast<unsigned long long>(r.resent));
}

struct Relay {
  std::uint16_t port = 0;
  base::JoinHandle<core::engine::InboundResult> task;
};

// Binds the relay to a free loopback port and spawns it on the runtime, so the caller can run its
// client on its own thread. The handle must be kept to abort the task.
Relay start_relay(base::Runtime& rt, std::shared_ptr<const core::engine::AppContext> ctx,
                  std::shared_ptr<core::engine::FocusOutboundSlot> focus) {
  auto socket = core::relay::udp_listener_bind(rt.executor(), SocketAddrV4{{127, 0, 0, 1}, 0});
  if (!socket) std::abort();
  Relay r;
  // Read the port before the next line moves the socket into the settings.
  r.port = socket->local_addr()->port();
  core::inbound::socks::UdpRelaySettings settings(std::move(*socket));
  r.task = base::spawn(rt.executor(), core::inbound::socks::socks5_udp_relay_run(std::move(settings), ctx, focus));
  return r;
}


}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 3);
  auto rt = std::move(*base::Runtime::create(base::RuntimeOptions{4, 4, 1000ms}));
  base::Bytes payload(kDatagram);
  // A repeating pattern modulo 256: byte 36 is 252 and byte 37 is 259 - 256 = 3.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);

  Responder echo([](base::ByteView d) { return base::Bytes(d.begin(), d.end()); });
  SocketAddrV4 echo_addr{{127, 0, 0, 1}, echo.port()};
  // Names the echo as the target. Both relay cases send this same datagram, though in the
  // Shadowsocks case the echo itself gets no traffic.
  auto datagram = core::common::socks::socks5_encode_udp_datagram(echo_addr, payload);
  if (!datagram) return 1;

  std::printf("1200-byte datagrams, %d in flight, %lld s per case\n", kWindow, static_cast<long long>(length.count()));
  // Sends the bare payload: the echo returns whatever it gets and knows nothing of SOCKS5 headers.
  report("straight to the echo", run_client(echo.port(), payload, length));

  // Nothing is stored in the slot yet, so the first relay runs without a focused line.
  auto focus = std::make_shared<core::engine::FocusOutboundSlot>();
  {
    auto relay = start_relay(*rt, testing::engine_context(2), focus);
    report("relay, DIRECT", run_client(relay.port, *datagram, length));
    relay.task.abort();
  }

  // An aes-128-gcm server that answers each packet in place of its target:
  // AEAD UDP packets have the same form both ways.
  auto config = ss::ss_server_config_new(SocketAddrV4{{127, 0, 0, 1}, 1}, "benchmark password",
                                         ss::ShadowsocksMethod::Aes128Gcm);
  if (!config) return 1;
  // The session comes from the same config the relay's line will use, so password and method agree
  // on both ends. Port 1 is a placeholder here: the real port exists once the responder below has
  // bound its socket.
  auto server_session = std::make_shared<ss::SsUdpSession>(ss::ss_udp_client_session_new(*config));
  Responder server([server_session](base::ByteView d) {
    // Decryption works in place and needs a writable copy. Afterwards the payload occupies the
    // first payload_len bytes of buf, and in->source holds the address the packet carried, which
    // goes back as the reply's source.
    base::Bytes buf(d.begin(), d.end());
    auto in = ss::ss_decrypt_udp_packet(*server_session, buf, buf.size());
    base::Bytes out;
    if (!in) return out;
    (void)ss::ss_encrypt_udp_packet(*server_session, in->source, 0, 0, {}, base::ByteView(buf).first(in->payload_len),
                                    out);
    return out;
  });
  // Now the line can point at the responder; this must come before the config is copied into the
  // slot.
  config->address = SocketAddrV4{{127, 0, 0, 1}, server.port()};
  focus->store(std::make_shared<const core::engine::FocusedLine>(core::engine::FocusedLine{"bench", *config}));
  {
    auto relay = start_relay(*rt, testing::engine_context(0), focus);
    report("relay, aes-128-gcm line", run_client(relay.port, *datagram, length));
    relay.task.abort();
  }
  // The runtime and both responders still exist during this pause, which gives the aborted relay
  // time to wind down before they are destroyed.
  std::this_thread::sleep_for(200ms);
  return 0;
}
