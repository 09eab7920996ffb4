#pragma once
// The DNS message codec (RFC 1035 wire form), sans I/O: bytes in, a message
// out, and back.
//
// Decoding follows compression pointers only backwards (to a prior
// occurrence, as RFC 1035 describes them), so a pointer loop cannot exist;
// a name is limited to 255 bytes in wire form and a label to 63. Names inside
// the data of the classic record types are decompressed too, so that a
// record can be written into another message unchanged; every other type
// keeps its data as opaque bytes. The OPT pseudo-record (EDNS) is lifted out
// of the additional section into `Message::edns` and written back as the
// last additional record. Section counts follow from the lists.
//
// Encoding compresses owner names and the names inside the classic types'
// data (exact byte match of a suffix, offsets below 0x4000).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/bytes.h"

namespace zelmio::core::dns {

// A domain name as its labels (raw bytes, case as received); no labels is
// the root.
struct Name {
  std::vector<std::string> labels;

  // Dotted text of a name parsed from text; a trailing "." is optional.
  // Fails (nothing) on an empty label inside, a label over 63 bytes or a
  // name over 255 bytes in wire form.
  static std::optional<Name> parse(std::string_view text);
  // Labels joined by ".", a trailing "." (the name is fully qualified); a
  // "." or "\" inside a label and bytes outside printable ASCII are written
  // as "\." "\\" and "\DDD". The root is ".".
  std::string to_text() const;
  // Equal ignoring ASCII letter case.
  bool same_as(const Name& other) const;
  bool operator==(const Name&) const = default;
};

namespace rtype {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t NS = 2;
inline constexpr std::uint16_t CNAME = 5;
inline constexpr std::uint16_t SOA = 6;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t MX = 15;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t OPT = 41;
}  // namespace rtype

inline constexpr std::uint16_t kClassIn = 1;

enum class Opcode : std::uint8_t { Query = 0, IQuery = 1, Status = 2, Notify = 4, Update = 5 };

namespace rcode {
inline constexpr std::uint8_t NoError = 0;
inline constexpr std::uint8_t FormErr = 1;
inline constexpr std::uint8_t ServFail = 2;
inline constexpr std::uint8_t NXDomain = 3;
inline constexpr std::uint8_t NotImp = 4;
inline constexpr std::uint8_t Refused = 5;
}  // namespace rcode

struct Header {
  std::uint16_t id = 0;
  bool response = false;  // QR
  std::uint8_t opcode = 0;  // 4 bits
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  bool z = false;  // the reserved bit, kept as it came
  bool ad = false;
  bool cd = false;
  std::uint8_t rcode = 0;  // the low 4 bits; EDNS carries the high ones
  bool operator==(const Header&) const = default;
};

struct Question {
  Name name;
  std::uint16_t qtype = rtype::A;
  std::uint16_t qclass = kClassIn;
  bool operator==(const Question&) const = default;
};

// Record data: a sequence of raw pieces and names, so that the names of the
// classic types stay names (decompressed, compressible again) while the
// rest is carried byte for byte. Unknown types are one raw piece.
struct RData {
  std::vector<std::variant<base::Bytes, Name>> pieces;

  static RData raw(base::Bytes bytes);
  static RData address(const boost::asio::ip::address& ip);  // A or AAAA data
  // The address of A (4 bytes) or AAAA (16 bytes) data; nothing otherwise.
  std::optional<boost::asio::ip::address> as_address(std::uint16_t type) const;
  bool operator==(const RData&) const = default;
};

struct Record {
  Name name;
  std::uint16_t rtype = rtype::A;
  std::uint16_t rclass = kClassIn;
  std::uint32_t ttl = 0;
  RData data;
  bool operator==(const Record&) const = default;
};

struct Edns {
  std::uint16_t udp_size = 512;   // the OPT record's class field
  std::uint8_t ext_rcode = 0;     // high 8 bits of the response code
  std::uint8_t version = 0;
  std::uint16_t flags = 0;        // DO and the reserved bits
  base::Bytes options;            // the OPT data, opaque
  bool operator==(const Edns&) const = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authority;
  std::vector<Record> additional;  // without the OPT record
  std::optional<Edns> edns;
  bool operator==(const Message&) const = default;
};

enum class DecodeError : std::uint8_t {
  Truncated,        // the bytes end inside the message
  BadLabel,         // a label type other than a length or a pointer
  NameTooLong,      // over 255 bytes in wire form
  BadPointer,       // a compression pointer that does not point backwards
  TooManyPointers,  // more jumps than a 255-byte name can need
  BadRData,         // record data whose length disagrees with its content
  BadEdns,          // a second OPT record, or one not owned by the root
};
std::string_view decode_error_text(DecodeError e);

// The whole message; bytes after the last record are ignored.
std::variant<Message, DecodeError> decode_message(base::ByteView wire);

// Fails (nothing) only when a name or a record's data is too long for the
// wire form, or a section holds more than 65535 entries.
std::optional<base::Bytes> encode_message(const Message& m);

}  // namespace zelmio::core::dns
