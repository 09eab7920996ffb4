/*
 * Turns the tagged errors of the Shadowsocks TCP codecs into text and into I/O errors. The display
 * functions build the full message from the numbers stored in the value, while the debug functions
 * give only the variant's name, with the wrapped error added for IoError. The conversions pass a
 * wrapped I/O error on with its kind intact; other variants keep only their display text, so their
 * kind cannot be told apart afterwards except by reading that text.
 */
#include "core/outbound/shadowsocks/tcprelay/error.h"

namespace zelmio::core::outbound::shadowsocks::tcprelay {

namespace {

// Digits come out lowest first, so each goes in front of the earlier ones: 26 gives "a", then
// "1a", then "0x1a". The do-while runs at least once, so zero prints as "0x0".
std::string lower_hex(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return "0x" + digits;
}

// timestamp - now as a signed number, without overflow for any two values.
std::string signed_difference(std::uint64_t timestamp, std::uint64_t now) {
  // Subtracting the smaller from the larger keeps the unsigned result from wrapping: timestamp 100
  // and now 130 take the branch below and give "-30".
  if (timestamp >= now) return std::to_string(timestamp - now);
  std::string text(1, '-');
  text += std::to_string(now - timestamp);
  return text;
}

}  // namespace

std::string SsAeadError::display() const {
  switch (kind_) {
    case Kind::IoError: return io_.display();
    case Kind::DecryptLengthError: return "decrypt length failed";
    case Kind::DecryptDataError: return "decrypt data failed";
    case Kind::DataTooLong:
      return "buffer size too large (" + lower_hex(size_) +
             "), AEAD encryption protocol requires buffer to be smaller than 0x3FFF, the higher two bits must be set "
             "to zero";
  }
  // Reached only when kind_ holds none of the listed values. The switch has no default label, so a
  // compiler can warn when a new Kind is not handled here.
  return {};
}

std::string SsAeadError::debug() const {
  switch (kind_) {
    case Kind::IoError: return "IoError(" + io_.display() + ")";
    case Kind::DecryptLengthError: return "DecryptLengthError";
    case Kind::DecryptDataError: return "DecryptDataError";
    case Kind::DataTooLong: return "DataTooLong";
  }
  return {};
}

base::IoError SsAeadError::to_io_error() const {
  if (kind_ == Kind::IoError) return io_;
  return base::IoError::other(display());
}

// a_ and b_ change meaning with the kind: expected and found for a short header or a wrong stream
// type, the packet's time and the local time for a timestamp. Each case must read them in the
// order its factory stored them.
std::string SsAead2022Error::display() const {
  switch (kind_) {
    case Kind::IoError: return io_.display();
    case Kind::HeaderTooShort:
      return "header too short, expecting " + std::to_string(a_) + " bytes, but found " + std::to_string(b_) +
             " bytes";
    case Kind::DecryptHeaderChunkError: return "decrypt header chunk failed";
    case Kind::DecryptDataError: return "decrypt data failed";
    case Kind::DecryptLengthError: return "decrypt length failed";
    case Kind::InvalidStreamType:
      return "invalid stream type, expecting " + lower_hex(a_) + ", but found " + lower_hex(b_);
    case Kind::InvalidTimestamp:
      return "invalid timestamp " + std::to_string(a_) + " - now " + std::to_string(b_) + " = " +
             signed_difference(a_, b_);
  }
  return {};
}

std::string SsAead2022Error::debug() const {
  switch (kind_) {
    case Kind::IoError: return "IoError(" + io_.display() + ")";
    case Kind::HeaderTooShort: return "HeaderTooShort";
    case Kind::DecryptHeaderChunkError: return "DecryptHeaderChunkError";
    case Kind::DecryptDataError: return "DecryptDataError";
    case Kind::DecryptLengthError: return "DecryptLengthError";
    case Kind::InvalidStreamType: return "InvalidStreamType";
    case Kind::InvalidTimestamp: return "InvalidTimestamp";
  }
  return {};
}

base::IoError SsAead2022Error::to_io_error() const {
  if (kind_ == Kind::IoError) return io_;
  return base::IoError::other(display());
}

base::IoError to_io_error(const SsStreamError& e) {
  if (const auto* io = std::get_if<base::IoError>(&e)) return *io;
  if (const auto* aead = std::get_if<SsAeadError>(&e)) return aead->to_io_error();
  // Only one alternative is left here. A further type added to SsStreamError needs its own test
  // above, or std::get throws std::bad_variant_access.
  return std::get<SsAead2022Error>(e).to_io_error();
}

base::IoError decrypt_failed_io_error() { return base::IoError::other("decrypt failed"); }

base::IoError early_eof_error() { return {base::IoErrorKind::UnexpectedEof, "early eof"}; }

base::IoError read_past_block_error() { return {base::IoErrorKind::InvalidInput, "read past the block"}; }

}  // namespace zelmio::core::outbound::shadowsocks::tcprelay
