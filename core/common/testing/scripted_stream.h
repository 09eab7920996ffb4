#pragma once
// Test helpers for stream layers: an in-memory transport that serves reads
// from a script and records writes, and a runner for one coroutine.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/task.h"

namespace zelmio::core::common::testing {

// What a ScriptedStream does and saw; shared, so a test can look at it after
// the stream was moved into the layers above it.
struct Script {
  // Each read returns (the front of) the first entry: bytes, or an error.
  // When the script is empty, reads report the end of the stream.
  std::deque<std::variant<base::Bytes, base::IoError>> reads;
  // Largest count one write takes; 0 makes every write take nothing.
  std::size_t max_write = SIZE_MAX;
  std::optional<base::IoError> write_error;

  base::Bytes written;
  std::vector<std::size_t> write_sizes;      // per write call: bytes taken
  std::vector<std::size_t> read_requests;    // per read call: buffer size
  int shutdowns = 0;
  bool closed = false;

  void add_read(base::ByteView b) { reads.emplace_back(base::Bytes(b.begin(), b.end())); }
  void add_read(const base::Bytes& b) { reads.emplace_back(b); }
  void add_error(base::IoError e) { reads.emplace_back(std::move(e)); }
};

class ScriptedStream {
 public:
  explicit ScriptedStream(std::shared_ptr<Script> script) : s_(std::move(script)) {}

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    s_->read_requests.push_back(buf.size());
    if (s_->reads.empty()) co_return std::size_t{0};
    auto& front = s_->reads.front();
    if (auto* err = std::get_if<base::IoError>(&front)) {
      base::IoError e = *err;
      s_->reads.pop_front();
      co_return std::unexpected(std::move(e));
    }
    auto& bytes = std::get<base::Bytes>(front);
    std::size_t n = std::min(buf.size(), bytes.size());
    std::copy_n(bytes.begin(), n, buf.begin());
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (bytes.empty()) s_->reads.pop_front();
    co_return n;
  }

  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) {
    if (s_->write_error) co_return std::unexpected(*s_->write_error);
    std::size_t n = std::min(data.size(), s_->max_write);
    s_->written.insert(s_->written.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    s_->write_sizes.push_back(n);
    co_return n;
  }

  base::Task<base::VoidResult> shutdown_write() {
    ++s_->shutdowns;
    co_return base::VoidResult{};
  }
  void close() { s_->closed = true; }

 private:
  std::shared_ptr<Script> s_;
};

// Runs one coroutine to its end on a private io_context; rethrows what it
// threw.
template <class T>
T run(base::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) failure = e;
    else out.emplace(std::move(v));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace zelmio::core::common::testing
