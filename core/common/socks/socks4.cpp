/*
 * Turns buffered bytes into a SOCKS4 or SOCKS4a request, builds the eight-byte reply and words the
 * errors. The decoder keeps no state between calls: on short input it returns NeedMore with the
 * total that must be buffered, and the next call parses again from the first byte. A decoded
 * request comes with the count of bytes it used, so bytes after it stay with the caller.
 */
#include "core/common/socks/socks4.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "base/byte_order.h"
#include "base/utf8.h"

namespace zelmio::core::common::socks {

using common::NeedMore;

std::string Socks4ResultCode::text() const {
  switch (code) {
    case kGranted: return "request granted";
    case kRejectedOrFailed: return "request rejected or failed";
    case kCannotConnectToIdentd:
      return "request rejected because SOCKS server cannot connect to identd on the client";
    case kDifferentUserIds:
      return "request rejected because the client program and identd report different user-ids";
    default: return "other result code " + std::to_string(code);
  }
}

std::string Socks4Error::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, HostNotUtf8>) {
          return "host must be UTF-8 encoding";
        } else if constexpr (std::is_same_v<T, Socks4ResultCode>) {
          return e.text();
        } else {
          // The I/O and the version and command variants read as in SOCKS5.
          return SocksError(e).display();
        }
      },
      value());
}

DecodeResult<Socks4Request, Socks4Error> socks4_decode_request(base::ByteView buf) {
  // Eight bytes are the fixed part, which makes the indexing up to buf[7] valid. A wrong version
  // is therefore reported once eight bytes are there, not sooner.
  if (buf.size() < 8) return NeedMore{8};
  if (buf[0] != kSocks4Version) return Socks4Error(UnsupportedSocksVersion{buf[0]});
  if (buf[1] != 1 && buf[1] != 2) return Socks4Error(UnsupportedCommand{buf[1]});
  Socks5Command cmd = buf[1] == 1 ? Socks5Command::Connect : Socks5Command::Bind;
  auto port = base::load_be16(&buf[2]);
  base::Ipv4Octets ip{buf[4], buf[5], buf[6], buf[7]};

  // A field ended by a zero byte that starts at `from`: its end, or how many
  // bytes must be buffered to learn more.
  auto find_zero = [&](std::size_t from) -> std::variant<std::size_t, NeedMore, Socks4Error> {
    // The search ends at kSocks4MaxRequest even if more is buffered, so a closing zero byte is
    // accepted at index 8191 at the latest.
    auto limit = buf.begin() + static_cast<std::ptrdiff_t>(std::min(buf.size(), kSocks4MaxRequest));
    auto it = std::find(buf.begin() + static_cast<std::ptrdiff_t>(std::min(from, buf.size())), limit, 0);
    if (it != limit) return static_cast<std::size_t>(it - buf.begin());
    if (buf.size() >= kSocks4MaxRequest) {
      return Socks4Error(base::IoError(base::IoErrorKind::InvalidData, "socks4 request too long"));
    }
    // The zero may be the very next byte, so just one more is asked for: 20 bytes without it give
    // NeedMore{21}.
    return NeedMore{buf.size() + 1};
  };

  auto user_end = find_zero(8);
  if (auto* n = std::get_if<NeedMore>(&user_end)) return *n;
  if (auto* e = std::get_if<Socks4Error>(&user_end)) return *e;
  std::size_t uend = std::get<std::size_t>(user_end);
  base::Bytes user_id(buf.begin() + 8, buf.begin() + static_cast<std::ptrdiff_t>(uend));

  bool socks4a = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0;
  if (!socks4a) {
    // uend is the index of the zero byte, and the 1 counts that byte: an empty user id has uend 8
    // and uses 9 bytes.
    return common::Decoded<Socks4Request>{{cmd, Address(common::SocketAddrV4{ip, port}), std::move(user_id)},
                                          uend + 1};
  }
  auto host_end = find_zero(uend + 1);
  if (auto* n = std::get_if<NeedMore>(&host_end)) return *n;
  if (auto* e = std::get_if<Socks4Error>(&host_end)) return *e;
  std::size_t hend = std::get<std::size_t>(host_end);
  // The name lies between the two zero bytes: with uend 8 and hend 12 it is 12 - 8 - 1 = 3 bytes
  // long, and the request uses 13.
  auto host = base::as_text(buf.subspan(uend + 1, hend - uend - 1));
  if (!base::is_valid_utf8(host)) return Socks4Error(HostNotUtf8{});
  return common::Decoded<Socks4Request>{
      {cmd, Address(common::DomainName{std::string(host), port}), std::move(user_id)}, hend + 1};
}

std::array<std::uint8_t, 8> socks4_encode_response(Socks4ResultCode code) {
  return {0, code.code, 0, 0, 0, 0, 0, 0};
}

}  // namespace zelmio::core::common::socks
