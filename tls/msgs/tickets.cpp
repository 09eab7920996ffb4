/*
 * Reads and writes the bodies of the TLS 1.2 and TLS 1.3 session ticket messages. The readers take
 * fields in wire order and return the first refusal they meet, so a payload is handed out only
 * when complete. Of the TLS 1.3 extension block just the early-data limit survives decoding, and
 * the encoder rebuilds the block from that limit alone. The encoders append to the caller's
 * buffer.
 */
#include "tls/msgs/tickets.h"

#include "tls/msgs/lists.h"

namespace zelmio::tls::msgs {

namespace {

// Compares tickets by content, so two separately decoded copies are equal. A null pointer equals
// only another null, not an empty ticket.
bool same_bytes(const SharedBytes& a, const SharedBytes& b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

// Lets the encoders write a null ticket as an empty one, with a length prefix of zero.
ByteView ticket_view(const SharedBytes& ticket) { return ticket ? ByteView(*ticket) : ByteView(); }

Decoded<NewSessionTicketExtensions> ticket_extensions_read(ByteReader& r) {
  auto block = extension_block_read(r);
  if (!block) return refuse(block.error());
  NewSessionTicketExtensions ext;
  ExtensionCodeSet seen;
  while (block->any_left()) {
    auto raw = extension_read(*block);
    if (!raw) return refuse(raw.error());
    auto code = code_of(raw->type);
    // The code is recorded before the type is examined, so a repeat is refused even for an
    // extension that is otherwise skipped.
    if (!seen.insert(code)) return refuse(InvalidMessage::duplicate_extension(code));
    if (raw->type != ExtensionType::EarlyData) continue;
    auto limit = raw->body.u32();
    if (!limit) return refuse(limit.error());
    // The early_data body must be exactly the four bytes of the limit; trailing bytes are refused.
    auto done = raw->body.expect_empty("NewSessionTicketExtensions");
    if (!done) return refuse(done.error());
    ext.max_early_data_size = *limit;
  }
  return ext;
}

}  // namespace

bool Tls13NewSessionTicketPayload::operator==(const Tls13NewSessionTicketPayload& other) const {
  return lifetime == other.lifetime && age_add == other.age_add && nonce == other.nonce &&
         same_bytes(ticket, other.ticket) && extensions == other.extensions;
}

bool Tls12NewSessionTicketPayload::operator==(const Tls12NewSessionTicketPayload& other) const {
  return lifetime_hint == other.lifetime_hint && same_bytes(ticket, other.ticket);
}

Decoded<Tls13NewSessionTicketPayload> tls13_ticket_body_decode(ByteReader& r) {
  Tls13NewSessionTicketPayload nst;
  auto lifetime = r.u32();
  if (!lifetime) return refuse(lifetime.error());
  auto age_add = r.u32();
  if (!age_add) return refuse(age_add.error());
  auto nonce = bytes_u8_read(r, false);
  if (!nonce) return refuse(nonce.error());
  auto ticket = bytes_u16_read(r, false);
  if (!ticket) return refuse(ticket.error());
  // Only the TLS 1.3 form refuses an empty ticket; the TLS 1.2 reader below accepts one.
  if (ticket->empty()) return refuse(InvalidMessageKind::EmptyTicketValue);
  auto ext = ticket_extensions_read(r);
  if (!ext) return refuse(ext.error());
  nst.lifetime = *lifetime;
  nst.age_add = *age_add;
  nst.nonce = std::move(*nonce);
  nst.ticket = std::make_shared<const Bytes>(std::move(*ticket));
  nst.extensions = *ext;
  return nst;
}

void tls13_ticket_body_encode(const Tls13NewSessionTicketPayload& ticket, Bytes& out) {
  u32_encode(ticket.lifetime, out);
  u32_encode(ticket.age_add, out);
  payload_u8_encode(ticket.nonce, out);
  payload_u16_encode(ticket_view(ticket.ticket), out);
  session_ticket_extensions_encode(ticket.extensions.max_early_data_size, out);
}

Decoded<Tls12NewSessionTicketPayload> tls12_new_session_ticket_read(ByteReader& r) {
  auto lifetime = r.u32();
  if (!lifetime) return refuse(lifetime.error());
  auto ticket = bytes_u16_read(r, false);
  if (!ticket) return refuse(ticket.error());
  return Tls12NewSessionTicketPayload{*lifetime, std::make_shared<const Bytes>(std::move(*ticket))};
}

void tls12_new_session_ticket_encode(const Tls12NewSessionTicketPayload& ticket, Bytes& out) {
  u32_encode(ticket.lifetime_hint, out);
  payload_u16_encode(ticket_view(ticket.ticket), out);
}

void session_ticket_extensions_encode(std::optional<std::uint32_t> max_early_data_size, Bytes& out) {
  // The block is written even without a limit, as a bare length of zero. With a limit it holds 2
  // bytes of type, 2 of body length and 4 of value, so the outer length is 8 and the whole takes
  // 10 bytes.
  auto block = LengthPlaceholder::begin(2, out);
  if (max_early_data_size) {
    extension_type_encode(ExtensionType::EarlyData, out);
    auto body = LengthPlaceholder::begin(2, out);
    u32_encode(*max_early_data_size, out);
    body.finish();
  }
  block.finish();
}

}  // namespace zelmio::tls::msgs
