#pragma once
// Why a received message failed to decode. Decoders return one of these and
// never anything else; the connection wraps it in TlsError::invalid_message.

#include <cstdint>
#include <string>
#include <string_view>

#include "tls/debug_text.h"
#include "tls/enums.h"

namespace zelmio::tls {

enum class InvalidMessageKind : std::uint8_t {
  CertificatePayloadTooLarge,
  HandshakePayloadTooLarge,
  InvalidCcs,
  InvalidContentType,
  InvalidCertificateStatusType,
  InvalidCertRequest,
  InvalidDhParams,
  InvalidEmptyPayload,
  InvalidKeyUpdate,
  InvalidServerName,
  MessageTooLarge,
  MessageTooShort,
  MissingData,  // names what was missing
  MissingKeyExchange,
  NoSignatureSchemes,
  TrailingData,  // names the structure that had bytes left over
  UnexpectedMessage,  // names the message
  UnknownProtocolVersion,
  UnsupportedCompression,
  UnsupportedCurveType,
  UnsupportedKeyExchangeAlgorithm,  // carries the key-exchange kind
  EmptyTicketValue,
  IllegalEmptyList,  // names the list
  IllegalEmptyValue,
  DuplicateExtension,  // carries the extension's 16-bit code
  PreSharedKeyIsNotFinalExtension,
  UnknownHelloRetryRequestExtension,
  UnknownCertificateExtension,
};

std::string_view kind_name(InvalidMessageKind kind);

class InvalidMessage {
 public:
  // A variant without payload.
  InvalidMessage(InvalidMessageKind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

  // The texts are static literals naming the field or structure concerned.
  static InvalidMessage missing_data(std::string_view what) { return {InvalidMessageKind::MissingData, what}; }
  static InvalidMessage trailing_data(std::string_view what) { return {InvalidMessageKind::TrailingData, what}; }
  static InvalidMessage unexpected_message(std::string_view what) {
    return {InvalidMessageKind::UnexpectedMessage, what};
  }
  static InvalidMessage illegal_empty_list(std::string_view what) {
    return {InvalidMessageKind::IllegalEmptyList, what};
  }
  static InvalidMessage unsupported_key_exchange_algorithm(KeyExchangeAlgorithm kx) {
    InvalidMessage m(InvalidMessageKind::UnsupportedKeyExchangeAlgorithm);
    m.key_exchange_ = kx;
    return m;
  }
  static InvalidMessage duplicate_extension(std::uint16_t code) {
    InvalidMessage m(InvalidMessageKind::DuplicateExtension);
    m.extension_code_ = code;
    return m;
  }

  InvalidMessageKind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::uint16_t extension_code() const { return extension_code_; }
  KeyExchangeAlgorithm key_exchange() const { return key_exchange_; }

  bool fmt_debug(Fmt& f) const;
  // Compact debug text, e.g. MissingData("u8") or DuplicateExtension(43).
  std::string debug_text() const;

  bool operator==(const InvalidMessage&) const = default;

 private:
  InvalidMessage(InvalidMessageKind kind, std::string_view text) : kind_(kind), text_(text) {}

  InvalidMessageKind kind_;
  std::string_view text_;
  std::uint16_t extension_code_ = 0;
  KeyExchangeAlgorithm key_exchange_ = KeyExchangeAlgorithm::DHE;
};

}  // namespace zelmio::tls
