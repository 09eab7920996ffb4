/*
 * Runs HTTP/2 client connections on nghttp2, which does the framing but no I/O.
 * H2Connection::start sets up the session and spawns drive, which runs a reader, a writer and a
 * pinger until one of them ends. Received bytes go through nghttp2 into callbacks that fill an
 * H2StreamState per request; H2Exchange waits on that state and hands out head and body. While the
 * connection runs, session and stream state are touched under the core's mutex, and code that
 * queues output must call the core's wake afterwards so that the writer sends it.
 */
#include "core/common/http/h2.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nghttp2/nghttp2.h>

#include "base/bytes.h"
#include "base/channel.h"

namespace zelmio::core::common::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Signal = std::monostate;

// The most bytes one write to the transport carries.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Size of one transport read. It does not bound a frame, since nghttp2 keeps partial frames
// between calls.
constexpr std::size_t kReadBuffer = 16 * 1024;

// One request and its reply, shared between the H2Exchange that uses it and the core's stream map.
// The fields from id to error describe the reply side, the out fields the request body. body_pos
// and out_pos mark the first byte not yet taken, and a buffer is cleared once its position reaches
// the end. deferred means nghttp2 has stopped asking for body bytes and must be resumed when more
// arrive.
struct H2StreamState {
  H2StreamState() {
    // One slot is enough: a signal says "look again", not what happened. Extra signals are dropped
    // while one is pending, and one sent before the waiter arrives is kept, so no change is
    // missed.
    std::tie(notify_tx, notify_rx) = base::make_channel<Signal>(1);
    std::tie(drained_tx, drained_rx) = base::make_channel<Signal>(1);
  }
  // Signals both channels, because a close or an error must release a sender waiting in send_body
  // as well as a reader.
  void wake() {
    notify_tx.try_send(Signal{});
    drained_tx.try_send(Signal{});
  }

  std::int32_t id = -1;
  unsigned status = 0;
  H2Headers headers;
  bool head_done = false;
  std::size_t header_bytes = 0;
  base::Bytes body;
  std::size_t body_pos = 0;
  bool ended = false;   // END_STREAM came
  bool closed = false;  // the stream is gone from the session
  std::optional<base::IoError> error;

  base::Bytes out;
  std::size_t out_pos = 0;
  bool out_end = false;
  bool deferred = false;

  base::Sender<Signal> notify_tx;
  base::Receiver<Signal> notify_rx;
  base::Sender<Signal> drained_tx;
  base::Receiver<Signal> drained_rx;
};

// What the driver coroutines, the callbacks and the exchanges share. The streams map owns the
// states whose raw pointers nghttp2 holds, so an entry must stay until its stream closes, even if
// the H2Exchange is gone earlier.
struct H2Core {
  // The first failure is the one that ended the connection; what the others
  // see afterwards (their cancellation) is not.
  void fail(std::string text) {
    if (failure.empty()) failure = std::move(text);
  }

  explicit H2Core(AnyStream s, H2Settings st) : settings(st), stream(std::move(s)) {
    std::tie(wake_tx, wake_rx) = base::make_channel<Signal>(1);
  }
  ~H2Core() {
    if (session) nghttp2_session_del(session);
  }
  void wake() { wake_tx.try_send(Signal{}); }

  H2Settings settings;
  std::mutex mu;
  nghttp2_session* session = nullptr;
  AnyStream stream;
  std::map<std::int32_t, std::shared_ptr<H2StreamState>> streams;
  bool closed = false;
  bool goaway = false;
  std::int32_t goaway_last_id = 0;
  std::string failure;
  bool ping_out = false;
  Clock::time_point ping_sent;
  base::Sender<Signal> wake_tx;
  base::Receiver<Signal> wake_rx;
};

namespace {

// The pointer is the one given to nghttp2_submit_request; it is null for a stream the session does
// not know.
H2StreamState* state_of(nghttp2_session* s, std::int32_t id) {
  return static_cast<H2StreamState*>(nghttp2_session_get_stream_user_data(s, id));
}

int on_header(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* st = state_of(s, frame->hd.stream_id);
  if (!st || st->head_done) return 0;  // trailers are not passed on
  auto* core = static_cast<H2Core*>(user);
  // HTTP/2 counts a field as name plus value plus 32 bytes, so ":status" with "200" costs 7 + 3 +
  // 32 = 42. This is the same measure as in the limit announced in SETTINGS.
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > core->settings.header_list_limit) {
    st->error = base::IoError::other("response header list too large");
    // This code makes nghttp2 reset the one stream and keep the connection. The error is set
    // first, so that on_stream_close leaves it in place instead of reporting a plain reset.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    unsigned code = 0;
    // Builds the number digit by digit: "204" goes 2, 20, 204.
    for (char c : v) code = code * 10 + static_cast<unsigned>(c - '0');
    st->status = code;
  } else if (!n.starts_with(':')) {
    st->headers.emplace_back(std::string(n), std::string(v));
  }
  return 0;
}

int on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
  auto* core = static_cast<H2Core*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      auto* st = state_of(s, frame->hd.stream_id);
      if (!st) return 0;
      if (frame->hd.type == NGHTTP2_HEADERS && !st->head_done && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
        // A 103, for example, is wiped together with its headers and byte count, so that neither
        // its fields nor its size leak into the final head. head_done stays false and
        // response_head keeps waiting.
        if (st->status >= 100 && st->status < 200) {
          // An interim head: the final one follows.
          st->headers.clear();
          st->header_bytes = 0;
          st->status = 0;
        } else {
          st->head_done = true;
        }
      }
      // The flag may come on HEADERS too, which is a reply without a body.
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->ended = true;
      st->wake();
      return 0;
    }
    case NGHTTP2_GOAWAY:
      // Streams up to the last id may still finish. From here on is_closed reports true and submit
      // refuses new requests.
      core->goaway = true;
      core->goaway_last_id = frame->goaway.last_stream_id;
      return 0;
    case NGHTTP2_PING:
      // Only the acknowledgement of our own ping counts; nghttp2 answers the server's pings
      // itself.
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) core->ping_out = false;
      return 0;
    default:
      return 0;
  }
}

int on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void*) {
  auto* st = state_of(s, id);
  if (!st) {
    // Nobody reads it: give the window back.
    nghttp2_session_consume_connection(s, len);
    return 0;
  }
  // The bytes are buffered but not yet reported as consumed. The window shrinks with them until
  // read_body takes them, which slows a server that is faster than the reader.
  st->body.insert(st->body.end(), data, data + len);
  st->wake();
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  auto* core = static_cast<H2Core*>(user);
  auto it = core->streams.find(id);
  if (it == core->streams.end()) return 0;
  // The copy keeps the state alive after the erase, for the writes and the wake that follow.
  auto st = it->second;
  core->streams.erase(it);
  st->closed = true;
  // A reply that had already ended stays a success whatever the close code, and an earlier, more
  // exact error is kept. Otherwise the GOAWAY case is tested first: with a last id of 3, stream 5
  // was not taken up by the server and is reported as refused.
  if (!st->ended && !st->error) {
    if (core->goaway && id > core->goaway_last_id) {
      st->error = base::IoError::other("stream refused: the server is going away");
    } else if (code != NGHTTP2_NO_ERROR) {
      st->error = base::IoError(base::IoErrorKind::ConnectionReset,
                                std::string("stream reset: ") + nghttp2_http2_strerror(code));
    } else {
      st->error = base::IoError(base::IoErrorKind::UnexpectedEof, "stream closed before the response ended");
    }
  }
  st->wake();
  return 0;
}

// nghttp2 calls this from mem_send when it can frame request body bytes, so it runs with the mutex
// held and must not lock. With nothing queued it either ends the body or defers, after which
// nghttp2 does not ask again until send_body resumes the stream.
ssize_t read_body_source(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                         nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2StreamState*>(source->ptr);
  std::size_t avail = st->out.size() - st->out_pos;
  if (avail == 0) {
    if (st->out_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = std::min(avail, length);
  std::memcpy(buf, st->out.data() + st->out_pos, n);
  st->out_pos += n;
  if (st->out_pos == st->out.size()) {
    st->out.clear();
    st->out_pos = 0;
    // Marking the end together with the last bytes saves an empty DATA frame.
    if (st->out_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    st->drained_tx.try_send(Signal{});
  }
  return static_cast<ssize_t>(n);
}

// The transport is read without the lock, and the lock is dropped again before the next wait. A
// read of zero bytes is the peer closing, and it is recorded as a failure like a read error.
base::Task<void> reader(std::shared_ptr<H2Core> c) {
  base::Bytes buf(kReadBuffer);
  for (;;) {
    auto n = co_await c->stream.read_some(buf);
    std::lock_guard lock(c->mu);
    if (!n) {
      c->fail(n.error().display());
      co_return;
    }
    if (*n == 0) {
      c->fail("connection closed");
      co_return;
    }
    // The callbacks above run inside this call, under the lock taken here.
    auto rv = nghttp2_session_mem_recv(c->session, buf.data(), *n);
    if (rv < 0) {
      c->fail(std::string("http2 error: ") + nghttp2_strerror(static_cast<int>(rv)));
      co_return;
    }
    // Incoming frames can call for output, such as SETTINGS or ping acknowledgements, or may open
    // the window for a body that was held back.
    c->wake();
    if (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session)) co_return;
  }
}

// The one place that writes to the transport, which keeps frames in the order the session produced
// them. Output is gathered under the lock and written without it, so that a slow peer does not
// block the others.
base::Task<void> writer(std::shared_ptr<H2Core> c) {
  for (;;) {
    base::Bytes out;
    bool finished = false;
    {
      std::lock_guard lock(c->mu);
      while (out.size() < kWriteBatch) {
        const std::uint8_t* p = nullptr;
        auto n = nghttp2_session_mem_send(c->session, &p);
        if (n < 0) {
          c->fail(std::string("http2 error: ") + nghttp2_strerror(static_cast<int>(n)));
          co_return;
        }
        if (n == 0) break;
        // Copied at once, because nghttp2 keeps the memory valid only until the next call of
        // mem_send.
        out.insert(out.end(), p, p + n);
      }
      finished = !nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session);
    }
    if (!out.empty()) {
      auto w = co_await base::write_all(c->stream, out);
      if (w) w = co_await c->stream.flush();
      if (!w) {
        std::lock_guard lock(c->mu);
        c->fail(w.error().display());
        co_return;
      }
      // A full batch means the session may have more ready, so it is asked again without waiting
      // for a signal.
      if (out.size() >= kWriteBatch) continue;
    }
    if (finished) co_return;
    auto [ec, v] = co_await c->wake_rx.recv(asio::as_tuple(asio::use_awaitable));
    if (ec || !v) co_return;
  }
}

// Detects a dead connection while requests are open; without streams no new ping is sent. With an
// interval of 3 s and a timeout of 10 s, a ping sent at 3 is checked at 6, 9 and 12, then after
// the shortened wait at 13, where it fails. With an interval of 10 s and a timeout of 4 s, a ping
// sent at 10 is checked at 14.
base::Task<void> pinger(std::shared_ptr<H2Core> c) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto wait = c->settings.ping_interval;
  for (;;) {
    timer.expires_after(wait);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::lock_guard lock(c->mu);
    auto now = Clock::now();
    wait = c->settings.ping_interval;
    if (c->ping_out) {
      if (now - c->ping_sent >= c->settings.ping_timeout) {
        c->fail("ping timed out");
        co_return;
      }
      wait = std::min(wait, c->ping_sent + c->settings.ping_timeout - now);
    } else if (!c->streams.empty()) {
      if (nghttp2_submit_ping(c->session, NGHTTP2_FLAG_NONE, nullptr) == 0) {
        c->ping_out = true;
        c->ping_sent = now;
        wait = std::min(wait, c->settings.ping_timeout);
        c->wake();
      }
    }
  }
}

// The first coroutine to end cancels the other two, and the cleanup below runs once they have
// stopped. Setting closed tells the exchanges to make no further session calls.
base::Task<void> drive(std::shared_ptr<H2Core> c) {
  using namespace asio::experimental::awaitable_operators;
  co_await (reader(c) || writer(c) || pinger(c));
  std::lock_guard lock(c->mu);
  c->closed = true;
  std::string text = c->failure.empty() ? std::string("connection closed") : c->failure;
  for (auto& [id, st] : c->streams) {
    st->closed = true;
    // A reply that has fully arrived is left without an error, so its buffered body can still be
    // read after the connection is gone.
    if (!st->ended && !st->error) st->error = base::IoError(base::IoErrorKind::ConnectionAborted, text);
    st->wake();
  }
  // Drops only the core's share of the states; an H2Exchange still holds its own.
  c->streams.clear();
  c->stream.close();
}

}  // namespace

// The settings and the window change are only queued here. The writer sends them on its first
// pass, before or together with the first request.
std::shared_ptr<H2Connection> H2Connection::start(AnyStream stream, const base::Executor& ex, H2Settings settings) {
  auto core = std::make_shared<H2Core>(std::move(stream), settings);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The window opens for what the reader has taken, not for what arrived.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // The limit assumed until the server's SETTINGS state the real one.
  nghttp2_option_set_peer_max_concurrent_streams(opt, 100);
  nghttp2_session_client_new2(&core->session, cbs, core.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings.header_list_limit},
  };
  nghttp2_submit_settings(core->session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  // SETTINGS can set the window of streams only; the window of the whole connection, stream 0, has
  // to be changed separately.
  nghttp2_session_set_local_window_size(core->session, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(settings.connection_window));
  auto conn = std::make_shared<H2Connection>(core);
  // The driver holds the core and not the H2Connection. If it held the connection, the destructor
  // that stops the driver could not run while the driver does.
  conn->driver_ = base::spawn(ex, drive(core));
  return conn;
}

H2Connection::H2Connection(std::shared_ptr<H2Core> core) : core_(std::move(core)) {}

// Each H2Exchange keeps a reference to its connection, so this runs only after the last of them is
// gone.
H2Connection::~H2Connection() { driver_.abort(); }

// Means "takes no new request": after a GOAWAY it is true although running streams may still
// complete.
bool H2Connection::is_closed() const {
  std::lock_guard lock(core_->mu);
  return core_->closed || core_->goaway;
}

// Queues the request and returns at once, without waiting for it to be sent. With has_body the
// request stays open until send_body is called with end set; without it, send_body refuses any
// data.
base::Result<std::unique_ptr<H2Exchange>> H2Connection::submit(const H2Headers& head, bool has_body) {
  auto st = std::make_shared<H2StreamState>();
  std::vector<std::string> names;
  // The reserve is needed for correctness: nva points into these strings, and a reallocation would
  // move short ones, whose characters lie inside the string object.
  names.reserve(head.size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(head.size());
  for (const auto& [name, value] : head) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    names.push_back(std::move(lower));
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(names.back().data()),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), names.back().size(),
                             value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = read_body_source;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed || core_->goaway) return base::fail_other(std::string(kH2NotReadyText));
    auto id = nghttp2_submit_request(core_->session, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr,
                                     st.get());
    if (id < 0) return base::fail_other(std::string("http2 error: ") + nghttp2_strerror(id));
    st->id = id;
    if (!has_body) st->out_end = true;
    // Entered under the same lock as the submit, so the writer cannot process the stream before
    // the map owns its state.
    core_->streams.emplace(id, st);
  }
  core_->wake();
  return std::make_unique<H2Exchange>(shared_from_this(), std::move(st));
}

H2Exchange::H2Exchange(std::shared_ptr<H2Connection> connection, std::shared_ptr<H2StreamState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

// Gives up the stream. Unread bytes are returned to the connection window, as they would otherwise
// stay charged against the other streams, and a stream still open is cancelled. The map keeps the
// state until nghttp2 reports the close.
H2Exchange::~H2Exchange() {
  auto& core = *connection_->core_;
  {
    std::lock_guard lock(core.mu);
    if (core.closed) return;
    std::size_t unread = state_->body.size() - state_->body_pos;
    if (unread) nghttp2_session_consume_connection(core.session, unread);
    if (!state_->closed) nghttp2_submit_rst_stream(core.session, NGHTTP2_FLAG_NONE, state_->id, NGHTTP2_CANCEL);
  }
  core.wake();
}

// Queues the data and waits until nghttp2 has taken all of it, which does not mean that it has
// reached the peer. Calls must not overlap, and after one with end set any further call fails. An
// empty span with end set just finishes the body.
base::Task<base::VoidResult> H2Exchange::send_body(std::span<const std::uint8_t> data, bool end) {
  auto& core = *connection_->core_;
  {
    std::lock_guard lock(core.mu);
    if (state_->error) co_return std::unexpected(*state_->error);
    if (state_->closed || state_->out_end) co_return base::fail_other("http2 error: the request body has ended");
    state_->out.insert(state_->out.end(), data.begin(), data.end());
    state_->out_end = end;
    // Resumed only after the new bytes and the end mark are in place, because nghttp2 will call
    // read_body_source again on the strength of this.
    if (state_->deferred) {
      state_->deferred = false;
      nghttp2_session_resume_data(core.session, state_->id);
    }
  }
  core.wake();
  for (;;) {
    {
      std::lock_guard lock(core.mu);
      if (state_->error) co_return std::unexpected(*state_->error);
      // A stream that the server ended early takes no more body; what was
      // queued is dropped.
      if (state_->out.empty() || state_->closed) co_return base::VoidResult{};
    }
    auto [ec, v] = co_await state_->drained_rx.recv(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail_other(ec.message());
  }
}

// Waits for the final head. head_done is tested before the error, so a head that came in before a
// reset is still delivered, and the headers are copied, so a second call gives the same answer.
base::Task<base::Result<H2Response>> H2Exchange::response_head() {
  auto& core = *connection_->core_;
  for (;;) {
    {
      std::lock_guard lock(core.mu);
      if (state_->head_done) co_return H2Response{state_->status, state_->headers};
      if (state_->error) co_return std::unexpected(*state_->error);
      if (state_->closed || state_->ended) {
        co_return base::fail(base::IoErrorKind::UnexpectedEof, "stream closed before the response head");
      }
    }
    auto [ec, v] = co_await state_->notify_rx.recv(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail_other(ec.message());
  }
}

// Buffered bytes come before any error or end, so data that arrived ahead of a reset is not lost.
// With 20000 bytes held and a buffer of 16384, the calls return 16384, then 3616, then 0 once the
// stream has ended. An empty buffer also returns 0, which then does not mean the end.
base::Task<base::Result<std::size_t>> H2Exchange::read_body(std::span<std::uint8_t> buf) {
  auto& core = *connection_->core_;
  for (;;) {
    {
      std::lock_guard lock(core.mu);
      std::size_t avail = state_->body.size() - state_->body_pos;
      if (avail > 0 && !buf.empty()) {
        std::size_t n = std::min(avail, buf.size());
        std::memcpy(buf.data(), state_->body.data() + state_->body_pos, n);
        state_->body_pos += n;
        if (state_->body_pos == state_->body.size()) {
          state_->body.clear();
          state_->body_pos = 0;
        }
        if (!core.closed) {
          // Reading is what reopens the windows, the connection's and the stream's. A closed
          // stream has no window left to credit, but its bytes still count for the connection. The
          // wake lets the writer send the resulting WINDOW_UPDATE.
          nghttp2_session_consume_connection(core.session, n);
          if (!state_->closed) nghttp2_session_consume_stream(core.session, state_->id, n);
        }
        core.wake();
        co_return n;
      }
      if (state_->error) co_return std::unexpected(*state_->error);
      if (state_->ended || buf.empty()) co_return std::size_t{0};
      if (state_->closed) {
        co_return base::fail(base::IoErrorKind::UnexpectedEof, "stream closed before the response ended");
      }
    }
    auto [ec, v] = co_await state_->notify_rx.recv(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail_other(ec.message());
  }
}

}  // namespace zelmio::core::common::http
