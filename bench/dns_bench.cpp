// Fake-address answers per second of the local DNS server beside dnsmasq
// answering the same names, on one run: dnsperf (Debian's) sends the same
// query file at each for the same time, first at a loopback dnsmasq that
// answers every name from its own records, then at the engine's DNS server
// (strategy "fake_dns", in this program on the engine runtime). The names
// repeat, so after the first round both answer from memory.
//
//   dns_bench [SECONDS per case, default 5] [NAMES, default 1000]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/runtime.h"
#include "bench/bench_engine.h"
#include "core/inbound/dns/server.h"
#include "core/relay/tcp.h"
#include "core/relay/udp.h"

namespace {

using namespace zelmio;
using namespace std::chrono_literals;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

struct Rate {
  double per_second = 0;
  double lost = 0;
};

Rate queries_per_second(std::uint16_t port, const std::string& file, int seconds) {
  auto out = run("dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -d " + file + " -l " +
                 std::to_string(seconds) + " -c 4 -T 2 -q 200 2>&1");
  auto at = out.find("Queries per second:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "dnsperf said:\n%s\n", out.c_str());
    return {};
  }
  Rate r;
  if (auto l = out.find("Queries lost:"); l != std::string::npos) r.lost = std::atof(out.c_str() + l + 13);
  r.per_second = std::atof(out.c_str() + at + 19);
  return r;
}

// A loopback port free for UDP and for TCP: dnsmasq listens on both, and a
// busy run leaves many TCP ports taken.
std::uint16_t free_udp_port() {
  auto ex = base::Executor(boost::asio::system_executor());
  for (int tries = 0; tries < 100; ++tries) {
    auto s = core::relay::udp_listener_bind(ex, core::common::SocketAddrV4{{127, 0, 0, 1}, 0});
    if (!s) return 0;
    auto port = s->local_addr()->port();
    if (core::relay::tcp_listener_bind(ex, core::common::SocketAddrV4{{127, 0, 0, 1}, port}, {})) return port;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int names = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (run("command -v dnsperf").empty() || run("command -v dnsmasq").empty()) {
    std::fprintf(stderr, "needs dnsperf and dnsmasq (apt-get install dnsperf dnsmasq)\n");
    return 1;
  }
  std::string dir = "/tmp/zelmio-dns-bench-" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  std::string file = dir + "/queries";
  {
    std::ofstream q(file);
    for (int i = 0; i < names; ++i) q << "n" << i << ".bench.test A\n";
  }

  // dnsmasq: every name below bench.test has a local record, so it answers
  // from memory like the fake addresses do.
  std::uint16_t dnsmasq_port = free_udp_port();
  pid_t dnsmasq = ::fork();
  if (dnsmasq == 0) {
    std::string port = "--port=" + std::to_string(dnsmasq_port);
    ::execlp("dnsmasq", "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
             "--listen-address=127.0.0.1", "--bind-interfaces", port.c_str(), "--user=", "--group=", "--pid-file=",
             "--cache-size=10000", "--address=/bench.test/10.9.9.9", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(500ms);

  auto engine = bench::bench_engine();
  auto ctx = testing::engine_context(2, "fake_dns");
  auto socket = core::relay::udp_listener_bind(engine.ex, core::common::SocketAddrV4{{127, 0, 0, 1}, 0});
  if (!socket) return 1;
  std::uint16_t ours = socket->local_addr()->port();
  auto handler = std::make_shared<core::inbound::dns::LocalDnsHandler>();
  handler->strategy = core::inbound::dns::LocalDnsStrategy::FakeDns;
  handler->context = ctx;
  handler->focus = engine.focus;
  core::inbound::dns::DnsInbound inbound{std::nullopt, std::move(*socket), handler};
  base::AbortOnDrop<core::engine::InboundResult> server(
      base::spawn(engine.ex, core::inbound::dns::dns_server_run(std::move(inbound))));

  auto theirs = queries_per_second(dnsmasq_port, file, seconds);
  auto mine = queries_per_second(ours, file, seconds);
  std::printf("%-40s %12s %8s\n", "case", "answers/s", "lost");
  std::printf("%-40s %12.0f %8.0f\n", "dnsmasq, local records (cached)", theirs.per_second, theirs.lost);
  std::printf("%-40s %12.0f %8.0f\n", "local DNS on the engine, fake_dns", mine.per_second, mine.lost);
  std::printf("ratio %.2f (target: at least 1.00)\n",
              theirs.per_second > 0 ? mine.per_second / theirs.per_second : 0.0);

  ::kill(dnsmasq, SIGTERM);
  ::waitpid(dnsmasq, nullptr, 0);
  std::remove(file.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
