// The route decision over a large rule set: 100,000 domain rules and 50,000
// network rules. Load time and the heap it takes, then decisions that miss
// the route cache, with and without a GeoIP database.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/acl/load.h"
#include "core/acl/route.h"
#include "core/context/context.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace zelmio;
using core::common::Address;

// Generates one rule set in a temporary directory, then times loading it, taking full route
// decisions over it, and evaluating the rules alone. The benchmarks share a fixture that is built
// on first use, so the files are written once per process. Fixed seeds give each benchmark the
// same rules and the same destinations. The load benchmark reads the files again in each
// iteration, while the others load once before the timed loop and then cycle through a prepared
// destination list.
constexpr int kSuffixRules = 60'000;
constexpr int kExactRules = 39'500;
constexpr int kKeywordRules = 500;
constexpr int kIpv4Rules = 40'000;
constexpr int kIpv6Rules = 10'000;
constexpr int kGeoNetworks = 20'000;
constexpr std::size_t kDestinations = 1 << 14;  // far above the cache's 32 entries

// The length is drawn from min_len to max_len, both included: 4 and 12 give a modulus of 9 and so
// 4 to 12 letters. max_len must not be below min_len, since the unsigned modulus would become zero
// or wrap.
std::string label(std::mt19937& rng, std::size_t min_len, std::size_t max_len) {
  std::string s;
  std::size_t n = min_len + rng() % (max_len - min_len + 1);
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % 26);
  return s;
}

const char* policy(std::mt19937& rng) {
  static const char* kPolicies[] = {"PROXY", "DIRECT", "REJECT"};
  return kPolicies[rng() % 3];
}

std::string ipv4_text(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) + "." +
         std::to_string(v & 255);
}

struct Bench {
  zelmio::testing::TempDir tmp{"zelmio-acl-bench"};
  // Initialised from tmp, so tmp has to stay declared above it.
  std::filesystem::path dir = tmp.path();
  // Kept after the file is written, because destinations() builds names that must fall below a
  // real rule.
  std::vector<std::string> suffixes;
  bool geoip = false;

  Bench() {
    std::filesystem::create_directories(dir / "acl");
    std::mt19937 rng(7);
    std::ofstream f(dir / "acl/main.conf");
    f << "[Rule]\n";
    for (int i = 0; i < kSuffixRules; ++i) {
      suffixes.push_back(label(rng, 4, 12) + "." + label(rng, 2, 3));
      f << "DOMAIN-SUFFIX," << suffixes.back() << "," << policy(rng) << "\n";
    }
    for (int i = 0; i < kExactRules; ++i) {
      f << "DOMAIN,www." << label(rng, 4, 12) << "." << label(rng, 2, 3) << "," << policy(rng) << "\n";
    }
    for (int i = 0; i < kKeywordRules; ++i) f << "DOMAIN-KEYWORD," << label(rng, 6, 10) << "," << policy(rng) << "\n";
    for (int i = 0; i < kIpv4Rules; ++i) {
      // Prefix lengths run from 12 to 32. The address is not masked to its prefix, so the loader
      // also gets lines with host bits set.
      f << "IP-CIDR," << ipv4_text(static_cast<std::uint32_t>(rng())) << "/" << 12 + rng() % 21 << ","
        << policy(rng) << "\n";
    }
    for (int i = 0; i < kIpv6Rules; ++i) {
      // The literal 2 joins the first group's unpadded hex digits: 0xab gives "2ab", and 5 gives
      // "25". Hex mode sticks to the stream, so it is switched back before the prefix length,
      // which runs from 32 to 64.
      f << "IP-CIDR,2" << std::hex << rng() % 0x1000 << ":" << rng() % 0x10000 << ":" << rng() % 0x10000 << std::dec
        << "::/" << 32 + rng() % 33 << "," << policy(rng) << "\n";
    }
    // These two lines are in the file for every run, including those whose config names no
    // database.
    f << "GEOIP,CN,DIRECT\nIP-ASN,64500,REJECT\n";
    f.close();

    // The database comes from Debian's MaxMind DB writer when it is there.
    std::ofstream spec(dir / "geo.spec");
    for (int i = 0; i < kGeoNetworks; ++i) {
      spec << ipv4_text(static_cast<std::uint32_t>(i) << 16) << "/16 " << (i % 3 ? "US" : "CN") << " "
           << 64500 + i % 7 << "\n";
    }
    // Closing flushes the text to disk before another process reads it.
    spec.close();
    std::string cmd = "perl '" ZELMIO_FIXTURES_DIR "/make_geoip.pl' '" + (dir / "acl/geo.mmdb").string() + "' '" +
                      (dir / "geo.spec").string() + "' 2>/dev/null";
    // Any failure, such as a missing Perl module, only clears the flag, and the benchmarks without
    // GeoIP still run.
    geoip = std::system(cmd.c_str()) == 0;
  }

  core::engine::Config config(bool with_geoip) const {
    core::engine::Config c;
    c.acl.main_rule_name = "main.conf";
    if (with_geoip) c.acl.geoip_name = "geo.mmdb";
    return c;
  }

  std::vector<Address> destinations() const {
    // A local generator with its own seed makes each call return the same list.
    std::mt19937 rng(11);
    std::vector<Address> out;
    for (std::size_t i = 0; i < kDestinations; ++i) {
      // The four kinds alternate, 4,096 of each, so every stretch of iterations sees an even mix.
      switch (i % 4) {
        case 0:  // below a suffix rule
          out.emplace_back(core::common::DomainName{"a." + label(rng, 3, 8) + "." + suffixes[rng() % suffixes.size()],
                                                    443});
          break;
        case 1:  // no rule: every label tried, the whole keyword automaton walked
          out.emplace_back(core::common::DomainName{label(rng, 5, 15) + "." + label(rng, 5, 10) + ".test", 443});
          break;
        case 2:
          out.emplace_back(core::common::SocketAddrV4{*base::parse_ipv4_text(ipv4_text(static_cast<std::uint32_t>(rng()))),
                                                      443});
          break;
        default: {
          base::Ipv6Octets ip{};
          for (auto& b : ip) b = static_cast<std::uint8_t>(rng());
          ip[0] = 0x20;
          out.emplace_back(core::common::SocketAddrV6{ip, 443, 0, 0});
        }
      }
    }
    return out;
  }
};

Bench& bench() {
  // Built on the first call. Callers fetch it ahead of their timed loops, so generating the files
  // is not measured.
  static Bench b;
  return b;
}

void BM_LoadRules(benchmark::State& state) {
  auto& b = bench();
  auto cfg = b.config(false);
  for (auto _ : state) {
    struct mallinfo2 before = mallinfo2();
    auto rules = core::acl::load_acl_rules(b.dir.string(), cfg.acl);
    struct mallinfo2 after = mallinfo2();
    if (!rules) state.SkipWithError("load failed");
    // Taken while rules is still alive, so it shows what the loaded set keeps and not what loading
    // freed again. Each iteration overwrites the counter, and the last one is reported.
    state.counters["heap_MiB"] = static_cast<double>(after.uordblks - before.uordblks) / (1 << 20);
    benchmark::DoNotOptimize(rules);
  }
}
BENCHMARK(BM_LoadRules)->Unit(benchmark::kMillisecond)->Iterations(5);

void decide(benchmark::State& state, bool with_geoip) {
  auto& b = bench();
  if (with_geoip && !b.geoip) {
    state.SkipWithError("no GeoIP database: install libmaxmind-db-writer-perl");
    return;
  }
  auto ctx = core::acl::load_acl({}, b.dir.string(), b.config(with_geoip));
  if (!ctx) {
    state.SkipWithError("load failed");
    return;
  }
  ctx->control->store_proxy_mode(1);
  auto dests = b.destinations();
  boost::asio::io_context io;
  // Named, so that the coroutine's references outlive its first suspension.
  auto body = [&]() -> base::Task<void> {
    std::size_t i = 0;
    // The timed loop sits inside the coroutine, so a single spawn serves all iterations and its
    // cost stays out of the figures.
    for (auto _ : state) {
      auto p = co_await core::acl::decide_route(*ctx, dests[i++ % dests.size()]);
      benchmark::DoNotOptimize(p);
    }
  };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  // Drives the coroutine on this thread and returns when no work is left, so the locals it refers
  // to are still alive.
  io.run();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_DecideCacheMiss(benchmark::State& state) { decide(state, false); }
BENCHMARK(BM_DecideCacheMiss);

void BM_DecideCacheMissWithGeoIp(benchmark::State& state) { decide(state, true); }
BENCHMARK(BM_DecideCacheMissWithGeoIp);

// The rules alone, without the cache lock and the coroutine.
void BM_EvaluateRules(benchmark::State& state) {
  auto& b = bench();
  auto rules = core::acl::load_acl_rules(b.dir.string(), b.config(false).acl);
  auto dests = b.destinations();
  std::size_t i = 0;
  for (auto _ : state) {
    // Walks the destinations in the same order as the full decision, which makes the two rates
    // comparable.
    benchmark::DoNotOptimize(core::acl::evaluate_rules(**rules, dests[i++ % dests.size()]));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EvaluateRules);

}  // namespace
