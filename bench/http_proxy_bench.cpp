// The HTTP proxy inbound end to end, in one run: requests per second through
// it (keep-alive clients, 1 KiB responses, forwarded on DIRECT routes through
// the origin pool) beside the same requests sent straight to the origin and
// through CONNECT tunnels, the same two kinds of request through an
// aes-128-gcm line, and the throughput of a CONNECT tunnel beside a SOCKS5 one.
//
//   http_proxy_bench [seconds per request measurement, default 5] [GiB per tunnel, default 1] [clients, default 32]

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/bench_engine.h"
#include "bench/engine_meter.h"
#include "bench/ss_aead_server.h"
#include "bench/transfer.h"
#include "core/context/context.h"
#include "core/context/state.h"
#include "core/inbound/http/server.h"
#include "core/inbound/socks/server.h"
#include "core/outbound/links.h"
#include "base/bytes.h"
#include "tests/support/blocking_sockets.h"
#include "tests/support/engine_context.h"

namespace {

using namespace zelmio;
using namespace std::chrono_literals;
using testing::Sock;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBody = 1024;
using bench::send_gib;
using bench::sink;

// Reads one message head (up to the blank line) from s into buf; the bytes
// behind it stay in buf. False when the stream ends first.
bool read_head(Sock& s, std::string& buf, std::string& head) {
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      return true;
    }
    char tmp[16384];
    ssize_t n = ::recv(s.get(), tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

bool read_body(Sock& s, std::string& buf, std::size_t len) {
  while (buf.size() < len) {
    char tmp[16384];
    ssize_t n = ::recv(s.get(), tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  buf.erase(0, len);
  return true;
}

std::size_t content_length(const std::string& head) {
  auto p = head.find("Content-Length: ");
  return p == std::string::npos ? 0 : std::strtoul(head.c_str() + p + 16, nullptr, 10);
}

// A keep-alive origin: every request gets 1 KiB. Its connections wait for
// the next request a little longer than one measurement takes; the proxy's
// pool keeps them open beyond that, and the server's end waits for them.
void origin(Sock& s, std::chrono::milliseconds idle) {
  testing::set_timeouts(s.get(), idle);
  std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
                         std::string(kBody, 'x');
  std::string buf, head;
  while (read_head(s, buf, head)) {
    if (!s.send_text(response)) return;
  }
}

// Requests per second of `clients` keep-alive connections made by connect,
// each sending request and reading the answer, for `secs` seconds.
template <class Connect>
double requests_per_second(int clients, double secs, const std::string& request, Connect connect) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      Sock s = connect();
      std::string buf, head;
      while (s && !stop) {
        if (!s.send_text(request) || !read_head(s, buf, head) || !read_body(s, buf, content_length(head))) return;
        ++done;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  long count = done.load();
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(count) / secs;
}

Sock via_connect(std::uint16_t proxy, std::uint16_t port) {
  auto s = testing::connect_local(proxy, 120s);
  std::string buf, head;
  if (!s || !s.send_text("CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n") ||
      !read_head(s, buf, head) || head.rfind("HTTP/1.1 200", 0) != 0) {
    return Sock();
  }
  return s;
}

Sock via_socks5(std::uint16_t socks, std::uint16_t port) {
  auto s = testing::connect_local(socks, 120s);
  std::string r = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  if (!s || !s.send_text(r) || !s.recv_exact(12)) return Sock();
  return s;
}

// CPU seconds of the whole process so far, every thread's.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Requests per second, and where their CPU went: microseconds per request
// in the engine's threads and in the benchmark's own clients and origin.
struct RequestRun {
  double rate = 0;
  double engine_us = 0;
  double rest_us = 0;
};

template <class Connect>
RequestRun measured_requests(int clients, double secs, const std::string& request, Connect connect) {
  double engine0 = bench::engine_cpu_seconds();
  double process0 = process_cpu_seconds();
  RequestRun r;
  r.rate = requests_per_second(clients, secs, request, connect);
  double engine = bench::engine_cpu_seconds() - engine0;
  double process = process_cpu_seconds() - process0;
  double requests = r.rate * secs;
  if (requests > 0) {
    r.engine_us = 1e6 * engine / requests;
    r.rest_us = 1e6 * (process - engine) / requests;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 5.0;
  double gib = argc > 2 ? std::atof(argv[2]) : 1.0;
  int clients = argc > 3 ? std::atoi(argv[3]) : 32;
  auto engine = bench::bench_engine();
  auto& ex = engine.ex;
  auto& context = engine.context;
  auto& focus = engine.focus;

  auto bind = [&] {
    return std::move(*core::relay::tcp_listener_bind(ex, core::common::SocketAddrV4{{127, 0, 0, 1}, 0},
                                                     core::relay::ListenerOpts{}));
  };
  auto http_listener = bind();
  auto http_port = http_listener.local_addr()->port();
  auto http_task = base::spawn(ex, core::inbound::http::http_inbound_accept_loop(
                                       core::inbound::http::HttpInbound{std::move(http_listener), context, focus}));
  auto socks_listener = bind();
  auto socks_port = socks_listener.local_addr()->port();
  core::inbound::socks::SocksInbound socks;
  socks.listener.emplace(std::move(socks_listener));
  socks.context = context;
  socks.focus = focus;
  socks.users = std::make_shared<const core::inbound::socks::UserTable>();
  socks.mode = core::inbound::NetworkMode::Tcp;
  auto socks_task = base::spawn(ex, core::inbound::socks::socks_inbound_run(std::move(socks)));

  {
    auto idle = std::chrono::milliseconds(static_cast<long>(secs * 1000)) + 2s;
    testing::TcpServer server([idle](Sock& s) { origin(s, idle); });
    auto port = std::to_string(server.port());
    std::string direct_req = "GET /r HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
    std::string proxy_req = "GET http://127.0.0.1:" + port + "/r HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
    auto direct = measured_requests(clients, secs, direct_req, [&] { return testing::connect_local(server.port(), 60s); });
    int before = server.accepted();
    auto proxied = measured_requests(clients, secs, proxy_req, [&] { return testing::connect_local(http_port, 60s); });
    std::printf("requests of 1 KiB, %d keep-alive clients: direct %.0f/s, through the HTTP inbound %.0f/s (%.0f%%, "
                "target 50%%) on %d origin connections\n",
                clients, direct.rate, proxied.rate, direct.rate > 0 ? 100.0 * proxied.rate / direct.rate : 0.0,
                server.accepted() - before);
    std::printf("CPU per request: direct %.1f us in clients and origin; through the inbound %.1f us in its %zu "
                "event loops, %.1f us in clients and origin\n",
                direct.rest_us, proxied.engine_us, bench::engine_tids().size(), proxied.rest_us);
    // The same requests inside CONNECT tunnels: the engine relays their
    // bytes and nothing else, no head parsed and no pool, which is what any
    // forwarding costs here and so the ceiling of the forwarded rate.
    auto tunnelled = measured_requests(clients, secs, direct_req, [&] { return via_connect(http_port, server.port()); });
    std::printf("the same requests inside CONNECT tunnels: %.0f/s (%.0f%% of direct), %.1f us in the event loops, "
                "%.1f us in clients and origin\n",
                tunnelled.rate, direct.rate > 0 ? 100.0 * tunnelled.rate / direct.rate : 0.0, tunnelled.engine_us,
                tunnelled.rest_us);
    // The same requests again with strace counting the engine's system
    // calls (slowed down by it: only the count per request means anything).
    bench::SyscallCounter counter;
    double counted = requests_per_second(clients, 1.0, proxy_req, [&] { return testing::connect_local(http_port, 60s); });
    long calls = counter.calls();
    if (calls < 0 || counted <= 0) {
      std::printf("system calls per request in the event loops: not counted (strace failed)\n");
    } else {
      std::printf("system calls per request in the event loops: %.1f\n", static_cast<double>(calls) / counted);
    }
  }
  // The same two kinds of request through an aes-128-gcm line: forwarded
  // (the engine parses each head and keeps origin connections over the
  // line) beside inside CONNECT tunnels over the same line.
  {
    auto idle = std::chrono::milliseconds(static_cast<long>(secs * 1000)) + 2s;
    testing::TcpServer server([idle](Sock& s) { origin(s, idle); });
    bench::SsAeadServer ss("bench", clients + 8);
    auto line_focus = std::make_shared<core::engine::FocusOutboundSlot>();
    std::string user = "aes-128-gcm:bench";
    line_focus->store(std::make_shared<const core::engine::FocusedLine>(core::engine::FocusedLine{
        "bench", *core::outbound::outbound_from_link(
                     "ss://" + base::base64_encode_unpadded(base::as_bytes(user), base::Base64Alphabet::UrlSafe) +
                     "@127.0.0.1:" + std::to_string(ss.port()))}));
    auto line_listener = bind();
    auto line_port = line_listener.local_addr()->port();
    auto line_task = base::spawn(ex, core::inbound::http::http_inbound_accept_loop(core::inbound::http::HttpInbound{
                                         std::move(line_listener), testing::engine_context(1), line_focus}));
    auto port = std::to_string(server.port());
    std::string direct_req = "GET /r HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
    std::string proxy_req = "GET http://127.0.0.1:" + port + "/r HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
    auto forwarded = measured_requests(clients, secs, proxy_req, [&] { return testing::connect_local(line_port, 60s); });
    auto tunnelled = measured_requests(clients, secs, direct_req, [&] { return via_connect(line_port, server.port()); });
    std::printf("through an aes-128-gcm line, %d keep-alive clients: forwarded %.0f/s, %.1f us per request in the "
                "event loops; inside CONNECT tunnels %.0f/s, %.1f us; forwarded/tunnelled CPU %.2f (target at most 1.5)\n",
                clients, forwarded.rate, forwarded.engine_us, tunnelled.rate, tunnelled.engine_us,
                tunnelled.engine_us > 0 ? forwarded.engine_us / tunnelled.engine_us : 0.0);
    // System calls per request of both kinds through the line (slowed down
    // by strace: only the count per request means anything).
    auto calls_per_request = [&](const std::string& request, auto connect) {
      bench::SyscallCounter counter;
      double counted = requests_per_second(clients, 1.0, request, connect);
      long calls = counter.calls();
      return calls < 0 || counted <= 0 ? -1.0 : static_cast<double>(calls) / counted;
    };
    double forwarded_calls =
        calls_per_request(proxy_req, [&] { return testing::connect_local(line_port, 60s); });
    double tunnelled_calls =
        calls_per_request(direct_req, [&] { return via_connect(line_port, server.port()); });
    std::printf("system calls per request in the event loops through the line: forwarded %.1f, tunnelled %.1f\n",
                forwarded_calls, tunnelled_calls);
    line_task.abort();
  }
  {
    testing::TcpServer server(sink);
    double socks5 = send_gib(via_socks5(socks_port, server.port()), gib);
    double connect = send_gib(via_connect(http_port, server.port()), gib);
    std::printf("tunnel of %.2f GiB: SOCKS5 %.0f MB/s, HTTP CONNECT %.0f MB/s (%.0f%%)\n", gib, socks5, connect,
                socks5 > 0 ? 100.0 * connect / socks5 : 0.0);
  }
  http_task.abort();
  socks_task.abort();
  return 0;
}
