#include "core/proxy/ping.h"

#include <algorithm>
#include <array>
#include <climits>
#include <chrono>
#include <optional>

#include "base/channel.h"
#include "base/settings.h"
#include "core/common/setting_keys.h"
#include "core/common/time_limit.h"
#include "core/context/timings.h"
#include "core/outbound/connect.h"

namespace zelmio::core::proxy {

namespace {

constexpr std::int32_t kFailed = -1;
constexpr std::int32_t kDeadlinePassed = 0;

struct CheckTarget {
  std::string host;
  std::uint16_t port = common::kDefaultPingPort;
};

CheckTarget check_target() {
  const auto& s = base::settings();
  CheckTarget t{s.text_or(common::kPingHostSetting, common::kDefaultPingHost), common::kDefaultPingPort};
  auto port = s.integer_or(common::kPingPortSetting, common::kDefaultPingPort);
  if (port > 0 && port <= 0xFFFF) t.port = static_cast<std::uint16_t>(port);
  return t;
}

// True once the first line of an answer came (or the answer ended after
// some bytes); false on any failure, and when the line closed before
// answering anything.
base::Task<bool> exchange(std::shared_ptr<const engine::AppContext> context, outbound::OutboundSettings settings,
                          CheckTarget target) {
  common::Address dest(common::DomainName{target.host, target.port});
  auto stream = co_await outbound::connect_outbound(std::move(context), std::move(settings), std::move(dest));
  if (!stream) co_return false;
  std::string request = ping_request(target.host);
  auto sent = co_await base::write_all(*stream, base::as_bytes(request));
  if (!sent) co_return false;
  std::array<std::uint8_t, kPingReadBuffer> buf;
  bool any = false;
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n) co_return false;
    if (*n == 0) co_return any;
    any = true;
    if (std::find(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n), std::uint8_t{'\n'}) !=
        buf.begin() + static_cast<std::ptrdiff_t>(*n)) {
      co_return true;
    }
  }
}

// Turns to run a test: a channel of kPingConcurrency places, where taking
// a turn is a send (which waits while every place is taken, first come
// first served) and giving it back is a receive. Made once and never torn
// down, as tests may still wait on it while the process exits.
struct PingTurns {
  PingTurns() {
    auto [tx, rx] = base::make_channel<char>(kPingConcurrency);
    take = std::move(tx);
    give_back = std::move(rx);
  }
  base::Sender<char> take;
  base::Receiver<char> give_back;
};

PingTurns& ping_turns() {
  static auto* turns = new PingTurns();
  return *turns;
}

// Gives the turn back when the test ends, also when its task is aborted.
struct Turn {
  bool held = false;
  Turn() = default;
  Turn(const Turn&) = delete;
  ~Turn() {
    if (held) (void)ping_turns().give_back.try_recv();
  }
};

std::int32_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(ms);
}

}  // namespace

std::string ping_request(std::string_view host) {
  std::string r = "GET /success.txt HTTP/1.1\r\nHost: ";
  r += host;
  r += "\r\nConnection: close\r\nAccept: */*\r\n\r\n";
  return r;
}

base::Task<void> ping_outbound(std::string tag, outbound::OutboundSettings settings,
                               std::shared_ptr<const engine::AppContext> context,
                               std::shared_ptr<engine::EventOutput> output) {
  std::int32_t delay = kFailed;
  {
    // The turn covers the test's socket, not the wait for the event output.
    Turn turn;
    turn.held = co_await ping_turns().take.send(0);
    auto start = std::chrono::steady_clock::now();
    auto deadline = engine::engine_timings().ping_deadline;
    CheckTarget target = check_target();
    auto test = exchange(std::move(context), std::move(settings), std::move(target));
    auto answered = co_await common::within(deadline, std::move(test));
    delay = !answered ? kDeadlinePassed : *answered ? elapsed_ms(start) : kFailed;
  }
  engine::event::Ping ping(std::move(tag), delay);
  co_await output->send_event(std::move(ping));
}

}  // namespace zelmio::core::proxy
