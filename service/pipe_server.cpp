#include "service/pipe_server.h"

#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/runtime.h"
#include "platform/pipe.h"
#include "service/dispatch.h"
#include "service/frame_io.h"

namespace zelmio::service {

namespace {

// Reads requests and queues them beside the events, so the session loop sees
// both in arrival order and a partly read frame is never lost to an event.
base::Task<void> session_reader(platform::PipeStream& stream, base::Sender<SessionItem> tx) {
  for (;;) {
    auto msg = co_await read_frame(stream);
    bool failed = !msg.has_value();
    if (!co_await tx.send(SessionItem{true, std::move(msg)})) co_return;
    if (failed) co_return;
  }
}

base::Task<void> session_loop(platform::PipeStream& stream, base::Receiver<SessionItem>& rx,
                              RequestHandler& handler, PipeTimings timings) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) co_return;
    if (!item->from_client) {
      auto w = co_await write_frame(stream, item->msg.value());
      if (!w) co_return;
      continue;
    }
    if (!item->msg) {
      base::log_debug("pipe", item->msg.error().display());
      co_await base::sleep_for(timings.read_failure_pause);
      co_return;
    }
    base::log_debug("pipe", "request " + std::to_string(static_cast<int>(item->msg->kind)));
    co_await handler.dispatch_app_msg(std::move(*item->msg));
  }
}

// Runs one session and returns only when nothing refers to the stream any more.
base::Task<void> run_session(platform::PipeStream& stream, base::Receiver<SessionItem>& rx,
                             base::Sender<SessionItem> reader_tx, RequestHandler& handler, PipeTimings timings) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Same strand as this loop: the stream is read and written by one strand.
  auto reader = base::spawn(ex, session_reader(stream, std::move(reader_tx)));
  co_await session_loop(stream, rx, handler, timings);
  platform::close_pipe(stream);
  reader.abort();
  (void)co_await reader.join();
}

// Errors after which the same accept can succeed: the descriptor table or
// memory was short for a moment, or the client left before it was taken.
bool accept_can_retry(const base::IoError& e) {
  return base::is_resource_exhaustion(e) || e.kind() == base::IoErrorKind::ConnectionAborted;
}

// The next client; a failure that is only a pause is waited out.
base::Task<base::Result<platform::PipeStream>> next_client(platform::PipeListener& listener, PipeTimings timings) {
  for (;;) {
    auto stream = co_await listener.accept();
    if (stream || !accept_can_retry(stream.error())) co_return stream;
    base::log_debug("pipe", "accept paused: " + stream.error().display());
    co_await base::sleep_for(timings.accept_retry_pause);
  }
}

}  // namespace

// While a session runs, every further client is refused at once: accepted
// and closed, so that nobody waits in the queue or writes into a void.
base::Task<void> refuse_clients(platform::PipeListener& listener, PipeTimings timings) {
  for (;;) {
    auto extra = co_await next_client(listener, timings);
    if (!extra) co_return;
    boost::system::error_code ignored;
    extra->close(ignored);
  }
}

base::Task<void> pipe_server(std::shared_ptr<ServiceShared> shared, std::string path, PipeTimings timings) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto handler = RequestHandler::start(ex);
  auto listener = platform::PipeListener::create(ex, path);
  if (!listener) {
    base::log_error("pipe", "cannot create the control pipe: " + listener.error().display());
    co_return;
  }
  for (;;) {
    base::log_debug("pipe", "waiting for a client");
    auto stream = co_await next_client(*listener, timings);
    if (!stream) {
      base::log_error("pipe", "cannot wait for a client: " + stream.error().display());
      co_return;
    }
    // One client at a time.
    auto refuser = base::spawn(ex, refuse_clients(*listener, timings));

    auto [tx, rx] = base::make_channel<SessionItem>(kSessionChannelCapacity);
    {
      auto guard = co_await shared->mutex->lock();
      shared->sender = tx;
    }
    base::log_debug("pipe", "session started");
    co_await run_session(*stream, rx, std::move(tx), *handler, timings);
    rx.close();
    refuser.abort();
    (void)co_await refuser.join();
    base::log_debug("pipe", "session ended");
  }
}

}  // namespace zelmio::service
