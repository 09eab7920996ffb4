#pragma once
// AnyTLS wire pieces: the 7-byte frame header (command, stream id, data
// length, big-endian) and its sans-I/O reader, the authentication record,
// and the packet that opens the connection's one stream. Pure: no I/O.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "core/common/address.h"
#include "core/outbound/anytls/padding.h"
#include "core/outbound/links.h"

namespace zelmio::core::outbound::anytls {

enum class AnyTlsCommand : std::uint8_t {
  Waste = 0,
  Syn = 1,
  Psh = 2,
  Fin = 3,
  Settings = 4,
  Alert = 5,
  UpdatePaddingScheme = 6,
  SynAck = 7,
  HeartRequest = 8,
  HeartResponse = 9,
  Unnamed10 = 10,
};

inline constexpr std::size_t kFrameHeaderLen = 7;
inline constexpr std::size_t kMaxFrameData = 65535;
inline constexpr std::uint32_t kSettingsStreamId = 0;
inline constexpr std::uint32_t kDataStreamId = 1;

// A received code outside 1..10 counts as Waste.
AnyTlsCommand command_from_code(std::uint8_t code);

// Appends header and data; data is at most kMaxFrameData bytes.
void anytls_frame_encode(AnyTlsCommand command, std::uint32_t stream_id, base::ByteView data, base::Bytes& out);

// A frame whose data views the reader's buffer until the next call.
struct FrameView {
  AnyTlsCommand command;
  std::uint32_t stream_id;
  base::ByteView data;
};

// Collects received bytes and takes whole frames off the front. A frame is
// given out only once all of its data has arrived.
class FrameReader {
 public:
  // Room for at least `min` more bytes at the back, to be filled and then
  // committed (the buffer grows by at least 64 bytes when it is full).
  std::span<std::uint8_t> free_space(std::size_t min = 64);
  void commit(std::size_t n);
  void append(base::ByteView bytes);
  // The next whole frame, or nothing while one is incomplete.
  std::optional<FrameView> next();
  std::size_t buffered() const { return end_ - begin_; }

 private:
  base::Bytes buf_ = base::Bytes(4096);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// SHA-256 of the password, the padding length N (the first size for packet
// 0, when it is one) and N random bytes.
base::Bytes anytls_send_auth(std::string_view password, const PaddingScheme& scheme);

// The settings text: "v=2", "client=" + client and "padding-md5=" + md5.
std::string anytls_settings_text(std::string_view client, const PaddingScheme& scheme);

// Settings (stream 0), Syn, Psh with the target's address, and Waste with
// the first size for packet 1 (no data when it is not positive). A target
// name too long for the address form is refused.
[[nodiscard]] std::expected<base::Bytes, common::AddressError> anytls_start_stream(std::string_view client,
                                                                     const PaddingScheme& scheme,
                                                                     const common::Address& target);

}  // namespace zelmio::core::outbound::anytls
