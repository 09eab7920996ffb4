/*
 * Reads and writes certificate lists and the messages built around them. The TLS 1.2 chain and the
 * TLS 1.3 entries share one list length rule and differ in what an element holds: a bare
 * certificate, or a certificate with its own extension block. Readers stop at the first error and
 * return it without a partial result. Certificates and payloads are moved through as views where
 * possible, so ownership matters to whoever keeps them.
 */
#include "tls/msgs/certificate.h"

#include "tls/msgs/lists.h"

namespace zelmio::tls::msgs {

namespace {

// Shared by both versions, for reading and writing, so that they agree on the 24-bit list length.
// The limit of 65536 is far below the 16777215 such a prefix could express.
ListLengthKind certificate_list_kind() {
  return ListLengthKind::u24(kMaxCertificateListLength, InvalidMessageKind::CertificatePayloadTooLarge);
}

// The status_request extension of one entry: type 1 and a 24-bit response.
Decoded<Bytes> ocsp_extension_read(ByteReader& body) {
  auto type = enum_read<CertificateStatusType>(body);
  if (!type) return refuse(type.error());
  if (*type != CertificateStatusType::OCSP) return refuse(InvalidMessageKind::InvalidCertificateStatusType);
  auto response = payload_u24_read(body);
  if (!response) return refuse(response.error());
  auto done = body.expect_empty("CertificateExtensions");
  if (!done) return refuse(done.error());
  // Copied out, so the stapled response owns its bytes even while the certificate beside it may
  // still borrow the message.
  return response->to_vec();
}

// Reads the certificate and then its extension block, which has to be there even if its length is
// zero. An extension other than status_request fails the whole list instead of being skipped.
Decoded<CertEntry> entry_read(ByteReader& r) {
  auto cert = payload_u24_read(r);
  if (!cert) return refuse(cert.error());
  auto block = extension_block_read(r);
  if (!block) return refuse(block.error());
  CertEntry entry{std::move(*cert), std::nullopt};
  while (block->any_left()) {
    auto raw = extension_read(*block);
    if (!raw) return refuse(raw.error());
    if (raw->type != ExtensionType::StatusRequest) return refuse(InvalidMessageKind::UnknownCertificateExtension);
    // Tested before parsing; the optional itself records that a response was already seen.
    if (entry.ocsp_response) return refuse(InvalidMessage::duplicate_extension(code_of(raw->type)));
    auto response = ocsp_extension_read(raw->body);
    if (!response) return refuse(response.error());
    entry.ocsp_response = std::move(*response);
  }
  return entry;
}

}  // namespace

Decoded<CertChain> tls12_certificate_chain_read(ByteReader& r) {
  return list_read<CertificateDer>(r, certificate_list_kind(), payload_u24_read);
}

void tls12_certificate_chain_encode(const CertChain& chain, Bytes& out) {
  list_encode(chain, certificate_list_kind(), out,
              [](const CertificateDer& cert, Bytes& o) { payload_u24_encode(cert.bytes(), o); });
}

Decoded<Tls13CertificatePayload> certificate_entries_decode(ByteReader& r) {
  auto context = bytes_u8_read(r, false);
  if (!context) return refuse(context.error());
  auto entries = list_read<CertEntry>(r, certificate_list_kind(), entry_read);
  if (!entries) return refuse(entries.error());
  return Tls13CertificatePayload{std::move(*context), std::move(*entries)};
}

void certificate_entries_encode(const std::vector<CertEntry>& entries, Bytes& out) {
  list_encode(entries, certificate_list_kind(), out, [](const CertEntry& entry, Bytes& o) {
    payload_u24_encode(entry.cert.bytes(), o);
    // The block length is written for each entry, as zero when there is no response. For a
    // 100-byte response the body is 1 + 3 + 100 = 104 bytes, and with its type and length the
    // block is 108.
    auto block = LengthPlaceholder::begin(2, o);
    if (entry.ocsp_response) {
      extension_type_encode(ExtensionType::StatusRequest, o);
      auto body = LengthPlaceholder::begin(2, o);
      enum_encode(CertificateStatusType::OCSP, o);
      payload_u24_encode(*entry.ocsp_response, o);
      body.finish();
    }
    block.finish();
  });
}

std::vector<CertEntry> certificate_entries_from_chain(const CertChain& chain) {
  std::vector<CertEntry> entries;
  entries.reserve(chain.size());
  for (const auto& cert : chain) entries.push_back(CertEntry{cert, std::nullopt});
  return entries;
}

Decoded<CertificateStatusBody> certificate_status_read(ByteReader& r) {
  auto type = enum_read<CertificateStatusType>(r);
  if (!type) return refuse(type.error());
  if (*type != CertificateStatusType::OCSP) return refuse(InvalidMessageKind::InvalidCertificateStatusType);
  auto response = payload_u24_read(r);
  if (!response) return refuse(response.error());
  return CertificateStatusBody{*type, std::move(*response)};
}

void certificate_status_encode(const CertificateStatusBody& status, Bytes& out) {
  // The status_type field is not consulted; the reader accepts OCSP alone, so a decoded body
  // writes the same type again.
  enum_encode(CertificateStatusType::OCSP, out);
  payload_u24_encode(status.ocsp_response.bytes(), out);
}

// Two 24-bit lengths sit side by side on the wire: first the size after decompression, then the
// prefix of the compressed bytes. Their order must match compressed_certificate_encode.
Decoded<CompressedCertBody> compressed_certificate_read(ByteReader& r) {
  auto algorithm = enum_read<CertificateCompressionAlgorithm>(r);
  if (!algorithm) return refuse(algorithm.error());
  auto length = r.u24();
  if (!length) return refuse(length.error());
  auto compressed = payload_u24_read(r);
  if (!compressed) return refuse(compressed.error());
  return CompressedCertBody{*algorithm, *length, std::move(*compressed)};
}

void compressed_certificate_encode(const CompressedCertBody& body, Bytes& out) {
  enum_encode(body.algorithm, out);
  u24_encode(body.uncompressed_length, out);
  payload_u24_encode(body.compressed.bytes(), out);
}

// Works in place and keeps the order. It has to run while the received message is still alive,
// because the borrowed bytes are read here.
void cert_chain_into_owned(CertChain& chain) {
  for (auto& cert : chain) cert = payload_into_owned(std::move(cert));
}

// The clone does not prolong the life of the message; call cert_chain_into_owned on it if it has
// to outlast that.
CertChain cert_chain_clone(const CertChain& chain) { return chain; }

}  // namespace zelmio::tls::msgs
