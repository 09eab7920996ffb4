#include "platform/pipe.h"

#include <windows.h>
#include <sddl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>

#include "base/asio_error.h"
#include "platform/windows/pipe_security.h"
#include "platform/windows/wide.h"

namespace zelmio::platform {

namespace asio = boost::asio;

namespace {

base::IoError last_error() { return base::system_error(static_cast<int>(GetLastError())); }

base::Result<PipeStream> create_instance(const base::Executor& ex, const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win::kPipeSddl, SDDL_REVISION_1, &sd, nullptr)) {
    return std::unexpected(last_error());
  }
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd;
  sa.bInheritHandle = FALSE;
  HANDLE h = CreateNamedPipeW(win::widen(path).c_str(), win::kPipeOpenMode, win::kPipeMode, win::kPipeInstances,
                              win::kPipeBufferSize, win::kPipeBufferSize, 0, &sa);
  auto err = last_error();
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(err);
  PipeStream stream(ex);
  boost::system::error_code ec;
  stream.assign(h, ec);  // registers the instance with the I/O completion port
  if (ec) {
    CloseHandle(h);
    return std::unexpected(base::io_error(ec));
  }
  return stream;
}

// ConnectNamedPipe on the completion port. A client that connected before
// the call (ERROR_PIPE_CONNECTED) or connected and already left its end
// (ERROR_NO_DATA) counts as connected; the session then sees the rest.
template <class Token>
auto async_connect_client(PipeStream& pipe, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&pipe](auto handler) {
        asio::windows::overlapped_ptr op(pipe.get_executor(), std::move(handler));
        BOOL ok = ConnectNamedPipe(pipe.native_handle(), op.get());
        DWORD err = GetLastError();
        if (ok || err == ERROR_IO_PENDING) {
          op.release();  // the completion arrives through the port
        } else if (err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA) {
          op.complete(boost::system::error_code(), 0);
        } else {
          op.complete(boost::system::error_code(static_cast<int>(err), boost::system::system_category()), 0);
        }
      },
      token);
}

}  // namespace

base::Result<PipeListener> PipeListener::create(const base::Executor& ex, const std::string& path) {
  auto instance = create_instance(ex, path);
  if (!instance) return std::unexpected(instance.error());
  return PipeListener(ex, path, std::move(*instance));
}

PipeListener::~PipeListener() { close(); }

bool peer_allowed(PipeStream&) {
  // The instance's access list already admits LocalSystem and the
  // Administrators alone, and its mode refuses remote clients.
  return true;
}

base::Task<base::Result<PipeStream>> PipeListener::accept() {
  if (closed_) co_return base::fail(base::IoErrorKind::NotConnected, "pipe listener closed");
  if (!instance_.is_open()) {
    // One instance at a time: while a session holds the last one, this fails
    // with the system's "all pipe instances are busy", refusing the client.
    auto fresh = create_instance(ex_, path_);
    if (!fresh) co_return std::unexpected(fresh.error());
    instance_ = std::move(*fresh);
  }
  auto [ec, n] = co_await async_connect_client(instance_, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) {
    boost::system::error_code ignored;
    instance_.close(ignored);
    co_return std::unexpected(base::io_error(ec));
  }
  PipeStream connected = std::move(instance_);
  instance_ = PipeStream(ex_);
  co_return std::move(connected);
}

void PipeListener::close() {
  closed_ = true;
  if (instance_.is_open()) {
    boost::system::error_code ignored;
    instance_.close(ignored);
  }
}

void close_pipe(PipeStream& stream) {
  if (!stream.is_open()) return;
  // Unread bytes of the client are dropped with the instance.
  DisconnectNamedPipe(stream.native_handle());
  boost::system::error_code ignored;
  stream.close(ignored);
}

base::Task<base::Result<PipeStream>> connect_pipe(const base::Executor& ex, const std::string& path) {
  // The client lets the service identify it but never act in its name.
  HANDLE h = CreateFileW(win::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (h == INVALID_HANDLE_VALUE) co_return std::unexpected(last_error());
  PipeStream stream(ex);
  boost::system::error_code ec;
  stream.assign(h, ec);
  if (ec) {
    CloseHandle(h);
    co_return std::unexpected(base::io_error(ec));
  }
  co_return std::move(stream);
}

}  // namespace zelmio::platform
