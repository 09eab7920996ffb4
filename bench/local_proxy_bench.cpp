// The local proxy end to end, in one run: throughput of a 1 GiB transfer
// through the SOCKS5 inbound on a DIRECT route beside the same transfer
// straight to the sink, the same through Shadowsocks lines and an AnyTLS
// line (1 and 4 streams) with the engine's CPU seconds per GiB, the
// engine's system calls per MiB, the engine's CPU per short connection
// (SOCKS5 CONNECT, a 1 KiB GET, close) with 1, 8 and 32 concurrent clients,
// DIRECT and through an aes-128-gcm line, with the engine's system calls per
// such connection, and the resident memory each idle relayed connection
// costs (with nothing carried yet, and after a request and its answer) and
// what stays after they close.
//
// The Shadowsocks server of the bulk measurement only drains what arrives
// and answers one plain byte at the end (which the line then fails to
// decrypt, closing the connection): the figures are the client side's cost,
// encryption and relay, not a server's. The short connections go through a
// Shadowsocks server of the benchmark's own (ss_aead_server.h), which relays
// for real. CPU figures count only the engine's threads.
//
//   local_proxy_bench [GiB to send, default 1] [idle connections, default 2000]
//                     [sections, default all: bulk,lines,download,syscalls,conn,idle]

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/settings.h"
#include "bench/bench_engine.h"
#include "bench/engine_meter.h"
#include "bench/ss_aead_server.h"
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


using bench::engine_cpu_seconds;
using bench::rss_kib;

std::string ss_link(const std::string& method, const std::string& password, std::uint16_t port) {
  std::string user = method + ":" + password;
  return "ss://" + base::base64_encode_unpadded(base::as_bytes(user), base::Base64Alphabet::UrlSafe) +
         "@127.0.0.1:" + std::to_string(port);
}

// An origin that answers every request with 1 KiB and closes: enough
// threads that each concurrent client finds one waiting in accept.
class Origin {
 public:
  explicit Origin(int threads) : listener_(bench::listen_local(1024)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~Origin() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return listener_.local_port(); }

 private:
  void serve() {
    std::string body(1024, 'z');
    std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 1024\r\n\r\n" + body;
    while (!stop_) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Sock s(fd);
      testing::set_timeouts(fd, 10s);
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      (void)s.send_text(answer);
    }
  }

  Sock listener_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct ConnFigures {
  int ok = 0;
  double secs = 0;
  double cpu = 0;
};

// `clients` threads, `total` connections in all: SOCKS5 CONNECT, a GET,
// the 1 KiB answer read to its end, close.
ConnFigures short_connections(std::uint16_t socks, std::uint16_t origin, int clients, int total) {
  static const std::string request = "GET / HTTP/1.0\r\nHost: origin\r\n\r\n";
  std::atomic<int> ok{0};
  double cpu0 = engine_cpu_seconds();
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, n = total / clients] {
      for (int i = 0; i < n; ++i) {
        auto s = via_socks(socks, origin);
        if (!s || !s.send_text(request)) continue;
        if (s.recv_to_end().size() >= 1024) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  ConnFigures f;
  f.secs = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpu = engine_cpu_seconds() - cpu0;
  f.ok = ok.load();
  return f;
}

// A server that only accepts and holds: no thread per connection, whose
// stacks would be counted with the inbound's memory. An answering holder
// first reads the client's request and sends 1 KiB, so that the relay has
// carried a response before it falls idle.
class Holder {
 public:
  explicit Holder(bool answer = false) : ls_(bench::listen_local(4096)) {
    held_.reserve(1 << 16);
    acceptor_ = std::thread([this, answer] {
      while (!stop_) {
        pollfd p{ls_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(ls_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Sock s(fd);
        if (answer) {
          testing::set_timeouts(fd, 10s);
          char buf[1024];
          if (::recv(fd, buf, sizeof buf, 0) <= 0 || !s.send_text(std::string(1024, 'z'))) continue;
        }
        std::lock_guard lock(mu_);
        held_.push_back(std::move(s));
      }
    });
  }
  ~Holder() {
    stop_ = true;
    acceptor_.join();
  }
  std::uint16_t port() const { return ls_.local_port(); }
  // Closes every connection held so far, so that relays left half-closed by
  // their clients end as well.
  void close_held() {
    std::lock_guard lock(mu_);
    held_.clear();
  }

 private:
  Sock ls_;
  std::mutex mu_;
  std::vector<Sock> held_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

bool wants(const std::string& sections, const char* name) {
  return sections == "all" || ("," + sections + ",").find(std::string(",") + name + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
  int idle = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::string sections = argc > 3 ? argv[3] : "all";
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
  if (wants(sections, "bulk") || wants(sections, "lines")) {
    testing::TcpServer server(sink);
    direct = send_gib(testing::connect_local(server.port(), 120s), gib);
    double cpu0 = engine_cpu_seconds();
    relayed = send_gib(via_socks(socks_port, server.port()), gib);
    double cpu = engine_cpu_seconds() - cpu0;
    if (wants(sections, "bulk")) floor = blocking_relay_gib(server.port(), gib);
    std::printf("transfer of %.2f GiB: direct %.0f MB/s, through the SOCKS5 inbound %.0f MB/s (%.0f%%), engine CPU %.2f s/GiB\n",
                gib, direct, relayed, direct > 0 ? 100.0 * relayed / direct : 0.0, cpu / gib);
    if (floor > 0) {
      std::printf("  blocking two-thread relay with 8 KiB buffers: %.0f MB/s (the inbound reaches %.0f%% of it)\n", floor,
                  100.0 * relayed / floor);
    }
  }

  // Shadowsocks lines beside the plain relay, 1 and 4 streams, with the
  // engine's CPU per GiB on one stream.
  if (wants(sections, "lines")) {
    testing::TcpServer server(sink);
    auto plain4 = send_gib_streams(4, gib, [&] { return via_socks(socks_port, server.port()); });
    std::printf("%-28s 1 stream %6.0f MB/s   4 streams %6.0f MB/s (%.1fx)\n", "plain relay (DIRECT)", relayed, plain4,
                relayed > 0 ? plain4 / relayed : 0.0);
    const std::pair<const char*, const char*> lines[] = {
        {"aes-128-ctr", "bench"},
        {"aes-128-gcm", "bench"},
        {"chacha20-ietf-poly1305", "bench"},
        {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
    };
    auto proxied = testing::engine_context(1);
    bench::TlsLineSink tls_sink;
    std::vector<std::pair<std::string, std::string>> links;
    for (const auto& [name, password] : lines) links.emplace_back(name, ss_link(name, password, server.port()));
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
      double cpu0 = engine_cpu_seconds();
      double one = send_gib_streams(1, gib, [&] { return via_socks(in.port, server.port()); });
      double cpu = engine_cpu_seconds() - cpu0;
      double four = send_gib_streams(4, gib, [&] { return via_socks(in.port, server.port()); });
      std::printf("%-28s 1 stream %6.0f MB/s   4 streams %6.0f MB/s (%.1fx)  (%.0f%% / %.0f%% of plain)  CPU %.2f s/GiB\n",
                  name.c_str(), one, four, one > 0 ? four / one : 0.0, relayed > 0 ? 100.0 * one / relayed : 0.0,
                  plain4 > 0 ? 100.0 * four / plain4 : 0.0, cpu / gib);
      in.task.abort();
    }
  }

  // Downloads, one stream: the line's decoder rather than its encoder. The
  // benchmark's own server encrypts, on threads the CPU figure leaves out.
  if (wants(sections, "download")) {
    auto bytes = static_cast<std::size_t>(gib * 1024 * 1024 * 1024);
    testing::TcpServer origin(bench::source(bytes));
    bench::SsAeadServer ss("bench", 2);
    auto proxied = testing::engine_context(1);
    Inbound line = start_inbound(ex, proxied, ss_link("aes-128-gcm", "bench", ss.port()));
    for (const auto& [name, port] : {std::pair<const char*, std::uint16_t>{"plain relay (DIRECT)", socks_port},
                                     std::pair<const char*, std::uint16_t>{"aes-128-gcm", line.port}}) {
      double cpu0 = engine_cpu_seconds();
      double rate = bench::receive_all(via_socks(port, origin.port()), bytes);
      double cpu = engine_cpu_seconds() - cpu0;
      std::printf("%-28s download, 1 stream %6.0f MB/s  CPU %.2f s/GiB\n", name, rate, cpu / gib);
    }
    line.task.abort();
  }

  // System calls of the engine's threads per MiB relayed, one stream.
  if (wants(sections, "syscalls")) {
    testing::TcpServer server(sink);
    auto proxied = testing::engine_context(1);
    double mib = 256;
    auto count = [&](const char* name, std::uint16_t port) {
      bench::SyscallCounter counter;
      double rate = send_gib(via_socks(port, server.port()), mib / 1024);
      long calls = counter.calls();
      if (calls < 0 || rate <= 0) {
        std::printf("%-28s system calls: not counted (strace failed or the transfer broke)\n", name);
        return;
      }
      std::printf("%-28s system calls %.0f per MiB (%ld for %.0f MiB)\n", name, calls / mib, calls, mib);
    };
    count("plain relay (DIRECT)", socks_port);
    auto in = start_inbound(ex, proxied, ss_link("aes-128-gcm", "bench", server.port()));
    count("aes-128-gcm", in.port);
    in.task.abort();
  }

  // Engine CPU per short connection: SOCKS5 CONNECT, a 1 KiB GET, close;
  // 1, 8 and 32 clients at once, DIRECT and through an aes-128-gcm line.
  if (wants(sections, "conn")) {
    Origin origin(40);
    bench::SsAeadServer ss("bench", 40);
    auto proxied = testing::engine_context(1);
    std::vector<std::pair<std::string, std::uint16_t>> routes{{"DIRECT", socks_port}};
    Inbound line = start_inbound(ex, proxied, ss_link("aes-128-gcm", "bench", ss.port()));
    routes.emplace_back("aes-128-gcm line", line.port);
    (void)short_connections(socks_port, origin.port(), 4, 200);  // warm-up
    for (const auto& [name, port] : routes) {
      for (int clients : {1, 8, 32}) {
        int total = clients == 1 ? 2000 : 3200;
        auto f = short_connections(port, origin.port(), clients, total);
        std::printf("%-18s %2d clients: %d/%d connections in %.2f s, %.0f per second, engine CPU %.0f us each\n",
                    name.c_str(), clients, f.ok, total, f.secs, f.ok / f.secs, f.ok ? 1e6 * f.cpu / f.ok : 0.0);
      }
    }
    // The same connections one at a time with strace counting the engine's
    // system calls (slowed down by it: only the count per connection means
    // anything).
    for (const auto& [name, port] : routes) {
      bench::SyscallCounter counter;
      auto f = short_connections(port, origin.port(), 1, std::getenv("ZELMIO_STRACE_RAW") ? 3 : 300);
      long calls = counter.calls();
      if (calls < 0 || f.ok == 0) {
        std::printf("%-18s system calls per connection: not counted (strace failed)\n", name.c_str());
      } else {
        std::printf("%-18s system calls per connection: %.1f\n", name.c_str(), static_cast<double>(calls) / f.ok);
      }
    }
    line.task.abort();
  }

  // Resident memory per idle relayed connection, and what stays once they
  // have closed, DIRECT and through AEAD and AEAD-2022 lines: connections
  // that have carried nothing, and connections that have carried a request
  // and its 1 KiB answer before falling idle.
  if (wants(sections, "idle")) {
    Holder holder;
    Holder answering(true);
    bench::SsAeadServer ss_answering("bench", 4, bench::SsAeadServer::Mode::AnswerAndHold);
    auto proxied = testing::engine_context(1);
    struct IdleRoute {
      std::string name;
      std::string link;  // empty: DIRECT
      std::uint16_t target;
      bool answered;
    };
    std::vector<IdleRoute> routes{
        {"DIRECT", "", holder.port(), false},
        {"aes-128-gcm", ss_link("aes-128-gcm", "bench", holder.port()), holder.port(), false},
        {"2022-blake3-aes-128-gcm", ss_link("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", holder.port()),
         holder.port(), false},
        {"DIRECT, answered", "", answering.port(), true},
        {"aes-128-gcm, answered", ss_link("aes-128-gcm", "bench", ss_answering.port()), answering.port(), true},
    };
    static const std::string request = "GET / HTTP/1.0\r\nHost: origin\r\n\r\n";
    for (const auto& route : routes) {
      Inbound line;
      std::uint16_t port = socks_port;
      if (!route.link.empty()) {
        line = start_inbound(ex, proxied, route.link);
        port = line.port;
      }
      auto open = [&]() -> Sock {
        auto s = via_socks(port, route.target);
        if (!s || !route.answered) return s;
        if (!s.send_text(request) || !s.recv_exact(1024)) return Sock();
        return s;
      };
      // One connection first, so that one-time allocations are not counted.
      auto warm = open();
      std::this_thread::sleep_for(200ms);
      long before = rss_kib();
      std::vector<Sock> clients;
      clients.reserve(static_cast<std::size_t>(idle));
      for (int i = 0; i < idle; ++i) {
        auto s = open();
        if (!s) break;
        clients.push_back(std::move(s));
      }
      std::this_thread::sleep_for(500ms);
      long after = rss_kib();
      std::size_t n = clients.size();
      clients.clear();
      warm.reset();
      // Both ends closed: the relays end rather than wait half-closed.
      std::this_thread::sleep_for(100ms);
      holder.close_held();
      answering.close_held();
      ss_answering.close_held();
      std::this_thread::sleep_for(1000ms);
      long closed = rss_kib();
      std::printf("%-28s idle relayed connections: %zu, resident memory %+ld KiB, %.1f KiB each; "
                  "after they closed %ld MiB resident, %+ld KiB kept\n",
                  route.name.c_str(), n, after - before, n == 0 ? 0.0 : static_cast<double>(after - before) / n,
                  closed / 1024, closed - before);
      line.task.abort();
    }
  }
  task.abort();
  return 0;
}
