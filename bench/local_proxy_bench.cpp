// The local proxy end to end, in one run: throughput of a 1 GiB transfer
// through the SOCKS5 inbound on a DIRECT route beside the same transfer
// straight to the sink, the same through Shadowsocks lines and an AnyTLS
// line (1 and 4 streams), connections per second through the inbound, and the resident
// memory each idle relayed connection costs.
//
// The Shadowsocks server of the line measurement only drains what arrives
// and answers one plain byte at the end (which the line then fails to
// decrypt, closing the connection): the figures are the client side's cost,
// encryption and relay, not a server's.
//
//   local_proxy_bench [GiB to send, default 1] [idle connections, default 2000]

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "base/bytes.h"
#include "base/settings.h"
#include "bench/bench_engine.h"
#include "bench/tls_line_sink.h"
#include "bench/transfer.h"
#include "core/context/context.h"
#include "core/context/state.h"
#include "core/inbound/socks/server.h"
#include "core/outbound/links.h"
#include "tests/support/blocking_sockets.h"
#include "tests/support/engine_context.h"

namespace {

using namespace zelmio;
using namespace std::chrono_literals;
using testing::Sock;
using Clock = std::chrono::steady_clock;

using bench::send_gib;
using bench::sink;

void echo_one(Sock& s) {
  std::uint8_t b;
  if (::recv(s.get(), &b, 1, 0) == 1) ::send(s.get(), &b, 1, MSG_NOSIGNAL);
  s.recv_to_end();
}

std::string port_request(std::uint16_t port) {
  std::string r = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
  r.push_back(static_cast<char>(port >> 8));
  r.push_back(static_cast<char>(port & 0xff));
  return r;
}

// A connection through the inbound to 127.0.0.1:port, handshake done.
Sock via_socks(std::uint16_t socks, std::uint16_t port) {
  auto s = testing::connect_local(socks, 30s);
  if (!s || !s.send_text(port_request(port))) return Sock();
  auto reply = s.recv_exact(12);
  if (!reply || (*reply)[3] != 0) return Sock();
  return s;
}

// n connections made by connect, each sending gib / n at the same time.
template <class Connect>
double send_gib_streams(int n, double gib, Connect connect) {
  std::vector<Sock> socks;
  for (int i = 0; i < n; ++i) socks.push_back(connect());
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (auto& s : socks) {
    threads.emplace_back([&s, gib, n] { (void)send_gib(std::move(s), gib / n); });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return gib * 1024.0 / secs;
}

// A SOCKS5 inbound on a port of its own whose connections go through line.
struct Inbound {
  std::uint16_t port = 0;
  base::JoinHandle<std::expected<void, core::engine::InboundError>> task;
};

Inbound start_inbound(const base::Executor& ex, std::shared_ptr<const core::engine::AppContext> context,
                      std::string_view line) {
  auto focus = std::make_shared<core::engine::FocusOutboundSlot>();
  focus->store(std::make_shared<const core::engine::FocusedLine>(
      core::engine::FocusedLine{"bench", *core::outbound::outbound_from_link(line)}));
  auto listener = core::relay::tcp_listener_bind(ex, core::common::SocketAddrV4{{127, 0, 0, 1}, 0},
                                                 core::relay::ListenerOpts{});
  Inbound out;
  out.port = listener->local_addr()->port();
  core::inbound::socks::SocksInbound inbound;
  inbound.listener.emplace(std::move(*listener));
  inbound.context = std::move(context);
  inbound.focus = focus;
  inbound.users = std::make_shared<const core::inbound::socks::UserTable>();
  inbound.mode = core::inbound::NetworkMode::Tcp;
  out.task = base::spawn(ex, core::inbound::socks::socks_inbound_run(std::move(inbound)));
  return out;
}

// Copies until the reader ends, 8 KiB at a time, then passes the end on.
void copy_8k(Sock& from, Sock& to) {
  std::uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::recv(from.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(to.get(), buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return;
      off += w;
    }
  }
  ::shutdown(to.get(), SHUT_WR);
}

// The floor that the direct relay's 8192-byte buffers set on this machine:
// the plainest relay there is, one blocking thread per direction.
double blocking_relay_gib(std::uint16_t target, double gib) {
  testing::TcpServer relay([target](Sock& client) {
    Sock out = testing::connect_local(target, 30s);
    std::thread back([&] { copy_8k(out, client); });
    copy_8k(client, out);
    back.join();
  });
  return send_gib(testing::connect_local(relay.port(), 30s), gib);
}

long rss_kib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
  int idle = argc > 2 ? std::atoi(argv[2]) : 2000;
  auto engine = bench::bench_engine();
  auto& ex = engine.ex;
  auto& context = engine.context;
  auto& focus = engine.focus;

  auto listener = core::relay::tcp_listener_bind(ex, core::common::SocketAddrV4{{127, 0, 0, 1}, 0},
                                                 core::relay::ListenerOpts{});
  auto socks_port = listener->local_addr()->port();
  core::inbound::socks::SocksInbound inbound;
  inbound.listener.emplace(std::move(*listener));
  inbound.context = context;
  inbound.focus = focus;
  inbound.users = std::make_shared<const core::inbound::socks::UserTable>();
  inbound.mode = core::inbound::NetworkMode::Tcp;
  auto task = base::spawn(ex, core::inbound::socks::socks_inbound_run(std::move(inbound)));

  // Throughput.
  double direct = 0, relayed = 0, floor = 0;
  {
    testing::TcpServer server(sink);
    direct = send_gib(testing::connect_local(server.port(), 120s), gib);
    relayed = send_gib(via_socks(socks_port, server.port()), gib);
    floor = blocking_relay_gib(server.port(), gib);
  }
  std::printf("transfer of %.2f GiB: direct %.0f MB/s, through the SOCKS5 inbound %.0f MB/s (%.0f%%)\n", gib, direct,
              relayed, direct > 0 ? 100.0 * relayed / direct : 0.0);
  std::printf("  blocking two-thread relay with 8 KiB buffers: %.0f MB/s (the inbound reaches %.0f%% of it)\n", floor,
              floor > 0 ? 100.0 * relayed / floor : 0.0);

  // Shadowsocks lines beside the plain relay, 1 and 4 streams.
  {
    testing::TcpServer server(sink);
    auto plain4 = send_gib_streams(4, gib, [&] { return via_socks(socks_port, server.port()); });
    std::printf("%-28s 1 stream %6.0f MB/s   4 streams %6.0f MB/s\n", "plain relay (DIRECT)", relayed, plain4);
    const std::pair<const char*, const char*> lines[] = {
        {"aes-128-gcm", "bench"},
        {"chacha20-ietf-poly1305", "bench"},
        {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
    };
    auto proxied = testing::engine_context(1);
    bench::TlsLineSink tls_sink;
    std::vector<std::pair<std::string, std::string>> links;
    for (const auto& [name, password] : lines) {
      std::string user = std::string(name) + ":" + password;
      links.emplace_back(name, "ss://" +
                                   base::base64_encode_unpadded(base::as_bytes(user), base::Base64Alphabet::UrlSafe) +
                                   "@127.0.0.1:" + std::to_string(server.port()));
    }
    if (tls_sink.ok()) {
      // The line's TLS server drains and answers itself; the destination is unused.
      auto settings = base::Settings::parse(R"({"line_extra_roots_file": ")" + tls_sink.ca_file() + R"("})");
      base::install_settings(std::move(*settings));
      links.emplace_back("anytls", "atls://bench:pw@127.0.0.1:" + std::to_string(tls_sink.port()) + "?sni=127.0.0.1");
    } else {
      std::printf("anytls: no TLS line server (the openssl command failed)\n");
    }
    for (const auto& [name, link] : links) {
      auto in = start_inbound(ex, proxied, link);
      // The destination is the sink as well; the line's server never relays.
      double one = send_gib_streams(1, gib, [&] { return via_socks(in.port, server.port()); });
      double four = send_gib_streams(4, gib, [&] { return via_socks(in.port, server.port()); });
      std::printf("%-28s 1 stream %6.0f MB/s   4 streams %6.0f MB/s   (%.0f%% / %.0f%% of plain)\n", name.c_str(), one, four,
                  relayed > 0 ? 100.0 * one / relayed : 0.0, plain4 > 0 ? 100.0 * four / plain4 : 0.0);
      in.task.abort();
    }
  }

  // Connections per second: handshake, one byte there and back, close.
  {
    testing::TcpServer server(echo_one);
    constexpr int kThreads = 8, kPerThread = 250;
    std::atomic<int> ok{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          auto s = via_socks(socks_port, server.port());
          if (s && s.send_text("x") && s.recv_exact(1)) ++ok;
        }
      });
    }
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("connections: %d in %.2f s, %.0f per second\n", ok.load(), secs, ok.load() / secs);
  }

  // Resident memory per idle relayed connection.
  {
    // A server that only accepts and holds: no thread per connection, whose
    // stacks would be counted with the inbound's memory.
    Sock ls(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ls.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(ls.get(), 4096);
    std::vector<Sock> held;
    held.reserve(static_cast<std::size_t>(idle) + 1);
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
      while (!stop) {
        pollfd p{ls.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(ls.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) held.emplace_back(fd);
      }
    });
    auto sink_port = ls.local_port();
    // One connection first, so that one-time allocations are not counted.
    auto warm = via_socks(socks_port, sink_port);
    std::this_thread::sleep_for(200ms);
    long before = rss_kib();
    std::vector<Sock> clients;
    clients.reserve(static_cast<std::size_t>(idle));
    for (int i = 0; i < idle; ++i) {
      auto s = via_socks(socks_port, sink_port);
      if (!s) break;
      clients.push_back(std::move(s));
    }
    std::this_thread::sleep_for(500ms);
    long after = rss_kib();
    std::printf("idle relayed connections: %zu, resident memory %+ld KiB, %.1f KiB each\n", clients.size(),
                after - before, clients.empty() ? 0.0 : static_cast<double>(after - before) / clients.size());
    clients.clear();
    stop = true;
    acceptor.join();
  }
  task.abort();
  return 0;
}
