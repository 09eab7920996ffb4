#include "core/common/socks/messages.h"

#include <algorithm>
#include <cstdio>

#include "base/byte_order.h"
#include "base/utf8.h"

namespace zelmio::core::common::socks {

namespace {

using common::Decoded;
using common::NeedMore;

std::string hex_byte(std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%x", b);
  return buf;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::optional<Socks5Command> command_from_wire(std::uint8_t code) {
  if (code >= 1 && code <= 3) return static_cast<Socks5Command>(code - 1);
  return std::nullopt;
}

// Decodes the address that starts at `offset` of a message, turning its
// need-more into one for the whole message and its errors into Io.
template <class T>
DecodeResult<Address, T> decode_address_at(base::ByteView buf, std::size_t offset) {
  auto r = common::decode_stream_address(buf.subspan(std::min(offset, buf.size())));
  if (r.need_more()) return NeedMore{offset + r.needed()};
  if (r.failed()) return T(r.error());
  return Decoded<Address>{std::move(r.value()), offset + r.consumed()};
}

}  // namespace

std::string Socks5Reply::text() const {
  switch (code) {
    case kSucceeded: return "Succeeded";
    case kGeneralFailure: return "General failure";
    case kConnectionNotAllowed: return "Connection not allowed";
    case kNetworkUnreachable: return "Network unreachable";
    case kHostUnreachable: return "Host unreachable";
    case kConnectionRefused: return "Connection refused";
    case kTtlExpired: return "TTL expired";
    case kCommandNotSupported: return "Command not supported";
    case kAddressTypeNotSupported: return "Address type not supported";
    default: return "Other reply (" + std::to_string(code) + ")";
  }
}

std::string SocksError::display() const {
  return std::visit(
      Overloaded{
          [](const base::IoError& e) { return e.display(); },
          [](const AddressError& e) { return e.display(); },
          [](const UnsupportedSocksVersion& e) { return "unsupported socks version " + hex_byte(e.v); },
          [](const UnsupportedCommand& e) { return "unsupported command " + hex_byte(e.v); },
          [](const UnsupportedPasswdAuthVersion& e) {
            return "unsupported username/password authentication version " + hex_byte(e.v);
          },
          [](const PasswdAuthInvalidRequest&) { return std::string("username/password authentication invalid request"); },
          [](const Socks5Reply& r) { return r.text(); },
      },
      value());
}

Socks5Reply socks_error_reply(const SocksError& err) {
  if (const auto* io = err.get<base::IoError>()) {
    return {io->kind() == base::IoErrorKind::ConnectionRefused ? Socks5Reply::kConnectionRefused
                                                                : Socks5Reply::kGeneralFailure};
  }
  if (err.get<UnsupportedCommand>()) return {Socks5Reply::kCommandNotSupported};
  if (const auto* r = err.get<Socks5Reply>()) return *r;
  return {Socks5Reply::kGeneralFailure};
}

// ---- SOCKS5 writers --------------------------------------------------------

std::expected<void, base::IoError> socks5_write_handshake_request(std::span<const std::uint8_t> methods,
                                                                   base::Bytes& out) {
  if (methods.size() > 255) return std::unexpected(base::IoError(base::IoErrorKind::InvalidInput, "too many methods"));
  out.reserve(out.size() + 2 + methods.size());
  out.push_back(kSocks5Version);
  out.push_back(static_cast<std::uint8_t>(methods.size()));
  out.insert(out.end(), methods.begin(), methods.end());
  return {};
}

std::array<std::uint8_t, 2> socks5_encode_handshake_response(std::uint8_t method) {
  return {kSocks5Version, method};
}

std::array<std::uint8_t, 2> socks5_encode_auth_response(std::uint8_t status) { return {kAuthVersion, status}; }

std::expected<void, AddressError> socks5_write_request_header(Socks5Command cmd, const Address& addr,
                                                              base::Bytes& out) {
  if (const auto* d = addr.domain(); d && d->name.size() > common::kMaxDomainLen) {
    return std::unexpected(AddressError::domain_too_long(d->name.size()));
  }
  out.reserve(out.size() + 3 + common::address_encoded_len(addr));
  out.push_back(kSocks5Version);
  out.push_back(wire_code(cmd));
  out.push_back(0);
  return common::write_address(addr, out);
}

std::expected<base::Bytes, AddressError> socks5_encode_response_header(Socks5Reply reply, const Address& bound) {
  base::Bytes out;
  out.reserve(3 + common::address_encoded_len(bound));
  out.push_back(kSocks5Version);
  out.push_back(reply.code);
  out.push_back(0);
  if (auto w = common::write_address(bound, out); !w) return std::unexpected(w.error());
  return out;
}

// ---- SOCKS5 readers --------------------------------------------------------

DecodeResult<std::vector<std::uint8_t>, SocksError> socks5_decode_handshake_request(base::ByteView buf) {
  if (buf.size() < 2) return NeedMore{2};
  if (buf[0] != kSocks5Version) return SocksError(UnsupportedSocksVersion{buf[0]});
  std::size_t total = 2 + std::size_t{buf[1]};
  if (buf.size() < total) return NeedMore{total};
  return Decoded<std::vector<std::uint8_t>>{{buf.begin() + 2, buf.begin() + static_cast<std::ptrdiff_t>(total)},
                                            total};
}

DecodeResult<Socks5AuthRequest, SocksError> socks5_decode_auth_request(base::ByteView buf) {
  if (buf.size() < 2) return NeedMore{2};
  if (buf[0] != kAuthVersion) return SocksError(UnsupportedPasswdAuthVersion{buf[0]});
  std::size_t ulen = buf[1];
  if (ulen == 0) return SocksError(PasswdAuthInvalidRequest{});
  std::size_t plen_at = 2 + ulen;
  if (buf.size() < plen_at + 1) return NeedMore{plen_at + 1};
  std::size_t plen = buf[plen_at];
  if (plen == 0) return SocksError(PasswdAuthInvalidRequest{});
  std::size_t total = plen_at + 1 + plen;
  if (buf.size() < total) return NeedMore{total};
  auto user = buf.subspan(2, ulen);
  auto pass = buf.subspan(plen_at + 1, plen);
  return Decoded<Socks5AuthRequest>{
      {base::Bytes(user.begin(), user.end()), base::SecretBytes(base::Bytes(pass.begin(), pass.end()))}, total};
}

DecodeResult<Socks5Request, SocksError> socks5_decode_request_header(base::ByteView buf) {
  if (buf.size() < 3) return NeedMore{3};
  if (buf[0] != kSocks5Version) return SocksError(UnsupportedSocksVersion{buf[0]});
  auto cmd = command_from_wire(buf[1]);
  if (!cmd) return SocksError(UnsupportedCommand{buf[1]});
  auto addr = decode_address_at<SocksError>(buf, 3);
  if (!addr.done()) return addr.forward<Socks5Request, SocksError>();
  return Decoded<Socks5Request>{{*cmd, std::move(addr.value())}, addr.consumed()};
}

std::uint8_t socks5_choose_method(std::span<const std::uint8_t> offered, bool has_users) {
  auto offers = [&](std::uint8_t m) { return std::find(offered.begin(), offered.end(), m) != offered.end(); };
  if (has_users) return offers(kMethodUserPass) ? kMethodUserPass : kMethodNoAcceptable;
  // Without users a username/password exchange can only fail, so "no
  // authentication" wins wherever the client lists it.
  if (offers(kMethodNoAuth)) return kMethodNoAuth;
  if (offers(kMethodUserPass)) return kMethodUserPass;
  return kMethodNoAcceptable;
}

DecodeResult<std::uint8_t, SocksError> socks5_decode_handshake_response(base::ByteView buf) {
  if (buf.size() < 2) return NeedMore{2};
  if (buf[0] != kSocks5Version) return SocksError(UnsupportedSocksVersion{buf[0]});
  return Decoded<std::uint8_t>{buf[1], 2};
}

SocksError socks5_unexpected_method_error(std::uint8_t method) {
  return SocksError(base::IoError::other("socks5 server selected unsupported authentication method " +
                                         hex_byte(method)));
}

DecodeResult<Socks5ReplyHeader, SocksError> socks5_decode_response_header(base::ByteView buf) {
  if (buf.size() < 3) return NeedMore{3};
  if (buf[0] != kSocks5Version) return SocksError(UnsupportedSocksVersion{buf[0]});
  auto addr = decode_address_at<SocksError>(buf, 3);
  if (!addr.done()) return addr.forward<Socks5ReplyHeader, SocksError>();
  return Decoded<Socks5ReplyHeader>{{Socks5Reply{buf[1]}, std::move(addr.value())}, addr.consumed()};
}

}  // namespace zelmio::core::common::socks
