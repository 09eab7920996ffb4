// zelmio-ctl: a command-line client of the service's control pipe. It sends
// the requests given on the command line, in order, then prints every event
// text as it arrives, one per line, until told to stop waiting.
//
//   zelmio-ctl [--pipe PATH] [--wait SECONDS] [--count N] [--until PREFIX] REQUEST...
//
// Requests: start-tun JSON | start-proxy JSON | ping LINES | mode N | stop |
//           stop-service | pause MS (waits before the next request) |
//           raw HEX (bytes sent as they are, to show how the service takes
//           frames it cannot read)
// The pipe path defaults to the `pipe_path` of the settings file named by
// ZELMIO_SETTINGS, else /run/zelmio/zelmio_service_pipe.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/bytes.h"
#include "base/first_of.h"
#include "base/runtime.h"
#include "base/settings.h"
#include "platform/pipe.h"
#include "service/frame_io.h"

namespace {

using zelmio::service::AppMsg;
namespace base = zelmio::base;

struct Options {
  std::string pipe;
  double wait_s = 3.0;
  long count = -1;
  std::string until;
  struct Request {
    AppMsg msg{};
    long pause_ms = -1;                // a pause instead of a message when >= 0
    std::optional<base::Bytes> raw{};  // bytes sent as they are instead of a message
  };
  std::vector<Request> requests;
};

int usage() {
  std::fprintf(stderr,
               "usage: zelmio-ctl [--pipe PATH] [--wait SECONDS] [--count N] [--until PREFIX] REQUEST...\n"
               "requests: start-tun JSON | start-proxy JSON | ping LINES | mode N | stop | stop-service | pause MS\n"
               "          | raw HEX\n");
  return 2;
}

std::string default_pipe() {
  if (const char* p = std::getenv("ZELMIO_SETTINGS")) {
    if (auto s = base::Settings::load_file(p)) {
      if (auto v = s->text("pipe_path")) return *v;
    }
  }
  return "/run/zelmio/zelmio_service_pipe";
}

base::Task<int> run(Options opt) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto stream = co_await zelmio::platform::connect_pipe(ex, opt.pipe);
  if (!stream) {
    std::fprintf(stderr, "zelmio-ctl: cannot open %s: %s\n", opt.pipe.c_str(), stream.error().display().c_str());
    co_return 1;
  }
  for (auto& req : opt.requests) {
    if (req.pause_ms >= 0) {
      co_await base::sleep_for(std::chrono::milliseconds(req.pause_ms));
      continue;
    }
    if (req.raw) {
      auto [ec, n] = co_await boost::asio::async_write(*stream, boost::asio::buffer(*req.raw),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)n;
      if (ec) {
        std::fprintf(stderr, "zelmio-ctl: write failed: %s\n", ec.message().c_str());
        co_return 1;
      }
      continue;
    }
    auto w = co_await zelmio::service::write_frame(*stream, req.msg);
    if (!w) {
      std::fprintf(stderr, "zelmio-ctl: write failed: %s\n", w.error().display().c_str());
      co_return 1;
    }
  }
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(opt.wait_s * 1000));
  long seen = 0;
  while (opt.count < 0 || seen < opt.count) {
    auto reader = base::spawn(ex, zelmio::service::read_frame(*stream));
    auto timer = base::spawn(ex, [](std::chrono::steady_clock::time_point d) -> base::Task<base::Result<AppMsg>> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
      co_await t.async_wait(boost::asio::use_awaitable);
      co_return base::fail(base::IoErrorKind::TimedOut, "timed out");
    }(deadline));
    std::vector<base::JoinHandle<base::Result<AppMsg>>> both{reader, timer};
    auto [index, outcome] = co_await base::join_first(both);
    reader.abort();
    timer.abort();
    if (index == 1) co_return opt.count < 0 ? 0 : 3;
    if (!outcome || !*outcome) {
      // The service closed the pipe: what was printed is all there is.
      co_return opt.count < 0 && opt.until.empty() ? 0 : 4;
    }
    const AppMsg& msg = **outcome;
    if (msg.kind != AppMsg::Kind::Event) continue;
    std::cout << msg.text << std::endl;
    ++seen;
    if (!opt.until.empty() && msg.text.starts_with(opt.until)) co_return 0;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    std::optional<std::string> v;
    if (a == "--pipe") {
      if (!(v = next())) return usage();
      opt.pipe = *v;
    } else if (a == "--wait") {
      if (!(v = next())) return usage();
      opt.wait_s = std::atof(v->c_str());
    } else if (a == "--count") {
      if (!(v = next())) return usage();
      opt.count = std::atol(v->c_str());
    } else if (a == "--until") {
      if (!(v = next())) return usage();
      opt.until = *v;
    } else if (a == "start-tun" || a == "start-proxy" || a == "ping") {
      if (!(v = next())) return usage();
      AppMsg m = a == "start-tun" ? AppMsg::start_tun(*v) : a == "start-proxy" ? AppMsg::start_proxy(*v)
                                                                                : AppMsg::ping_lines(*v);
      opt.requests.push_back({m, -1, {}});
    } else if (a == "mode") {
      if (!(v = next())) return usage();
      int n = std::atoi(v->c_str());
      if (n < 0 || n > 255) return usage();
      opt.requests.push_back({AppMsg::set_proxy_mode(static_cast<std::uint8_t>(n)), -1, {}});
    } else if (a == "stop") {
      opt.requests.push_back({AppMsg::stop_engine(), -1, {}});
    } else if (a == "stop-service") {
      opt.requests.push_back({AppMsg::stop_service(), -1, {}});
    } else if (a == "pause") {
      if (!(v = next())) return usage();
      opt.requests.push_back({AppMsg{}, std::atol(v->c_str()), {}});
    } else if (a == "raw") {
      if (!(v = next())) return usage();
      auto bytes = base::hex_decode(*v);
      if (!bytes || bytes->empty()) return usage();
      opt.requests.push_back({AppMsg{}, -1, std::move(*bytes)});
    } else {
      return usage();
    }
  }
  if (opt.pipe.empty()) opt.pipe = default_pipe();
  boost::asio::io_context ctx;
  int code = 1;
  boost::asio::co_spawn(ctx, run(opt), [&](std::exception_ptr e, int c) { code = e ? 1 : c; });
  ctx.run();
  return code;
}
