#pragma once
// The control pipe, local clients only. On Linux it is a Unix stream socket at
// a path (mode 0600) whose clients must run as the service's own user or as
// root. On Windows it is the named pipe of that name, one instance at a
// time, open to LocalSystem and the Administrators group alone and closed to
// remote clients; while a session holds the instance, further clients are
// refused by the system.

#include <string>

#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/local/stream_protocol.hpp>
#endif

#include "base/error.h"
#include "base/task.h"

namespace zelmio::platform {

#ifdef _WIN32
using PipeStream = boost::asio::windows::stream_handle;
#else
using PipeStream = boost::asio::local::stream_protocol::socket;
#endif

class PipeListener {
 public:
  // Creates the pipe instance; a stale socket file at the path is replaced.
  // On Windows a name already held by another process is refused.
  [[nodiscard]] static base::Result<PipeListener> create(const base::Executor& ex, const std::string& path);

  PipeListener(PipeListener&&) noexcept = default;
  PipeListener& operator=(PipeListener&&) noexcept = default;
  ~PipeListener();

  // Waits for one client that passes the credential check; clients that do
  // not are closed at once and the wait goes on.
  base::Task<base::Result<PipeStream>> accept();

  // Stops accepting and removes the path.
  void close();

 private:
#ifdef _WIN32
  // The instance waiting for a client; a fresh one is created for each
  // accept once the previous client has taken its own.
  PipeListener(base::Executor ex, std::string path, PipeStream instance)
      : ex_(std::move(ex)), path_(std::move(path)), instance_(std::move(instance)) {}
  base::Executor ex_;
  std::string path_;
  PipeStream instance_;
  bool closed_ = false;
#else
  PipeListener(boost::asio::local::stream_protocol::acceptor acceptor, std::string path)
      : acceptor_(std::move(acceptor)), path_(std::move(path)) {}
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::string path_;
#endif
};

// The client side: opens the pipe at path.
base::Task<base::Result<PipeStream>> connect_pipe(const base::Executor& ex, const std::string& path);

// True when the peer of a connected pipe may drive the service.
bool peer_allowed(PipeStream& stream);

// Ends a session's pipe at once, both ways; errors are of no interest then.
void close_pipe(PipeStream& stream);

}  // namespace zelmio::platform
