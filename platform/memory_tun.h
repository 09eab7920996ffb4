#pragma once
// A TUN device in memory, for tests: packets put into `inject` are what
// the stack reads, packets the stack writes arrive on `written`. Writes can
// be refused on demand. When every injector is gone, reads fail, as a
// removed adapter's do.

#include <atomic>
#include <memory>
#include <utility>

#include "base/channel.h"
#include "platform/tun_device.h"

namespace zelmio::platform {

class MemoryTunDevice : public TunDevice {
 public:
  struct Ends {
    base::Sender<base::Bytes> inject;
    base::Receiver<base::Bytes> written;
    // While true, every write fails with a broken pipe.
    std::shared_ptr<std::atomic<bool>> refuse_writes;
  };

  // Channels of `capacity` packets each; a write into a full `written`
  // channel is lost, as a packet the system has no room for is.
  static std::pair<std::unique_ptr<MemoryTunDevice>, Ends> create(std::size_t capacity = 1024);

  base::Task<base::Result<std::size_t>> read_packet(std::span<std::uint8_t> buf) override;
  base::Task<base::Result<std::size_t>> write_packet(base::ByteView packet) override;
  const std::string& name() const override { return name_; }

 private:
  MemoryTunDevice(base::Receiver<base::Bytes> in, base::Sender<base::Bytes> out,
                  std::shared_ptr<std::atomic<bool>> refuse)
      : in_(std::move(in)), out_(std::move(out)), refuse_(std::move(refuse)) {}
  base::Receiver<base::Bytes> in_;
  base::Sender<base::Bytes> out_;
  std::shared_ptr<std::atomic<bool>> refuse_;
  std::string name_ = "memory-tun";
};

}  // namespace zelmio::platform
