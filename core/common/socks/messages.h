#pragma once
// The SOCKS5 stream messages the engine reads or writes, and the error
// machinery SOCKS4 shares (its codec is in socks4.h, the UDP datagram header in
// udp_header.h), as sans-I/O codecs: writers build a whole message in one
// buffer of exactly its size; readers decode from the front of the bytes a
// stream has delivered and answer NeedMore with the exact total they need next
// (see decode.h), so the socket code around them only reads, writes and closes.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"
#include "core/common/address.h"
#include "core/common/decode.h"

namespace zelmio::core::common::socks {

using common::Address;
using common::AddressError;
using common::DecodeResult;

// SOCKS5 constants.
inline constexpr std::uint8_t kSocks5Version = 5;
inline constexpr std::uint8_t kMethodNoAuth = 0;
inline constexpr std::uint8_t kMethodUserPass = 2;
inline constexpr std::uint8_t kMethodNoAcceptable = 0xFF;
inline constexpr std::uint8_t kAuthVersion = 1;
inline constexpr std::uint8_t kAuthSuccess = 0;
inline constexpr std::uint8_t kAuthFailure = 0xFF;

enum class Socks5Command : std::uint8_t { Connect = 0, Bind = 1, UdpAssociate = 2 };
inline std::uint8_t wire_code(Socks5Command c) { return static_cast<std::uint8_t>(static_cast<int>(c) + 1); }

// A SOCKS5 reply code: 0..8 are the named replies, any other byte is "Other".
struct Socks5Reply {
  std::uint8_t code = 0;

  static constexpr std::uint8_t kSucceeded = 0;
  static constexpr std::uint8_t kGeneralFailure = 1;
  static constexpr std::uint8_t kConnectionNotAllowed = 2;
  static constexpr std::uint8_t kNetworkUnreachable = 3;
  static constexpr std::uint8_t kHostUnreachable = 4;
  static constexpr std::uint8_t kConnectionRefused = 5;
  static constexpr std::uint8_t kTtlExpired = 6;
  static constexpr std::uint8_t kCommandNotSupported = 7;
  static constexpr std::uint8_t kAddressTypeNotSupported = 8;

  bool is_other() const { return code > 8; }
  // "Succeeded", ..., "Other reply (10)".
  std::string text() const;
  bool operator==(const Socks5Reply&) const = default;
};

// Variants shared by the two codec errors.
struct UnsupportedSocksVersion {
  std::uint8_t v;
  bool operator==(const UnsupportedSocksVersion&) const = default;
};
struct UnsupportedCommand {
  std::uint8_t v;
  bool operator==(const UnsupportedCommand&) const = default;
};
struct UnsupportedPasswdAuthVersion {
  std::uint8_t v;
  bool operator==(const UnsupportedPasswdAuthVersion&) const = default;
};
struct PasswdAuthInvalidRequest {
  bool operator==(const PasswdAuthInvalidRequest&) const = default;
};
struct HostNotUtf8 {
  bool operator==(const HostNotUtf8&) const = default;
};

// A codec error: one of its variants, a display text, and the I/O error it
// becomes outside the codec (an I/O error variant passes on unchanged; any
// other becomes kind Other showing the display text).
template <class Derived, class... Variants>
class CodecError {
 public:
  using Value = std::variant<Variants...>;

  template <class T>
  CodecError(T v)
    requires std::is_constructible_v<Value, T>
      : v_(std::move(v)) {}

  const Value& value() const { return v_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  base::IoError to_io_error() const {
    if (const auto* io = get<base::IoError>()) return *io;
    return base::IoError::other(static_cast<const Derived*>(this)->display());
  }
  bool operator==(const CodecError&) const = default;

 private:
  Value v_;
};

// The error of the SOCKS5 codec.
class SocksError : public CodecError<SocksError, base::IoError, AddressError, UnsupportedSocksVersion,
                                     UnsupportedCommand, UnsupportedPasswdAuthVersion, PasswdAuthInvalidRequest,
                                     Socks5Reply> {
 public:
  using CodecError::CodecError;
  // "unsupported socks version 0x4", "unsupported command 0x9", ...
  std::string display() const;
};


// The reply code that answers a SOCKS5 error: 5 for a refused connection,
// 7 for an unknown command, the code itself for a Reply, 1 otherwise.
Socks5Reply socks_error_reply(const SocksError& err);

// ---- SOCKS5 writers --------------------------------------------------------

// Greeting: 05, the number of methods, the methods. At most 255 methods.
[[nodiscard]] std::expected<void, base::IoError> socks5_write_handshake_request(std::span<const std::uint8_t> methods,
                                                                   base::Bytes& out);
// Method selection: 05, method.
std::array<std::uint8_t, 2> socks5_encode_handshake_response(std::uint8_t method);
// Username/password reply: 01, status.
std::array<std::uint8_t, 2> socks5_encode_auth_response(std::uint8_t status);
// Request: 05, command code, 00, address. Fails only for a name over 255 bytes.
[[nodiscard]] std::expected<void, AddressError> socks5_write_request_header(Socks5Command cmd, const Address& addr,
                                                              base::Bytes& out);
// Reply: 05, reply code, 00, bound address; sized 3 + the address length.
[[nodiscard]] std::expected<base::Bytes, AddressError> socks5_encode_response_header(Socks5Reply reply, const Address& bound);

// ---- SOCKS5 readers (server side) -----------------------------------------

// Greeting: the method list (possibly empty).
DecodeResult<std::vector<std::uint8_t>, SocksError> socks5_decode_handshake_request(base::ByteView buffered);

struct Socks5AuthRequest {
  base::Bytes username;
  base::SecretBytes password;
};
// Username/password request: version must be 1, neither length may be 0.
DecodeResult<Socks5AuthRequest, SocksError> socks5_decode_auth_request(base::ByteView buffered);

struct Socks5Request {
  Socks5Command command;
  Address address;
};
// Request: version 5, a command of 1..3, a reserved byte that is not checked,
// and the address; address errors come as Io ("address typr not support",
// "address read error").
DecodeResult<Socks5Request, SocksError> socks5_decode_request_header(base::ByteView buffered);

// The method a server with or without a user table picks from a greeting:
// with users the first username/password offer (never "no authentication");
// without users "no authentication" wherever the client lists it, else a
// username/password offer; kMethodNoAcceptable when neither is offered.
std::uint8_t socks5_choose_method(std::span<const std::uint8_t> offered, bool has_users);

// ---- SOCKS5 readers (client side, talking to an upstream server) ----------

// Method selection: the method the server chose; version must be 5.
DecodeResult<std::uint8_t, SocksError> socks5_decode_handshake_response(base::ByteView buffered);
// The upstream server chose a method other than "no authentication".
SocksError socks5_unexpected_method_error(std::uint8_t method);

struct Socks5ReplyHeader {
  Socks5Reply reply;
  Address bound;
};
// Reply: version 5, the reply code, a reserved byte and the bound address,
// which is read whatever the code says.
DecodeResult<Socks5ReplyHeader, SocksError> socks5_decode_response_header(base::ByteView buffered);

}  // namespace zelmio::core::common::socks
