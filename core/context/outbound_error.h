#pragma once
// The error value of the outbound layer: a kind and one owned message. Texts
// that name a link are redacted before they get here (base::redact_link).

#include <cstdint>
#include <string>

#include "base/error.h"

namespace zelmio::core::outbound {

class OutboundError {
 public:
  enum class Kind : std::uint8_t { UrlParseError, NotSupportProtocal, ShadowTlsErr, AnyTlsErr };

  OutboundError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static OutboundError url_parse(std::string m) { return {Kind::UrlParseError, std::move(m)}; }
  static OutboundError not_support_protocol(std::string m) { return {Kind::NotSupportProtocal, std::move(m)}; }
  static OutboundError shadow_tls(std::string m) { return {Kind::ShadowTlsErr, std::move(m)}; }
  static OutboundError any_tls(std::string m) { return {Kind::AnyTlsErr, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "parse outbound setting err:" + message, and so on by kind.
  std::string display() const;
  // UrlParseError("message"); the alternate form puts the quoted message on
  // its own indented line followed by a comma.
  std::string debug(bool alternate = false) const;
  // An I/O error of kind Other whose text is display().
  base::IoError to_io_error() const;

  bool operator==(const OutboundError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace zelmio::core::outbound
