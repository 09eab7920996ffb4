#pragma once
// Session tickets: the TLS 1.2 NewSessionTicket and the TLS 1.3 one with its
// extensions. The ticket bytes are shared by reference count, so that stored
// sessions keep them without a copy.

#include <cstdint>
#include <memory>
#include <optional>

#include "tls/msgs/codec.h"

namespace zelmio::tls::msgs {

using SharedBytes = std::shared_ptr<const Bytes>;

// Only the early-data limit is kept.
struct NewSessionTicketExtensions {
  std::optional<std::uint32_t> max_early_data_size;
  bool operator==(const NewSessionTicketExtensions&) const = default;
};

struct Tls13NewSessionTicketPayload {
  std::uint32_t lifetime = 0;  // seconds
  std::uint32_t age_add = 0;
  Bytes nonce;
  SharedBytes ticket;  // non-empty
  NewSessionTicketExtensions extensions;
  bool operator==(const Tls13NewSessionTicketPayload& other) const;
};

struct Tls12NewSessionTicketPayload {
  std::uint32_t lifetime_hint = 0;  // seconds
  SharedBytes ticket;               // may be empty
  bool operator==(const Tls12NewSessionTicketPayload& other) const;
};

[[nodiscard]] Decoded<Tls13NewSessionTicketPayload> tls13_ticket_body_decode(ByteReader& r);
void tls13_ticket_body_encode(const Tls13NewSessionTicketPayload& ticket, Bytes& out);

[[nodiscard]] Decoded<Tls12NewSessionTicketPayload> tls12_new_session_ticket_read(ByteReader& r);
void tls12_new_session_ticket_encode(const Tls12NewSessionTicketPayload& ticket, Bytes& out);

// The extension block of a TLS 1.3 ticket: early_data with its limit, or empty.
void session_ticket_extensions_encode(std::optional<std::uint32_t> max_early_data_size, Bytes& out);

}  // namespace zelmio::tls::msgs
