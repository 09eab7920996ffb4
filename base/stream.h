#pragma once
// The byte-stream shape every layer of an outbound connection shares, so that
// protocol layers stack over each other (Shadowsocks over HTTP obfuscation
// over TCP) and a relay can hold any of them:
//
//   read_some(buf)    -> bytes placed at the front of buf; 0 is the end of the
//                        stream (never asked with an empty buf by a caller
//                        that wants to tell the two apart)
//   write_some(data)  -> bytes taken from the front of data, at least 1 for a
//                        non-empty slice; a layer that gets 0 back from the
//                        layer under it treats that as an error
//   shutdown_write()  -> half-close: the peer sees the end of our data, our
//                        reading goes on
//   close()           -> closes the connection at once; pending operations
//                        end with an error
//
// A layer that holds written bytes back (TLS records) also has
//   flush()           -> sends what it holds
// and the others need none: AnyStream's flush completes at once for them.
//
// A stream allows one read and one write in flight at the same time (the two
// directions of a relay), never two of the same kind. An operation whose
// coroutine is abandoned half way keeps what it already read or wrote in the
// stream's state, so the next call of the same kind goes on from there.
//
// TLS streams and the engine's protocol layers are all of this shape, and
// each takes the one under it as any AsyncStream.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task.h"

namespace zelmio::base {

template <class T>
concept AsyncStream = requires(T& s, std::span<std::uint8_t> in, std::span<const std::uint8_t> out) {
  { s.read_some(in) } -> std::same_as<Task<Result<std::size_t>>>;
  { s.write_some(out) } -> std::same_as<Task<Result<std::size_t>>>;
  { s.shutdown_write() } -> std::same_as<Task<VoidResult>>;
  { s.close() } -> std::same_as<void>;
};

// The text of a write that took nothing; the kind says who noticed it.
inline constexpr std::string_view kWriteZeroText = "write zero byte into writer";
inline constexpr std::string_view kEarlyEofText = "early eof";

// Writes all of data. A layer that takes nothing ends it with an error of
// `zero_kind` (WriteZero for a relay; the protocol layers use UnexpectedEof).
template <AsyncStream S>
Task<VoidResult> write_all(S& stream, std::span<const std::uint8_t> data,
                         IoErrorKind zero_kind = IoErrorKind::WriteZero) {
  while (!data.empty()) {
    auto n = co_await stream.write_some(data);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return fail(zero_kind, std::string(kWriteZeroText));
    data = data.subspan(*n);
  }
  co_return VoidResult{};
}

// Fills all of buf; an end of stream before that is an UnexpectedEof error.
template <AsyncStream S>
Task<VoidResult> read_exact(S& stream, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return fail(IoErrorKind::UnexpectedEof, std::string(kEarlyEofText));
    buf = buf.subspan(*n);
  }
  co_return VoidResult{};
}

}  // namespace zelmio::base
