#pragma once
// Certificates on the wire: the TLS 1.2 chain, TLS 1.3 entries with their
// stapled OCSP responses, CertificateStatus and CompressedCertificate bodies.
// Decoded certificates borrow the received message; a chain kept beyond it
// must first be made owned.

#include <cstdint>
#include <optional>
#include <vector>

#include "tls/msgs/codec.h"

namespace zelmio::tls::msgs {

using CertificateDer = PayloadBytes;
// End-entity certificate first.
using CertChain = std::vector<CertificateDer>;

// The largest certificate list we read.
inline constexpr std::uint32_t kMaxCertificateListLength = 65536;

struct CertEntry {
  CertificateDer cert;
  std::optional<Bytes> ocsp_response;  // the only per-certificate extension kept
  bool operator==(const CertEntry&) const = default;
};

struct Tls13CertificatePayload {
  Bytes context;  // certificate request context, 0 to 255 bytes
  std::vector<CertEntry> entries;
  bool operator==(const Tls13CertificatePayload&) const = default;
};

struct CertificateStatusBody {
  CertificateStatusType status_type = CertificateStatusType::OCSP;
  PayloadBytes ocsp_response;
  bool operator==(const CertificateStatusBody&) const = default;
};

struct CompressedCertBody {
  CertificateCompressionAlgorithm algorithm{};
  std::uint32_t uncompressed_length = 0;  // 24 bits, not checked here
  PayloadBytes compressed;
  bool operator==(const CompressedCertBody&) const = default;
};

[[nodiscard]] Decoded<CertChain> tls12_certificate_chain_read(ByteReader& r);
void tls12_certificate_chain_encode(const CertChain& chain, Bytes& out);

// Context, then the entries; only status_request (OCSP) is accepted as an
// entry extension.
[[nodiscard]] Decoded<Tls13CertificatePayload> certificate_entries_decode(ByteReader& r);
// The entry list only; the context is written before it by the caller.
void certificate_entries_encode(const std::vector<CertEntry>& entries, Bytes& out);
// One entry per certificate, in chain order, with no OCSP response.
std::vector<CertEntry> certificate_entries_from_chain(const CertChain& chain);

[[nodiscard]] Decoded<CertificateStatusBody> certificate_status_read(ByteReader& r);
void certificate_status_encode(const CertificateStatusBody& status, Bytes& out);

[[nodiscard]] Decoded<CompressedCertBody> compressed_certificate_read(ByteReader& r);
void compressed_certificate_encode(const CompressedCertBody& body, Bytes& out);

// Every borrowed certificate replaced by an owned copy.
void cert_chain_into_owned(CertChain& chain);
// Owned certificates are copied, borrowed ones keep pointing at their bytes.
CertChain cert_chain_clone(const CertChain& chain);

}  // namespace zelmio::tls::msgs
