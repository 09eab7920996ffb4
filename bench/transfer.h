#pragma once
// Bulk transfers for the end-to-end benchmarks: a sink that drains a
// connection and answers one byte at its end, and a sender that measures
// the MB/s of a given amount through any connected socket.

#include <chrono>
#include <utility>
#include <vector>

#include "tests/support/blocking_sockets.h"

namespace zelmio::bench {

inline constexpr std::size_t kTransferChunk = 256 * 1024;

// Reads everything until the client ends, then answers with one byte so the
// sender knows when the last byte has arrived.
inline void sink(testing::Sock& s) {
  testing::set_timeouts(s.get(), std::chrono::seconds(120));
  std::vector<std::uint8_t> buf(kTransferChunk);
  for (;;) {
    ssize_t r = ::recv(s.get(), buf.data(), buf.size(), 0);
    if (r <= 0) break;
  }
  s.send_text("k");
}

// Sends gib GiB through s to a sink; MB/s, or 0 when s is not connected or
// the transfer breaks.
inline double send_gib(testing::Sock s, double gib) {
  if (!s) return 0;
  std::vector<std::uint8_t> chunk(kTransferChunk, 0x5a);
  auto total = static_cast<std::size_t>(gib * 1024 * 1024 * 1024);
  auto start = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < total; sent += kTransferChunk) {
    if (!s.send_all(chunk)) return 0;
  }
  s.shutdown_write();
  s.recv_exact(1);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(total) / (1024.0 * 1024.0) / secs;
}

// A source for downloads: once the client's one request byte has come,
// sends `bytes` bytes and closes.
inline testing::TcpServer::Behaviour source(std::size_t bytes) {
  return [bytes](testing::Sock& s) {
    testing::set_timeouts(s.get(), std::chrono::seconds(120));
    if (!s.recv_exact(1)) return;
    std::vector<std::uint8_t> chunk(kTransferChunk, 0xa5);
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
      if (bytes - sent < chunk.size()) chunk.resize(bytes - sent);
      if (!s.send_all(chunk)) return;
    }
  };
}

// Asks a source for its bytes through s and reads them to the end; MB/s, or
// 0 when s is not connected or fewer than `bytes` bytes came.
inline double receive_all(testing::Sock s, std::size_t bytes) {
  if (!s) return 0;
  std::vector<std::uint8_t> buf(kTransferChunk);
  auto start = std::chrono::steady_clock::now();
  if (!s.send_text("g")) return 0;
  std::size_t got = 0;
  for (;;) {
    ssize_t r = ::recv(s.get(), buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got != bytes) return 0;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / secs;
}

}  // namespace zelmio::bench
