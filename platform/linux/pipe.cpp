/*
 * Serves and opens local stream sockets at a file path. create clears a leftover socket, binds,
 * restricts the file's mode and only then listens; accept hands out connections from permitted
 * users, and close removes the socket file again. Errors come back as results, not exceptions from
 * the socket calls.
 */
#include "platform/pipe.h"

#include "base/asio_error.h"

#include <cerrno>
#include <filesystem>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelmio::platform {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

base::Result<PipeListener> PipeListener::create(const base::Executor& ex, const std::string& path) {
  std::error_code fec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && !std::filesystem::exists(parent, fec)) {
    std::filesystem::create_directories(parent, fec);
    if (fec) return std::unexpected(base::IoError::from_error_code(fec));
  }
  // Only a socket may be replaced; any other file at the path is left alone.
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link to a socket is refused too. A leftover
  // socket must go, since bind fails on an existing path.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::fail(base::IoErrorKind::AlreadyExists, "pipe path is taken by another file");
    ::unlink(path.c_str());
  }
  local::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(local(), ec);
  if (!ec) acceptor.bind(local::endpoint(path), ec);
  if (ec) return std::unexpected(base::io_error(ec));
  if (::chmod(path.c_str(), 0600) != 0) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(base::IoError::from_errno(err));
  }
  // Until this call connections are refused, so no client gets in before the mode is 0600.
  acceptor.listen(1, ec);
  if (ec) {
    ::unlink(path.c_str());
    return std::unexpected(base::io_error(ec));
  }
  return PipeListener(std::move(acceptor), path);
}

PipeListener::~PipeListener() { close(); }

bool peer_allowed(PipeStream& stream) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  // Compares the user the kernel recorded for the peer with our effective user; root is admitted
  // as well.
  return cred.uid == ::geteuid() || cred.uid == 0;
}

base::Task<base::Result<PipeStream>> PipeListener::accept() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(base::io_error(ec));
    if (peer_allowed(sock)) co_return std::move(sock);
    // A refused peer is dropped and the wait goes on, so the caller never sees it.
    boost::system::error_code ignored;
    sock.close(ignored);
  }
}

void PipeListener::close() {
  // Makes a second close harmless: the path is unlinked only by the listener that still holds the
  // open acceptor, not by one that was moved from.
  if (acceptor_.is_open()) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    ::unlink(path_.c_str());
  }
}

void close_pipe(PipeStream& stream) {
  boost::system::error_code ignored;
  stream.shutdown(PipeStream::shutdown_both, ignored);
  stream.close(ignored);
}

base::Task<base::Result<PipeStream>> connect_pipe(const base::Executor& ex, const std::string& path) {
  PipeStream sock(ex);
  auto [ec] = co_await sock.async_connect(local::endpoint(path), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(base::io_error(ec));
  co_return std::move(sock);
}

}  // namespace zelmio::platform
