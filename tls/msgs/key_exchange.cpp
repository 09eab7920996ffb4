/*
 * Reads and writes the TLS 1.2 ServerKeyExchange and its signature. A received body is first kept
 * raw by server_key_exchange_read_raw. Once the suite is known, the ECDHE or DHE reader takes the
 * parameters from those bytes and leaves the signature behind them for digitally_signed_read. The
 * encoder accepts either form, raw or typed.
 */
#include "tls/msgs/key_exchange.h"

namespace zelmio::tls::msgs {

Decoded<DigitallySigned> digitally_signed_read(ByteReader& r) {
  auto scheme = signature_scheme_read(r);
  if (!scheme) return refuse(scheme.error());
  auto signature = bytes_u16_read(r, false);
  if (!signature) return refuse(signature.error());
  return DigitallySigned{*scheme, std::move(*signature)};
}

void digitally_signed_encode(const DigitallySigned& value, Bytes& out) {
  enum_encode(value.scheme, out);
  payload_u16_encode(value.signature, out);
}

ServerKeyExchangeBody server_key_exchange_read_raw(ByteReader& r) {
  auto rest = r.rest();
  return ServerKeyExchangeBody{Bytes(rest.begin(), rest.end())};
}

Decoded<EcdheServerParams> server_ecdh_params_read(ByteReader& r) {
  auto curve_type = enum_read<ECCurveType>(r);
  if (!curve_type) return refuse(curve_type.error());
  // Checked before anything else is read, because the group code and point that follow are the
  // layout of a named curve only.
  if (*curve_type != ECCurveType::NamedCurve) return refuse(InvalidMessageKind::UnsupportedCurveType);
  auto group = named_group_read(r);
  if (!group) return refuse(group.error());
  auto point = bytes_u8_read(r, true);
  if (!point) return refuse(point.error());
  return EcdheServerParams{*curve_type, *group, std::move(*point)};
}

Decoded<DheServerParams> server_dh_params_read(ByteReader& r) {
  DheServerParams params;
  // The array order is the wire order. A failed field returns at once, so half-filled parameters
  // never reach the caller.
  for (Bytes* field : {&params.p, &params.g, &params.ys}) {
    auto value = bytes_u16_read(r, true);
    if (!value) return refuse(value.error());
    *field = std::move(*value);
  }
  return params;
}

void server_key_exchange_encode(const ServerKeyExchangeBody& body, Bytes& out) {
  // Raw bytes already form the complete body, so they go out without a length prefix.
  if (const auto* kept = std::get_if<Bytes>(&body.value)) {
    payload_encode(*kept, out);
    return;
  }
  const auto& typed = std::get<ServerKeyExchangeParams>(body.value);
  if (const auto* ecdhe = std::get_if<EcdheServerParams>(&typed.params)) {
    enum_encode(ecdhe->curve_type, out);
    enum_encode(ecdhe->named_group, out);
    payload_u8_encode(ecdhe->public_key, out);
  } else {
    const auto& dhe = std::get<DheServerParams>(typed.params);
    payload_u16_encode(dhe.p, out);
    payload_u16_encode(dhe.g, out);
    payload_u16_encode(dhe.ys, out);
  }
  digitally_signed_encode(typed.signature, out);
}

}  // namespace zelmio::tls::msgs
