/*
 * Creates a kernel TUN adapter, configures it over rtnetlink and wraps its descriptor for
 * asynchronous packet transfer. The order is fixed: TUNSETIFF makes the interface exist, its name
 * then gives an index, and the address and link requests both need that index. A local owner holds
 * the descriptor until every step has succeeded, so an early return closes it, and the kernel
 * drops the non-persistent adapter with it. The netlink socket lives only during setup; afterwards
 * the device object keeps just the TUN descriptor.
 */
#include "platform/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelmio::platform {

namespace {

namespace asio = boost::asio;

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice, the second time perhaps hitting an unrelated file opened since.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands ownership to the caller: with -1 left behind, the destructor closes nothing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// One rtnetlink request, answered by its acknowledgement.
class Netlink {
 public:
  static base::Result<Netlink> open() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
    return Netlink(fd);
  }

  // Sends msg and blocks until the kernel acknowledges it. The caller has already filled in type,
  // length and any extra flags; the flags here are added with |= so that those survive.
  base::VoidResult request(nlmsghdr* msg) {
    // NLM_F_ACK makes the kernel answer success too; without it the loop below would wait forever
    // after a request that worked.
    msg->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    msg->nlmsg_seq = ++seq_;
    // nl_pid stays zero, which is the kernel's own netlink address.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_->get(), msg, msg->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return std::unexpected(base::IoError::from_errno(errno));
    }
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd_->get(), buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::IoError::from_errno(errno));
      }
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        // An acknowledgement also has type NLMSG_ERROR, with error 0. Messages carrying another
        // sequence number belong to something else and are passed over.
        if (h->nlmsg_seq != seq_ || h->nlmsg_type != NLMSG_ERROR) continue;
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (err->error == 0) return {};
        // The kernel reports errors as negative errno values, so -EPERM is turned back into EPERM.
        return std::unexpected(base::IoError::from_errno(-err->error));
      }
    }
  }

 private:
  explicit Netlink(int fd) : fd_(std::make_shared<Fd>(fd)) {}
  // Shared because Fd can be neither copied nor moved, while open() has to return a Netlink by
  // value inside a Result.
  std::shared_ptr<Fd> fd_;
  std::uint32_t seq_ = 0;
};

// Room for one message: header, the body of either kind, then attributes. ifaddrmsg (8 bytes) is
// shorter than ifinfomsg (16), so an address request's attributes begin at offset 24, still inside
// the union; nlmsg_len decides the position, not the attrs field.
struct Request {
  nlmsghdr header;
  union {
    ifaddrmsg addr;
    ifinfomsg link;
  };
  alignas(NLMSG_ALIGNTO) char attrs[256];
};

// Appends one attribute at the aligned end of the message and grows nlmsg_len to cover it. The
// length must already include the body, and the buffer behind msg must have room. An IPv4 address
// request grows from 24 to 32 to 40 bytes: each attribute is a 4-byte header plus 4 address bytes.
void add_attr(nlmsghdr* msg, unsigned short type, const void* data, std::size_t len) {
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(msg) + NLMSG_ALIGN(msg->nlmsg_len));
  rta->rta_type = type;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(rta), data, len);
  msg->nlmsg_len = NLMSG_ALIGN(msg->nlmsg_len) + RTA_ALIGN(rta->rta_len);
}

base::VoidResult add_address(Netlink& nl, int ifindex, const asio::ip::address& ip, std::uint8_t prefix) {
  Request req{};
  req.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  req.header.nlmsg_type = RTM_NEWADDR;
  // With REPLACE, an address that is already present is updated instead of failing with EEXIST.
  req.header.nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
  req.addr.ifa_family = ip.is_v4() ? AF_INET : AF_INET6;
  req.addr.ifa_prefixlen = prefix;
  req.addr.ifa_index = static_cast<unsigned>(ifindex);
  if (ip.is_v4()) {
    auto bytes = ip.to_v4().to_bytes();
    // For IPv4, IFA_LOCAL is the adapter's own address and IFA_ADDRESS the peer's; equal values
    // mean there is no separate peer. IPv6 needs IFA_ADDRESS alone.
    add_attr(&req.header, IFA_LOCAL, bytes.data(), bytes.size());
    add_attr(&req.header, IFA_ADDRESS, bytes.data(), bytes.size());
  } else {
    auto bytes = ip.to_v6().to_bytes();
    add_attr(&req.header, IFA_ADDRESS, bytes.data(), bytes.size());
  }
  return nl.request(&req.header);
}

base::VoidResult set_link(Netlink& nl, int ifindex, std::uint32_t mtu, bool up) {
  Request req{};
  req.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  req.header.nlmsg_type = RTM_NEWLINK;
  req.link.ifi_family = AF_UNSPEC;
  req.link.ifi_index = ifindex;
  // The change mask limits the request to the up bit, so the adapter's other flags keep their
  // values.
  req.link.ifi_change = IFF_UP;
  req.link.ifi_flags = up ? IFF_UP : 0;
  add_attr(&req.header, IFLA_MTU, &mtu, sizeof mtu);
  return nl.request(&req.header);
}

// Owns the TUN descriptor through asio, which closes it on destruction. The descriptor must be
// non-blocking, otherwise a read with no packet queued would hold up the executor's thread.
class LinuxTunDevice : public TunDevice {
 public:
  LinuxTunDevice(const base::Executor& ex, int fd, std::string name) : fd_(ex, fd), name_(std::move(name)) {}

  base::Task<base::Result<std::size_t>> read_packet(std::span<std::uint8_t> buf) override {
    // The span is captured, not its bytes, so the caller's buffer must stay alive until the task
    // finishes.
    return transfer(asio::posix::descriptor_base::wait_read,
                    [fd = fd_.native_handle(), buf] { return ::read(fd, buf.data(), buf.size()); });
  }

  base::Task<base::Result<std::size_t>> write_packet(base::ByteView packet) override {
    return transfer(asio::posix::descriptor_base::wait_write,
                    [fd = fd_.native_handle(), packet] { return ::write(fd, packet.data(), packet.size()); });
  }

  const std::string& name() const override { return name_; }

 private:
  // One packet's read or write, waiting while the device has none or no room.
  template <class Op>
  base::Task<base::Result<std::size_t>> transfer(asio::posix::descriptor_base::wait_type wait, Op op) {
    // The operation is tried first and readiness awaited only after EAGAIN, so queued packets cost
    // no wait. Waking up is only a hint: the loop tries again and may wait again.
    for (;;) {
      ssize_t n = op();
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(base::IoError::from_errno(errno));
      auto [ec] = co_await fd_.async_wait(wait, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(base::IoError::from_error_code(ec));
    }
  }

  asio::posix::stream_descriptor fd_;
  std::string name_;
};

}  // namespace

base::Result<std::unique_ptr<TunDevice>> create_tun_device(const base::Executor& ex, const TunDeviceConfig& config) {
  // IFNAMSIZ counts the terminating NUL, so with its value of 16 a name may have 15 bytes.
  if (config.name.empty() || config.name.size() >= IFNAMSIZ) {
    return base::fail(base::IoErrorKind::InvalidInput, "invalid tun device name");
  }
  Fd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(base::IoError::from_errno(errno));
  ifreq ifr{};
  // IFF_NO_PI leaves out the 4-byte packet information header, so each read or write starts
  // directly with the IP header.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // Copies no terminator; the zeroed ifr and the length check above supply it.
  std::memcpy(ifr.ifr_name, config.name.data(), config.name.size());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return std::unexpected(base::IoError::from_errno(errno));
  int ifindex = static_cast<int>(::if_nametoindex(config.name.c_str()));
  if (ifindex == 0) return std::unexpected(base::IoError::from_errno(errno));

  auto nl = Netlink::open();
  if (!nl) return std::unexpected(nl.error());
  if (auto r = add_address(*nl, ifindex, config.address, config.prefix); !r) return std::unexpected(r.error());
  if (auto r = set_link(*nl, ifindex, config.mtu, config.enabled); !r) return std::unexpected(r.error());
  // From release() on, the device owns the descriptor; otherwise fd would close it on return.
  return std::make_unique<LinuxTunDevice>(ex, fd.release(), config.name);
}

}  // namespace zelmio::platform
