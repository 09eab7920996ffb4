/*
 * Joins a pair of bounded channels into a packet device: the device receives from one and sends
 * into the other, while the caller gets the opposite ends. A shared atomic flag lets the caller
 * switch write failures on and off while the device is in use.
 */
#include "platform/memory_tun.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelmio::platform {

std::pair<std::unique_ptr<MemoryTunDevice>, MemoryTunDevice::Ends> MemoryTunDevice::create(std::size_t capacity) {
  auto [inject, in] = base::make_channel<base::Bytes>(capacity);
  auto [out, written] = base::make_channel<base::Bytes>(capacity);
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  // The constructor is private, which rules out make_unique. The flag is copied here, so that the
  // device and Ends refer to the same one.
  std::unique_ptr<MemoryTunDevice> device(new MemoryTunDevice(std::move(in), std::move(out), refuse));
  return {std::move(device), Ends{std::move(inject), std::move(written), std::move(refuse)}};
}

base::Task<base::Result<std::size_t>> MemoryTunDevice::read_packet(std::span<std::uint8_t> buf) {
  auto [ec, packet] = co_await in_.recv(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec || !packet) co_return base::fail(base::IoErrorKind::BrokenPipe, "tun device removed");
  std::size_t n = std::min(buf.size(), packet->size());
  // The guard keeps memcpy away from the possibly null pointers of an empty buffer or packet.
  if (n > 0) std::memcpy(buf.data(), packet->data(), n);
  co_return n;
}

// The flag is checked before anything is sent. try_send does not wait and its outcome is ignored,
// so the full packet size is returned even when the packet was dropped.
base::Task<base::Result<std::size_t>> MemoryTunDevice::write_packet(base::ByteView packet) {
  if (refuse_->load()) co_return base::fail(base::IoErrorKind::BrokenPipe, "tun device refuses writes");
  (void)out_.try_send(base::Bytes(packet.begin(), packet.end()));
  co_return packet.size();
}

}  // namespace zelmio::platform
