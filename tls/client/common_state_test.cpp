// The send path with real record protection: fragmenting writes into
// records, the buffers' limits, writes before the handshake, the alerts'
// once-only rules, and what happens at the end of the sequence space.

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "tls/client/conn.h"
#include "tls/crypto/default/provider.h"
#include "tls/msgs/test_util.h"
#include "tls/keys/tls13_key_schedule.h"

namespace zelmio::tls {
namespace {

using msgs::testing::hex_of;

const Tls13CipherSuite& aes128() { return crypto::default_tls13_suite(CipherSuite::TLS13_AES_128_GCM_SHA256); }
const HashBlock kSecret(base::Bytes(32, 9));

// A TLS 1.3 connection state with traffic keys installed and both
// directions open.
CommonState tls13_traffic() {
  CommonState c;
  c.version = ProtocolVersion::Tls13;
  tls13::tls13_install_encrypter(aes128(), kSecret, c.records);
  c.start_traffic(nullptr);
  return c;
}

// The same keys as a TLS 1.2 connection would use them (only the version
// decides what happens at the sequence limit).
CommonState tls12_traffic() {
  CommonState c = tls13_traffic();
  c.version = ProtocolVersion::Tls12;
  return c;
}

struct Opened {
  ContentType type{};
  base::Bytes plaintext;
};

// Takes every queued record and opens it with the peer's view of the keys,
// starting at `seq`.
std::vector<Opened> open_all(CommonState& c, const HashBlock& secret, std::uint64_t seq) {
  auto dec = tls13::derive_traffic_secret(aes128(), secret);
  base::Bytes wire;
  while (auto chunk = c.tls_out.pop_front_chunk()) wire.insert(wire.end(), chunk->begin(), chunk->end());
  std::vector<Opened> out;
  std::size_t at = 0;
  while (at < wire.size()) {
    std::size_t len = static_cast<std::size_t>((wire[at + 3] << 8) | wire[at + 4]);
    auto payload = std::span<std::uint8_t>(wire).subspan(at + 5, len);
    auto opened = dec->decrypt_record(InboundRecord{ContentType::ApplicationData, ProtocolVersion::Tls12, payload}, seq++);
    EXPECT_TRUE(opened) << "record at " << at;
    if (!opened) break;
    out.push_back({opened->type, base::Bytes(opened->payload.begin(), opened->payload.end())});
    at += 5 + len;
  }
  return out;
}

base::Bytes pattern(std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

TEST(SendPath, LargeWriteIsCutIntoRecordsWithConsecutiveSequenceNumbers) {
  CommonState c = tls13_traffic();
  c.records.write_seq = 7;
  base::Bytes data = pattern(40000);
  // Three slices, so that records are cut across slice boundaries.
  base::ByteView all(data);
  base::ByteView slices[] = {all.first(10000), all.subspan(10000, 25000), all.subspan(35000)};
  ChunkVecBuffer unused;
  auto n = c.write_plaintext(slices, unused);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 40000u);
  EXPECT_EQ(c.records.write_seq, 10u);
  EXPECT_EQ(c.tls_out.chunk_count(), 3u);
  auto records = open_all(c, kSecret, 7);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].plaintext.size(), 16384u);
  EXPECT_EQ(records[1].plaintext.size(), 16384u);
  EXPECT_EQ(records[2].plaintext.size(), 7232u);
  base::Bytes joined;
  for (const auto& r : records) {
    EXPECT_EQ(r.type, ContentType::ApplicationData);
    joined.insert(joined.end(), r.plaintext.begin(), r.plaintext.end());
  }
  EXPECT_EQ(joined, data);
}

TEST(SendPath, BufferLimitsShortenWrites) {
  ChunkVecBuffer unused;
  {
    CommonState c = tls13_traffic();
    EXPECT_EQ(*c.write_plaintext({}, unused), 0u);
    base::ByteView empty[] = {base::ByteView{}};
    EXPECT_EQ(*c.write_plaintext(empty, unused), 0u);
    EXPECT_TRUE(c.tls_out.is_empty());
    EXPECT_EQ(c.records.write_seq, 0u);
  }
  {
    // 65000 bytes already queued for the transport: 536 more are taken.
    CommonState c = tls13_traffic();
    c.tls_out.append(base::Bytes(65000, 0));
    base::Bytes data(1000, 1);
    base::ByteView one[] = {data};
    EXPECT_EQ(*c.write_plaintext(one, unused), 536u);
    EXPECT_EQ(c.records.write_seq, 1u);
    // Full: nothing taken, nothing protected.
    EXPECT_EQ(*c.write_plaintext(one, unused), 0u);
    EXPECT_EQ(c.records.write_seq, 1u);
  }
}

TEST(SendPath, WritesBeforeTheHandshakeWaitForStartTraffic) {
  CommonState c;
  c.version = ProtocolVersion::Tls13;
  tls13::tls13_install_encrypter(aes128(), kSecret, c.records);
  ChunkVecBuffer pending(kPlaintextOutLimit);
  base::Bytes data = pattern(70000);
  base::ByteView one[] = {data};
  EXPECT_EQ(*c.write_plaintext(one, pending), 65536u);
  EXPECT_EQ(*c.write_plaintext(one, pending), 0u);
  EXPECT_TRUE(c.tls_out.is_empty());
  EXPECT_EQ(pending.length(), 65536u);

  // A partly read first chunk contributes only its unread rest.
  pending.consume(100);
  c.start_traffic(&pending);
  EXPECT_TRUE(pending.is_empty());
  auto records = open_all(c, kSecret, 0);
  base::Bytes joined;
  for (const auto& r : records) {
    EXPECT_LE(r.plaintext.size(), 16384u);
    joined.insert(joined.end(), r.plaintext.begin(), r.plaintext.end());
  }
  EXPECT_EQ(joined, base::Bytes(data.begin() + 100, data.begin() + 65536));
  // Afterwards writes go straight out.
  EXPECT_EQ(*c.write_plaintext(one, pending), 65536u);
  EXPECT_TRUE(pending.is_empty());
}

TEST(SendPath, CloseNotifyIsQueuedOnceAndNeverAfterAFatalAlert) {
  CommonState c = tls13_traffic();
  c.send_close_notify();
  c.send_close_notify();
  auto records = open_all(c, kSecret, 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, ContentType::Alert);
  EXPECT_EQ(hex_of(records[0].plaintext), "0100");

  CommonState d;  // no keys yet: alerts go out in the clear
  (void)d.send_fatal_alert(AlertDescription::HandshakeFailure, TlsError::Kind::HandshakeNotComplete);
  d.send_close_notify();
  EXPECT_EQ(d.tls_out.chunk_count(), 1u);
  EXPECT_EQ(hex_of(d.tls_out.front_chunk()), "15030300020228");
}

TEST(SendPath, PendingKeyUpdateRecordGoesOutFirstEvenBeforeAnAlert) {
  CommonState c = tls13_traffic();
  c.pending_key_update_record = base::Bytes{0xaa, 0xbb};
  c.send_close_notify();
  ASSERT_EQ(c.tls_out.chunk_count(), 2u);
  EXPECT_EQ(hex_of(*c.tls_out.pop_front_chunk()), "aabb");
  EXPECT_FALSE(c.pending_key_update_record);
}

TEST(SendPath, Tls12WritesFailAtTheSequenceLimitAfterClosing) {
  CommonState c = tls12_traffic();
  ChunkVecBuffer unused;
  const std::uint64_t max = c.records.write_seq_max;
  ASSERT_EQ(max, std::uint64_t{1} << 24);
  c.records.write_seq = max - 1;
  base::Bytes data = pattern(20000);
  base::ByteView one[] = {data};
  // One record still fits: the write is cut to it.
  auto first = c.write_plaintext(one, unused);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 16384u);
  EXPECT_EQ(c.records.write_seq, max);
  EXPECT_FALSE(c.close_notify_sent);

  // At the maximum: no data is protected; close_notify takes its place.
  auto at_limit = c.write_plaintext(one, unused);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error(), TlsError(TlsError::Kind::EncryptError));
  EXPECT_TRUE(c.close_notify_sent);
  auto later = c.write_plaintext(one, unused);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), TlsError(TlsError::Kind::EncryptError));

  auto records = open_all(c, kSecret, max - 1);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].type, ContentType::ApplicationData);
  EXPECT_EQ(records[0].plaintext.size(), 16384u);
  EXPECT_EQ(records[1].type, ContentType::Alert);  // protected with seq = max
  EXPECT_EQ(hex_of(records[1].plaintext), "0100");
}

TEST(SendPath, Tls13WritesWithoutAKeyUpdateFailPastTheLimit) {
  CommonState c = tls13_traffic();
  ChunkVecBuffer unused;
  c.records.write_seq = c.records.write_seq_max;
  base::Bytes data = pattern(40000);
  base::ByteView one[] = {data};
  // The record at the maximum is still sent, and asks for new keys.
  EXPECT_EQ(*c.write_plaintext(one, unused), 16384u);
  EXPECT_TRUE(c.key_update_due);
  // Nobody renewed them: nothing more may be protected under these keys.
  auto r = c.write_plaintext(one, unused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TlsError(TlsError::Kind::EncryptError));
  EXPECT_EQ(c.tls_out.chunk_count(), 1u);
  EXPECT_FALSE(c.close_notify_sent);
}

// The traffic state's part in a key update: our next secret, the KeyUpdate
// record under the old keys, the new encrypter.
class TrafficState final : public HandshakeState {
 public:
  explicit TrafficState(tls13::TrafficSecrets secrets) : secrets_(std::move(secrets)) {}
  TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self, HandshakeContext&,
                                                            msgs::TlsMessage) override {
    return self;
  }
  TlsVoid request_key_update(CommonState& common) override {
    ++updates;
    tls13::tls13_update_encrypter(secrets_, common);
    return {};
  }
  int updates = 0;
  tls13::TrafficSecrets secrets_;
};

TEST(SendPath, Tls13WriteAtTheLimitRenewsTheKeysBeforeMoreData) {
  tls13::TrafficSecrets secrets;
  secrets.suite = &aes128();
  secrets.client = kSecret;
  secrets.server = kSecret;
  auto state = std::make_unique<TrafficState>(secrets);
  TrafficState* traffic = state.get();
  ClientConnection conn(tls13_traffic(), std::move(state));
  CommonState& c = conn.common();
  c.records.write_seq = c.records.write_seq_max;

  base::Bytes data = pattern(40000);
  base::ByteView one[] = {data};
  EXPECT_EQ(*conn.write_plaintext(one), 16384u);
  EXPECT_EQ(traffic->updates, 1);
  EXPECT_FALSE(c.key_update_due);
  EXPECT_EQ(c.records.write_seq, 0u);
  base::ByteView remainder[] = {base::ByteView(data).subspan(16384)};
  auto rest = conn.write_plaintext(remainder);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 23616u);

  // On the wire: the data record at the old maximum, the KeyUpdate after it
  // under the old keys, then data under the new keys from sequence 0.
  base::Bytes wire;
  while (auto chunk = c.tls_out.pop_front_chunk()) wire.insert(wire.end(), chunk->begin(), chunk->end());
  auto old_dec = tls13::derive_traffic_secret(aes128(), kSecret);
  auto new_dec = tls13::derive_traffic_secret(aes128(), traffic->secrets_.client);
  std::vector<std::string> seen;
  std::size_t at = 0;
  std::uint64_t old_seq = c.records.write_seq_max, new_seq = 0;
  while (at < wire.size()) {
    std::size_t len = static_cast<std::size_t>((wire[at + 3] << 8) | wire[at + 4]);
    auto payload = std::span<std::uint8_t>(wire).subspan(at + 5, len);
    base::Bytes copy(payload.begin(), payload.end());
    auto opened = old_dec->decrypt_record(InboundRecord{ContentType::ApplicationData, ProtocolVersion::Tls12, copy},
                                          old_seq);
    if (opened) {
      ++old_seq;
      seen.push_back("old:" + debug_name(opened->type) + ":" + std::to_string(opened->payload.size()));
    } else {
      auto fresh = new_dec->decrypt_record(InboundRecord{ContentType::ApplicationData, ProtocolVersion::Tls12, payload},
                                           new_seq++);
      ASSERT_TRUE(fresh);
      seen.push_back("new:" + debug_name(fresh->type) + ":" + std::to_string(fresh->payload.size()));
    }
    at += 5 + len;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"old:ApplicationData:16384", "old:Handshake:5",
                                            "new:ApplicationData:16384", "new:ApplicationData:7232"}));
}

}  // namespace
}  // namespace zelmio::tls
