/*
 * Converts certificate requests to and from bytes: three lists in fixed order for TLS 1.2, a
 * context followed by an extension block for TLS 1.3. The TLS 1.3 reader walks the block and hands
 * each extension it knows to read_once, which fills one optional field. The writers reserve each
 * length first and fill it in once the content is in the buffer. Neither reader checks that the
 * input ends after the message.
 */
#include "tls/msgs/cert_request.h"

namespace zelmio::tls::msgs {

namespace {

// The optional doubles as the marker for an extension already seen, so a repeat is refused before
// its body is parsed. The read has to use up the body; bytes left over are an error.
template <class T, class Read>
Decoded<void> read_once(std::optional<T>& field, ExtensionType type, ByteReader& body, Read&& read) {
  if (field) return refuse(InvalidMessage::duplicate_extension(code_of(type)));
  auto value = read(body);
  if (!value) return refuse(value.error());
  field = std::move(*value);
  return body.expect_empty("CertificateRequestExtensions");
}

// The callback must append to the same out, because the length covers whatever lands there between
// begin and finish. With two signature schemes the list takes 2 + 4 bytes, so the length says 6
// and the extension adds 10 bytes in total.
template <class WriteBody>
void write_extension(ExtensionType type, Bytes& out, WriteBody&& body) {
  extension_type_encode(type, out);
  auto length = LengthPlaceholder::begin(2, out);
  body();
  length.finish();
}

}  // namespace

Decoded<Tls12CertificateRequestPayload> tls12_certificate_request_read(ByteReader& r) {
  auto types = client_certificate_types_read(r);
  if (!types) return refuse(types.error());
  auto schemes = signature_schemes_read(r);
  if (!schemes) return refuse(schemes.error());
  auto authorities = distinguished_names_read(r);
  if (!authorities) return refuse(authorities.error());
  return Tls12CertificateRequestPayload{std::move(*types), std::move(*schemes), std::move(*authorities)};
}

void tls12_certificate_request_encode(const Tls12CertificateRequestPayload& request, Bytes& out) {
  client_certificate_types_encode(request.certificate_types, out);
  signature_schemes_encode(request.signature_schemes, out);
  distinguished_names_encode(request.certificate_authorities, out);
}

Decoded<Tls13CertificateRequestPayload> tls13_certificate_request_read(ByteReader& r) {
  auto context = bytes_u8_read(r, false);
  if (!context) return refuse(context.error());
  auto block = extension_block_read(r);
  if (!block) return refuse(block.error());
  CertificateRequestExtensions ext;
  ExtensionCodeSet others;
  while (block->any_left()) {
    auto raw = extension_read(*block);
    if (!raw) return refuse(raw.error());
    // Starts as success, so the default branch passes the check after the switch.
    Decoded<void> done;
    switch (raw->type) {
      case ExtensionType::SignatureAlgorithms:
        done = read_once(ext.signature_algorithms, raw->type, raw->body, signature_schemes_read);
        break;
      case ExtensionType::CertificateAuthorities:
        done = read_once(ext.certificate_authorities, raw->type, raw->body, distinguished_names_read);
        break;
      case ExtensionType::CompressCertificate:
        done = read_once(ext.compress_certificate, raw->type, raw->body, compression_algorithms_read);
        break;
      default:
        // Only the code is remembered, so that a second copy of an unknown extension is still
        // refused.
        if (!others.insert(code_of(raw->type))) return refuse(InvalidMessage::duplicate_extension(code_of(raw->type)));
        break;
    }
    if (!done) return refuse(done.error());
  }
  // Concerns a list that was sent but is empty; an absent extension passes.
  if (ext.signature_algorithms && ext.signature_algorithms->empty()) {
    return refuse(InvalidMessageKind::NoSignatureSchemes);
  }
  return Tls13CertificateRequestPayload{std::move(*context), std::move(ext)};
}

void tls13_certificate_request_encode(const Tls13CertificateRequestPayload& request, Bytes& out) {
  payload_u8_encode(request.context, out);
  certificate_request_extensions_encode(request.extensions, out);
}

void certificate_request_extensions_encode(const CertificateRequestExtensions& ext, Bytes& out) {
  // Written even when no field is set, which gives a zero length and nothing after it.
  auto block = LengthPlaceholder::begin(2, out);
  if (ext.signature_algorithms) {
    write_extension(ExtensionType::SignatureAlgorithms, out,
                    [&] { signature_schemes_encode(*ext.signature_algorithms, out); });
  }
  if (ext.certificate_authorities) {
    write_extension(ExtensionType::CertificateAuthorities, out,
                    [&] { distinguished_names_encode(*ext.certificate_authorities, out); });
  }
  if (ext.compress_certificate) {
    write_extension(ExtensionType::CompressCertificate, out,
                    [&] { compression_algorithms_encode(*ext.compress_certificate, out); });
  }
  block.finish();
}

}  // namespace zelmio::tls::msgs
