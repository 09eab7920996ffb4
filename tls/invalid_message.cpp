/*
 * Turns a decode failure into its compact debug text. The kind selects a name from a table, and it
 * also decides which payload field, if one applies, is printed in parentheses after that name.
 */
#include "tls/invalid_message.h"

#include <array>

namespace zelmio::tls {

namespace {

// Indexed by the enumerator's value, so the order must match InvalidMessageKind: MissingData is 12
// and finds the thirteenth entry.
constexpr std::array<std::string_view, 28> kNames{
    "CertificatePayloadTooLarge",
    "HandshakePayloadTooLarge",
    "InvalidCcs",
    "InvalidContentType",
    "InvalidCertificateStatusType",
    "InvalidCertRequest",
    "InvalidDhParams",
    "InvalidEmptyPayload",
    "InvalidKeyUpdate",
    "InvalidServerName",
    "MessageTooLarge",
    "MessageTooShort",
    "MissingData",
    "MissingKeyExchange",
    "NoSignatureSchemes",
    "TrailingData",
    "UnexpectedMessage",
    "UnknownProtocolVersion",
    "UnsupportedCompression",
    "UnsupportedCurveType",
    "UnsupportedKeyExchangeAlgorithm",
    "EmptyTicketValue",
    "IllegalEmptyList",
    "IllegalEmptyValue",
    "DuplicateExtension",
    "PreSharedKeyIsNotFinalExtension",
    "UnknownHelloRetryRequestExtension",
    "UnknownCertificateExtension",
};

}  // namespace

// A value past the table makes at() throw std::out_of_range instead of reading beyond it.
std::string_view kind_name(InvalidMessageKind kind) { return kNames.at(static_cast<std::size_t>(kind)); }

bool InvalidMessage::fmt_debug(Fmt& f) const {
  auto name = kind_name(kind_);
  switch (kind_) {
    case InvalidMessageKind::MissingData:
    case InvalidMessageKind::TrailingData:
    case InvalidMessageKind::UnexpectedMessage:
    case InvalidMessageKind::IllegalEmptyList:
      return debug_tuple(f, name, [&](Fmt& inner) { return debug_quoted(inner, text_); });
    case InvalidMessageKind::DuplicateExtension:
      return debug_tuple(f, name, [&](Fmt& inner) { return debug_decimal(inner, extension_code_); });
    case InvalidMessageKind::UnsupportedKeyExchangeAlgorithm:
      return debug_tuple(f, name, [&](Fmt& inner) { return inner.write(debug_name(key_exchange_)); });
    // Kinds without a payload print the bare name; a new kind that carries one needs its own case,
    // or its payload is dropped from the text.
    default:
      return f.write(name);
  }
}

std::string InvalidMessage::debug_text() const {
  return collect_text([&](TextSink& sink) {
    Fmt f(sink, false);
    fmt_debug(f);
  });
}

}  // namespace zelmio::tls
