#pragma once
// An HTTP/2 client connection over one of our byte streams; libnghttp2 does
// the frame layer, HPACK and flow control, we do the I/O. A task of its own
// drives the stream (reads feed the session, whatever the session wants to
// send is written) until the peer closes, a protocol or transport error
// occurs, or the last handle on the connection is gone.
//
//   auto c = H2Connection::start(std::move(stream), ex);
//   auto x = c->submit({{":method","GET"},{":scheme","https"},{":authority",host},{":path","/"}}, false);
//   auto head = co_await (*x)->response_head();
//   while (auto n = co_await (*x)->read_body(buf); n && *n > 0) ...
//
// Handles may be used from any task: the session sits behind one lock, and
// waiting for a stream's progress is a wait on a channel. Response bodies
// are flow-controlled by what the reader takes: the window opens again only
// for bytes read_body has handed out, so a slow reader holds back its
// stream, never the process's memory.
//
// Failures: a stream the peer resets ("stream reset: <code>"), a stream
// above the last one a GOAWAY keeps ("stream refused: ..."), a response
// head over the header-list limit ("response header list too large"), a
// connection that ends while a stream is open (the transport's error, or
// "connection closed"), a keep-alive ping left unanswered ("ping timed
// out"). After a GOAWAY the connection takes no new stream; the streams it
// keeps run to their end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "core/common/stream.h"

namespace zelmio::core::common::http {

using H2Headers = std::vector<std::pair<std::string, std::string>>;

struct H2Settings {
  std::uint32_t connection_window = 5242880;
  std::uint32_t stream_window = 2097152;
  // Our limit on one response head (names and values, 32 bytes each on top).
  std::uint32_t header_list_limit = 16384;
  // While streams are open: a ping this often, and the connection given up
  // when one stays unanswered this long.
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(15);
  std::chrono::steady_clock::duration ping_timeout = std::chrono::seconds(20);
};

struct H2Response {
  unsigned status = 0;
  H2Headers headers;  // names in lower case, as HTTP/2 carries them
};

inline constexpr std::string_view kH2NotReadyText = "connection was not ready";

class H2Connection;
struct H2Core;
struct H2StreamState;

// One request and its response on a connection. Dropping it before the
// response has ended resets the stream.
class H2Exchange {
 public:
  H2Exchange(std::shared_ptr<H2Connection> connection, std::shared_ptr<H2StreamState> state);
  ~H2Exchange();
  H2Exchange(const H2Exchange&) = delete;
  H2Exchange& operator=(const H2Exchange&) = delete;

  // Queues body bytes (end: the last of them) and waits until the
  // connection has taken them; only for an exchange submitted with a body.
  base::Task<base::VoidResult> send_body(std::span<const std::uint8_t> data, bool end);
  // The final response head (interim 1xx heads are skipped).
  base::Task<base::Result<H2Response>> response_head();
  // Body bytes into buf; 0 at the end of the body.
  base::Task<base::Result<std::size_t>> read_body(std::span<std::uint8_t> buf);

 private:
  std::shared_ptr<H2Connection> connection_;
  std::shared_ptr<H2StreamState> state_;
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  // The connection preface and our SETTINGS go out at once; the driving
  // task runs on its own strand of ex.
  static std::shared_ptr<H2Connection> start(AnyStream stream, const base::Executor& ex, H2Settings settings = {});
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // Opens a stream with the request head (pseudo-header fields first).
  // Refused with "connection was not ready" once the connection is closed or
  // a GOAWAY has come.
  [[nodiscard]] base::Result<std::unique_ptr<H2Exchange>> submit(const H2Headers& head, bool has_body);
  // Closed, failed, or told to go away: it takes no new stream.
  bool is_closed() const;

  explicit H2Connection(std::shared_ptr<H2Core> core);

 private:
  friend class H2Exchange;
  std::shared_ptr<H2Core> core_;
  base::JoinHandle<void> driver_;
};

}  // namespace zelmio::core::common::http
