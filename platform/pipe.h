#pragma once
// The control pipe, local clients only. On Linux it is a Unix stream socket at
// a path (mode 0600) whose clients must run as the service's own user or as
// root.

#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.h"
#include "base/task.h"

namespace zelmio::platform {

using PipeStream = boost::asio::local::stream_protocol::socket;

class PipeListener {
 public:
  // Creates the pipe instance; a stale socket file at the path is replaced.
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
  PipeListener(boost::asio::local::stream_protocol::acceptor acceptor, std::string path)
      : acceptor_(std::move(acceptor)), path_(std::move(path)) {}
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::string path_;
};

// The client side: opens the pipe at path.
base::Task<base::Result<PipeStream>> connect_pipe(const base::Executor& ex, const std::string& path);

// True when the peer of a connected pipe may drive the service.
bool peer_allowed(PipeStream& stream);

}  // namespace zelmio::platform
