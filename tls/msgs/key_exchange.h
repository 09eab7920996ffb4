#pragma once
// TLS 1.2 key-exchange parameters and the signed values of handshakes.

#include <variant>

#include "tls/msgs/codec.h"

namespace zelmio::tls::msgs {

// A signature scheme and a signature (16-bit length, may be empty): the body
// of CertificateVerify and the tail of a ServerKeyExchange.
struct DigitallySigned {
  SignatureScheme scheme{};
  Bytes signature;
  bool operator==(const DigitallySigned&) const = default;
};

[[nodiscard]] Decoded<DigitallySigned> digitally_signed_read(ByteReader& r);
void digitally_signed_encode(const DigitallySigned& value, Bytes& out);

struct EcdheServerParams {
  ECCurveType curve_type = ECCurveType::NamedCurve;
  NamedGroup named_group{};
  Bytes public_key;  // non-empty, at most 255 bytes
  bool operator==(const EcdheServerParams&) const = default;
};

struct DheServerParams {
  Bytes p;
  Bytes g;
  Bytes ys;  // the server's public value
  bool operator==(const DheServerParams&) const = default;
};

struct ServerKeyExchangeParams {
  std::variant<EcdheServerParams, DheServerParams> params;
  DigitallySigned signature;
  bool operator==(const ServerKeyExchangeParams&) const = default;
};

// A received ServerKeyExchange is kept as its bytes, because its layout
// depends on the suite; the TLS 1.2 handshake reads them once it is known.
struct ServerKeyExchangeBody {
  std::variant<Bytes, ServerKeyExchangeParams> value;
  bool operator==(const ServerKeyExchangeBody&) const = default;
};

// Every remaining byte, copied; never fails.
ServerKeyExchangeBody server_key_exchange_read_raw(ByteReader& r);
// Curve type 3 only (else UnsupportedCurveType), the group, a non-empty point.
[[nodiscard]] Decoded<EcdheServerParams> server_ecdh_params_read(ByteReader& r);
// p, g and Ys, each non-empty with a 16-bit length.
[[nodiscard]] Decoded<DheServerParams> server_dh_params_read(ByteReader& r);
void server_key_exchange_encode(const ServerKeyExchangeBody& body, Bytes& out);

}  // namespace zelmio::tls::msgs
