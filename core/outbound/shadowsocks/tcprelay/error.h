#pragma once
// What the Shadowsocks TCP readers and writers report. Inside the codecs an
// error is one of these small tagged values; at the stream's edge every one
// of them becomes an I/O error: an IoError variant hands on its own I/O
// error, any other variant becomes an error of kind Other showing its text.

#include <cstdint>
#include <string>
#include <variant>

#include "base/error.h"

namespace zelmio::core::outbound::shadowsocks::tcprelay {

// Errors of the AEAD methods (35 to 37).
class SsAeadError {
 public:
  enum class Kind : std::uint8_t { IoError, DecryptLengthError, DecryptDataError, DataTooLong };

  static SsAeadError io(base::IoError e) {
    SsAeadError r(Kind::IoError);
    r.io_ = std::move(e);
    return r;
  }
  static SsAeadError decrypt_length() { return SsAeadError(Kind::DecryptLengthError); }
  static SsAeadError decrypt_data() { return SsAeadError(Kind::DecryptDataError); }
  static SsAeadError data_too_long(std::size_t size) {
    SsAeadError r(Kind::DataTooLong);
    r.size_ = size;
    return r;
  }

  Kind kind() const { return kind_; }
  std::string display() const;
  // The variant's name; an IoError shows its I/O error in brackets.
  std::string debug() const;
  base::IoError to_io_error() const;

 private:
  explicit SsAeadError(Kind k) : kind_(k) {}
  Kind kind_;
  base::IoError io_;
  std::size_t size_ = 0;
};

// Errors of the AEAD-2022 methods (38 to 41).
class SsAead2022Error {
 public:
  enum class Kind : std::uint8_t {
    IoError,
    HeaderTooShort,
    DecryptHeaderChunkError,
    DecryptDataError,
    DecryptLengthError,
    InvalidStreamType,
    InvalidTimestamp,
  };

  static SsAead2022Error io(base::IoError e) {
    SsAead2022Error r(Kind::IoError);
    r.io_ = std::move(e);
    return r;
  }
  static SsAead2022Error header_too_short(std::size_t expected, std::size_t found) {
    SsAead2022Error r(Kind::HeaderTooShort);
    r.a_ = expected;
    r.b_ = found;
    return r;
  }
  static SsAead2022Error decrypt_header_chunk() { return SsAead2022Error(Kind::DecryptHeaderChunkError); }
  static SsAead2022Error decrypt_data() { return SsAead2022Error(Kind::DecryptDataError); }
  static SsAead2022Error decrypt_length() { return SsAead2022Error(Kind::DecryptLengthError); }
  static SsAead2022Error invalid_stream_type(std::uint8_t expected, std::uint8_t found) {
    SsAead2022Error r(Kind::InvalidStreamType);
    r.a_ = expected;
    r.b_ = found;
    return r;
  }
  static SsAead2022Error invalid_timestamp(std::uint64_t timestamp, std::uint64_t now) {
    SsAead2022Error r(Kind::InvalidTimestamp);
    r.a_ = timestamp;
    r.b_ = now;
    return r;
  }

  Kind kind() const { return kind_; }
  std::string display() const;
  std::string debug() const;
  base::IoError to_io_error() const;

 private:
  explicit SsAead2022Error(Kind k) : kind_(k) {}
  Kind kind_;
  base::IoError io_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
};

// What a reader or writer of any family reports.
using SsStreamError = std::variant<base::IoError, SsAeadError, SsAead2022Error>;

base::IoError to_io_error(const SsStreamError& e);

// A stream-cipher method that fails to decrypt received bytes: kind Other,
// "decrypt failed".
base::IoError decrypt_failed_io_error();

// The UnexpectedEof error of a peer that ends inside a block.
base::IoError early_eof_error();

// A caller that reports more bytes than a reader asked for.
base::IoError read_past_block_error();

}  // namespace zelmio::core::outbound::shadowsocks::tcprelay
