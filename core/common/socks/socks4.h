#pragma once
// SOCKS4 and SOCKS4a requests and replies, as sans-I/O codecs in the manner of
// the SOCKS5 ones (see messages.h, which holds the error machinery the two
// share).

#include <array>
#include <cstdint>
#include <string>

#include "core/common/socks/messages.h"

namespace zelmio::core::common::socks {

inline constexpr std::uint8_t kSocks4Version = 4;

// A SOCKS4 result code: 90..93 are named, any other byte is "other".
struct Socks4ResultCode {
  std::uint8_t code = 90;

  static constexpr std::uint8_t kGranted = 90;
  static constexpr std::uint8_t kRejectedOrFailed = 91;
  static constexpr std::uint8_t kCannotConnectToIdentd = 92;
  static constexpr std::uint8_t kDifferentUserIds = 93;

  std::string text() const;
  bool operator==(const Socks4ResultCode&) const = default;
};


// The error of the SOCKS4 codec.
class Socks4Error : public CodecError<Socks4Error, base::IoError, HostNotUtf8, UnsupportedSocksVersion,
                                      UnsupportedCommand, Socks4ResultCode> {
 public:
  using CodecError::CodecError;
  std::string display() const;
};

// The longest request accepted, user id and host name included: the size of
// the inbound's read buffer. A peer that sends more without the terminating
// zero bytes is refused instead of being buffered without bound.
inline constexpr std::size_t kSocks4MaxRequest = 8192;

struct Socks4Request {
  Socks5Command command;  // Connect or Bind
  Address destination;    // DSTIP:DSTPORT, or the SOCKS4a host name and DSTPORT
  base::Bytes user_id;
};
// VN 4, CD 1 or 2, port, IPv4 address (0.0.0.x with x != 0 announces a host
// name), user id and, for SOCKS4a, host name, each ended by a zero byte.
DecodeResult<Socks4Request, Socks4Error> socks4_decode_request(base::ByteView buffered);

// Reply: 00, the result code, six zero bytes.
std::array<std::uint8_t, 8> socks4_encode_response(Socks4ResultCode code);

}  // namespace zelmio::core::common::socks
