/*
 * Holds decoded certificate requests as plain values and declares the functions that move them
 * between a ByteReader and an output buffer. The two versions have separate types because TLS 1.2
 * sends bare lists while TLS 1.3 sends a context and optional extensions. Encoders append to out
 * and return no error.
 */
#pragma once
// The server's request for a client certificate, in its TLS 1.2 and TLS 1.3
// layouts.

#include <optional>
#include <vector>

#include "tls/msgs/codec.h"
#include "tls/msgs/lists.h"

namespace zelmio::tls::msgs {

struct Tls12CertificateRequestPayload {
  std::vector<ClientCertificateType> certificate_types;
  std::vector<SignatureScheme> signature_schemes;
  std::vector<DistinguishedName> certificate_authorities;
  bool operator==(const Tls12CertificateRequestPayload&) const = default;
};

// Other extensions are skipped and not kept.
struct CertificateRequestExtensions {
  // An unset optional means the extension was not sent, which differs from a list that is present
  // but empty; the encoder writes only the fields that are set.
  std::optional<std::vector<SignatureScheme>> signature_algorithms;
  std::optional<std::vector<DistinguishedName>> certificate_authorities;
  std::optional<std::vector<CertificateCompressionAlgorithm>> compress_certificate;
  bool operator==(const CertificateRequestExtensions&) const = default;
};

struct Tls13CertificateRequestPayload {
  Bytes context;  // 0 to 255 bytes
  CertificateRequestExtensions extensions;
  bool operator==(const Tls13CertificateRequestPayload&) const = default;
};

[[nodiscard]] Decoded<Tls12CertificateRequestPayload> tls12_certificate_request_read(ByteReader& r);
void tls12_certificate_request_encode(const Tls12CertificateRequestPayload& request, Bytes& out);

[[nodiscard]] Decoded<Tls13CertificateRequestPayload> tls13_certificate_request_read(ByteReader& r);
void tls13_certificate_request_encode(const Tls13CertificateRequestPayload& request, Bytes& out);
void certificate_request_extensions_encode(const CertificateRequestExtensions& ext, Bytes& out);

}  // namespace zelmio::tls::msgs
