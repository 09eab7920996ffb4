/*
 * Lays out one outgoing AnyTLS packet in the caller's reusable buffer: the Psh frame first, then
 * either a Waste frame that fills it up to the scheme's size or the answer to a pending heartbeat.
 */
#include "core/outbound/anytls/stream.h"

namespace zelmio::core::outbound::anytls {

void build_data_packet(const PaddingScheme& scheme, std::uint32_t packet, base::ByteView data,
                       std::atomic<bool>& heartbeat_due, base::Bytes& out) {
  out.clear();
  anytls_frame_encode(AnyTlsCommand::Psh, kDataStreamId, data, out);
  std::vector<std::int32_t> sizes;
  if (packet < scheme.stop) sizes = padding_sizes(scheme, packet);
  if (!sizes.empty()) {
    std::size_t target = sizes.front() == kCheckMark ? 0 : static_cast<std::size_t>(sizes.front());
    std::size_t len = out.size();
    if (len < target) {
      // A target that falls inside the Waste header gives an empty Waste frame, so the packet then
      // ends a little above the target.
      std::size_t zeros = target >= len + kFrameHeaderLen ? target - len - kFrameHeaderLen : 0;
      out.resize(len + kFrameHeaderLen + zeros, 0);
      base::Bytes header;
      anytls_frame_encode(AnyTlsCommand::Waste, kDataStreamId, {}, header);
      header[5] = static_cast<std::uint8_t>(zeros >> 8);
      header[6] = static_cast<std::uint8_t>(zeros);
      std::copy(header.begin(), header.end(), out.begin() + static_cast<std::ptrdiff_t>(len));
    }
    // A due heartbeat stays flagged here; a later packet without sizes answers it.
    return;
  }
  if (heartbeat_due.exchange(false)) anytls_frame_encode(AnyTlsCommand::HeartResponse, kDataStreamId, {}, out);
}

}  // namespace zelmio::core::outbound::anytls
