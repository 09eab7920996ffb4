/*
 * Builds and opens single Shadowsocks UDP datagrams and rejects repeated AEAD-2022 replies.
 * Packets of the older families each carry their own IV or salt and need no state from earlier
 * ones. AEAD-2022 packets carry a session id and a packet id instead, taken from the SsUdpSession
 * and moved on by ss_udp_next_packet_identity. Decryption checks the tag, type and time of such a
 * reply but not whether it is a repeat: the control data it returns has to go through
 * ss_udp_accept_control for that. AEAD-2022 session ciphers are shared between packets through a
 * cache that each thread has for itself.
 */
#include "core/outbound/shadowsocks/udprelay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/fast_random.h"
#include "base/lru_ttl.h"

namespace zelmio::core::outbound::shadowsocks {

namespace {

using M = ShadowsocksMethod;
using Kind = SsPacketError::Kind;

// These limits apply to each thread's cache, not to the process as a whole.
constexpr std::size_t kCipherCacheCapacity = 102400;
constexpr std::chrono::seconds kCipherCacheLifetime{30};
// Server sessions whose packet ids are remembered: the current one and the
// one it replaced, whose late packets may still be on their way.
constexpr std::size_t kServerSessionsKept = 2;

// These two methods put a random nonce in front and seal the ids together with the body. The other
// AEAD-2022 methods encrypt the ids as a block of their own and derive the nonce from them.
bool is_xchacha(ShadowsocksMethod m) { return m == M::Blake3Chacha20Poly13052022 || m == M::Blake3Chacha8Poly13052022; }

void append_be64(base::Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t read_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Random bytes for IVs, salts and nonces; an all-zero draw is drawn again.
base::VoidResult fill_nonzero_random(std::span<std::uint8_t> out) {
  // An empty span has no non-zero byte, so without this return a method with no IV would use up
  // every attempt and fail.
  if (out.empty()) return {};
  // The limit keeps a source that yields nothing but zeros from looping for ever; it is reported
  // as a failed source.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!base::fill_random(out)) return base::fail_other("random source failed");
    if (std::any_of(out.begin(), out.end(), [](std::uint8_t b) { return b != 0; })) return {};
  }
  return base::fail_other("random source failed");
}

SsPacketError invalid_address(Kind kind, const common::AddressError& e) {
  return SsPacketError(kind, "invalid address in packet, " + e.display());
}

// Reads the address at the front of body and moves what follows it to the
// front of buf.
std::expected<SsUdpDecoded, SsPacketError> finish(Kind kind, std::span<std::uint8_t> buf, std::size_t body_start,
                                                  std::size_t body_end, std::optional<SsUdpControl> control) {
  // The cursor sees only the body, so a cut-off address cannot be completed from the tag or from
  // old bytes behind the packet.
  common::ByteCursor cursor(base::ByteView(buf.data() + body_start, body_end - body_start));
  auto addr = common::read_address(cursor);
  if (!addr) return std::unexpected(invalid_address(kind, addr.error()));
  // With a 16-byte IV and an IPv4 address of 7 bytes (type, address, port) the payload starts at
  // 23; a body ending at 123 then leaves n = 100. An empty payload is valid and gives n = 0.
  std::size_t payload_start = body_start + cursor.position();
  std::size_t n = body_end - payload_start;
  // Source and target overlap when the payload is longer than what stands before it, so memcpy
  // would not do here.
  if (n > 0 && payload_start != 0) std::memmove(buf.data(), buf.data() + payload_start, n);
  return SsUdpDecoded{n, std::move(*addr), control};
}

// Names a session cipher without holding the key itself: key_id stands for the key bytes. An id
// must therefore never be used for two different keys.
struct CipherKey {
  std::uint64_t key_id;
  std::uint64_t session_id;
  ShadowsocksMethod method;
  bool operator==(const CipherKey&) const = default;
};
struct CipherKeyHash {
  std::size_t operator()(const CipherKey& k) const noexcept {
    // Multiplication binds tighter than the xor, so the key id is spread first and the session id
    // mixed in after it. Two keys with the same hash are still told apart by operator==, which
    // compares all three fields.
    std::uint64_t h = k.key_id * 0x9E3779B97F4A7C15ull ^ k.session_id;
    h ^= (h >> 29) ^ static_cast<std::uint64_t>(k.method) << 56;
    return static_cast<std::size_t>(h * 0xBF58476D1CE4E5B9ull);
  }
};
using CipherCache = base::LruTtlMap<CipherKey, std::shared_ptr<AeadCipher>, CipherKeyHash>;

// One cache for each thread means no locking. A session used on two threads gets a separate cipher
// on each.
CipherCache& thread_cipher_cache() {
  thread_local CipherCache cache(kCipherCacheLifetime, kCipherCacheCapacity);
  return cache;
}

// Counts up for the life of the process, so two sessions set up with the same key still have
// separate cache entries.
std::atomic<std::uint64_t> g_next_key_id{1};

// Appends one client packet. With a separate header the order is ids, identity headers, then the
// sealed body of type, time, padding, address, payload and tag; with XChaCha a nonce comes first
// and the seal covers the ids too. An error can leave a partial packet in out, which
// ss_encrypt_udp_packet cuts off again.
base::VoidResult encrypt_2022(SsUdpSession& s, const common::Address& target, std::uint64_t sid, std::uint64_t pid,
                              std::span<const base::SecretBytes> identity_keys, base::ByteView payload,
                              base::Bytes& out) {
  auto now = base::unix_seconds();
  if (!now) return base::fail_other("SystemTime::now() is before UNIX Epoch!");
  const bool xchacha = is_xchacha(s.method);
  const std::size_t with_id = supports_identity_keys(s.method) ? identity_keys.size() : 0;
  const std::size_t padding = ss2022_padding_length(payload.size());
  const std::size_t start = out.size();
  out.reserve(start + common::address_encoded_len(target) + kIdentityHeaderLen * with_id +
              (xchacha ? kUdpXChaChaNonceLen : 0) + payload.size() + padding + kUdp2022MinOverhead);
  if (xchacha) {
    out.resize(start + kUdpXChaChaNonceLen);
    if (auto r = fill_nonzero_random(std::span(out).subspan(start, kUdpXChaChaNonceLen)); !r) return r;
  }
  const std::size_t header = out.size();
  append_be64(out, sid);
  append_be64(out, pid);
  if (with_id > 0) {
    // A copy rather than a view, because the call below also appends to out, and growing a vector
    // can move its bytes.
    std::array<std::uint8_t, kSeparateHeaderLen> plain;
    std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(header), kSeparateHeaderLen, plain.begin());
    std::vector<base::Bytes> keys;
    keys.reserve(identity_keys.size());
    for (const auto& k : identity_keys) keys.push_back(k.get());
    auto made = ss2022_udp_identity_headers(s.method, keys, base::view(*s.key), plain, out);
    // Wiped before the result is looked at, so the temporary key copies are cleared on failure as
    // well.
    for (auto& k : keys) base::secure_zero(k);
    if (!made) return made;
  }
  const std::size_t body = out.size();
  out.push_back(kUdpClientPacketType);
  append_be64(out, *now);
  // The length goes out high byte first: 300 becomes 0x01, 0x2C.
  out.push_back(static_cast<std::uint8_t>(padding >> 8));
  out.push_back(static_cast<std::uint8_t>(padding));
  out.resize(out.size() + padding);  // the server skips the padding unread
  if (auto w = common::write_address(target, out); !w) return base::fail_other(w.error().display());
  out.insert(out.end(), payload.begin(), payload.end());
  // Room for the tag, which belongs to the span handed to seal.
  out.resize(out.size() + kAeadTagLen);

  // XChaCha packets differ by their random nonce, so one cipher under session id 0 serves the
  // whole key. The other methods have a cipher for each session id.
  auto cipher = ss2022_udp_session_cipher(s.method, s.key_id, base::view(*s.key), xchacha ? 0 : sid);
  if (!cipher) return base::fail_other("create session cipher failed");
  if (xchacha) {
    return cipher->seal(base::ByteView(out).subspan(start, kUdpXChaChaNonceLen), std::span(out).subspan(header));
  }
  std::array<std::uint8_t, 12> nonce;
  // The nonce is bytes 4 to 15 of the plain header: the low half of the session id, then the
  // packet id. Session 0x1122334455667788 with packet 1 gives 55 66 77 88 followed by seven zero
  // bytes and 01. It has to be copied before the header is encrypted in place below.
  std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(header + 4), nonce.size(), nonce.begin());
  if (auto r = cipher->seal(nonce, std::span(out).subspan(body)); !r) return r;
  // Identity keys change only the key of the header block; the body stays under the session cipher
  // made from s.key.
  base::ByteView block_key = with_id > 0 ? base::view(identity_keys[0]) : base::view(*s.key);
  return ss2022_encrypt_separate_header(block_key, std::span(out).subspan(header).first<kSeparateHeaderLen>());
}

// Opens a server packet in place. The body is parsed only after its tag has been verified; before
// that, the ids of a separate header serve just to pick the cipher and the nonce. Type, time and
// address are then checked in turn, and the first failure ends the call.
std::expected<SsUdpDecoded, SsPacketError> decrypt_2022(SsUdpSession& s, std::span<std::uint8_t> buf,
                                                        std::size_t len, std::optional<std::uint64_t> now_unix) {
  const bool xchacha = is_xchacha(s.method);
  const std::size_t nonce_len = xchacha ? kUdpXChaChaNonceLen : 0;
  // The unsigned subtractions below count on this check: with a shorter packet, len - header could
  // wrap to a huge length.
  if (len < nonce_len + kUdp2022MinOverhead) {
    return std::unexpected(SsPacketError(Kind::Aead2022, "packet too short, at least " +
                                                             std::to_string(nonce_len + kUdp2022MinOverhead) +
                                                             " bytes, but found " + std::to_string(len) + " bytes"));
  }
  const SsPacketError auth_failed(Kind::Aead2022, "decrypt payload error");
  std::size_t header = nonce_len;
  if (xchacha) {
    auto cipher = ss2022_udp_session_cipher(s.method, s.key_id, base::view(*s.key), 0);
    if (!cipher || !cipher->open(base::ByteView(buf.data(), kUdpXChaChaNonceLen), buf.subspan(header, len - header))) {
      return std::unexpected(auth_failed);
    }
  } else {
    auto head = buf.first<kSeparateHeaderLen>();
    if (!ss2022_decrypt_separate_header(base::view(*s.key), head)) return std::unexpected(auth_failed);
    std::array<std::uint8_t, 12> nonce;
    std::copy_n(head.begin() + 4, nonce.size(), nonce.begin());
    // Replies are sealed under the server's own session id, read from the header just decrypted,
    // and not under the client's id.
    auto cipher = ss2022_udp_session_cipher(s.method, s.key_id, base::view(*s.key), read_be64(head.data()));
    if (!cipher || !cipher->open(nonce, buf.subspan(kSeparateHeaderLen, len - kSeparateHeaderLen))) {
      return std::unexpected(auth_failed);
    }
  }
  SsUdpControl control;
  control.server_session_id = read_be64(buf.data() + header);
  control.packet_id = read_be64(buf.data() + header + 8);
  std::size_t pos = header + kSeparateHeaderLen;
  const std::size_t end = len - kAeadTagLen;
  // Type, timestamp, client session id and padding length.
  if (end - pos < 1 + 8 + 8 + 2) {
    return std::unexpected(SsPacketError(Kind::Aead2022, "packet body too short, found " +
                                                             std::to_string(end - pos) + " bytes"));
  }
  // Offsets from pos: type at 0, timestamp at 1 to 8, client session id at 9 to 16, padding length
  // at 17 and 18, which makes the 19 bytes skipped below.
  std::uint8_t type = buf[pos];
  if (type != kUdpServerPacketType) {
    char text[80];
    std::snprintf(text, sizeof text, "invalid socket type, expecting 0x%x, but found 0x%x",
                  unsigned{kUdpServerPacketType}, unsigned{type});
    return std::unexpected(SsPacketError(Kind::Aead2022, text));
  }
  std::uint64_t timestamp = read_be64(buf.data() + pos + 1);
  // A time given by the caller takes the place of the system clock.
  auto now = now_unix ? now_unix : base::unix_seconds();
  if (!now) return std::unexpected(SsPacketError(Kind::Aead2022, "SystemTime::now() is before UNIX Epoch!"));
  // Only for the message: the wrapped unsigned difference turns into the signed one, so 970
  // against 1000 shows -30. The check uses the distance, here 30, and a distance equal to the
  // limit still passes.
  auto diff = static_cast<std::int64_t>(timestamp - *now);
  std::uint64_t distance = timestamp > *now ? timestamp - *now : *now - timestamp;
  if (distance > kUdpMaxTimestampDiff) {
    return std::unexpected(SsPacketError(Kind::Aead2022, "invalid timestamp " + std::to_string(timestamp) +
                                                             " - now " + std::to_string(*now) + " = " +
                                                             std::to_string(diff)));
  }
  control.client_session_id = read_be64(buf.data() + pos + 9);
  std::size_t padding = std::size_t(buf[pos + 17]) << 8 | buf[pos + 18];
  pos += 19;
  // Padding that runs past the end leaves no address to read.
  pos = std::min(end, pos + padding);
  return finish(Kind::Aead2022, buf, pos, end, control);
}

}  // namespace

// Accepts each packet id once, in any order, as long as it is less than kWindow behind the highest
// one accepted. The bits form a ring indexed by id modulo kWindow. With top_ at 10, id 13 clears
// the bits of 11 to 13 and sets its own; a late 12 is then accepted once and refused the second
// time.
bool SsReplayWindow::accept(std::uint64_t id) {
  // Word and bit are worked out separately, so they describe one ring only while kWindow is a
  // multiple of 64.
  auto word = [this](std::uint64_t i) -> std::uint64_t& { return bits_[(i % kWindow) / 64]; };
  auto mask = [](std::uint64_t i) { return std::uint64_t{1} << (i % 64); };
  if (!any_ || id > top_) {
    // After a jump of a whole window, or before the first packet, no bit in the ring stands for an
    // id that still counts.
    if (!any_ || id - top_ >= kWindow) {
      bits_.fill(0);
    } else {
      // These positions still hold the bits of ids one window older. Left set, they would make
      // skipped packets that arrive late look like repeats.
      for (std::uint64_t i = top_ + 1; i <= id; ++i) word(i) &= ~mask(i);
    }
    any_ = true;
    top_ = id;
    word(id) |= mask(id);
    return true;
  }
  // The ring no longer has a bit for an id this old, so it cannot be told from a repeat and is
  // refused.
  if (top_ - id >= kWindow) return false;
  if (word(id) & mask(id)) return false;
  word(id) |= mask(id);
  return true;
}

std::uint64_t ss_udp_random_session_id() { return base::thread_fast_rng().next(); }

SsUdpSession ss_udp_client_session_new(const ShadowsocksServerConfig& config) {
  SsUdpSession s;
  s.method = config.method;
  s.key = std::make_shared<const base::SecretBytes>(config.key);
  // Relaxed order is enough, since only the uniqueness of the number matters and no other data is
  // published with it.
  s.key_id = g_next_key_id.fetch_add(1, std::memory_order_relaxed);
  // A missing list becomes an empty one, so the session's pointer is not null after this.
  s.identity_keys = config.identity_keys ? config.identity_keys
                                         : std::make_shared<const std::vector<base::SecretBytes>>();
  s.password = config.password;
  do {
    s.client_session_id = ss_udp_random_session_id();
  } while (s.client_session_id == 0);
  s.packet_id = 1;
  return s;
}

// A packet id must not come back under the same session id, because the two make up the nonce.
// When the counter is used up, a new non-zero session id is drawn and counting restarts at 1. From
// then on, replies naming the old session id are refused by ss_udp_accept_control.
void ss_udp_next_packet_identity(SsUdpSession& s) {
  if (s.packet_id == UINT64_MAX) {
    do {
      s.client_session_id = ss_udp_random_session_id();
    } while (s.client_session_id == 0);
    s.packet_id = 1;
    return;
  }
  ++s.packet_id;
}

// Appends one packet behind whatever out already holds. The ids and identity keys passed in matter
// only to the AEAD-2022 family, and they are used as given: nothing here advances the session, so
// the caller must supply a fresh packet id each time.
base::VoidResult ss_encrypt_udp_packet(SsUdpSession& s, const common::Address& target, std::uint64_t session_id,
                                       std::uint64_t packet_id, std::span<const base::SecretBytes> identity_keys,
                                       base::ByteView payload, base::Bytes& out) {
  const std::size_t start = out.size();
  // Cuts out back to its size on entry when a step has failed, so earlier content survives and no
  // partial packet follows it.
  auto undo = [&](base::VoidResult r) {
    if (!r) out.resize(start);
    return r;
  };
  switch (method_family(s.method)) {
    case MethodFamily::None: {
      if (auto w = common::write_address(target, out); !w) return base::fail_other(w.error().display());
      out.insert(out.end(), payload.begin(), payload.end());
      return {};
    }
    case MethodFamily::Stream: {
      const std::size_t iv_len = method_iv_len(s.method);
      out.reserve(start + iv_len + common::address_encoded_len(target) + payload.size());
      out.resize(start + iv_len);
      auto iv = std::span(out).subspan(start, iv_len);
      if (auto r = fill_nonzero_random(iv); !r) return undo(r);
      if (auto w = common::write_address(target, out); !w) return undo(base::fail_other(w.error().display()));
      out.insert(out.end(), payload.begin(), payload.end());
      // The IV is viewed anew because out has grown since the first view. It stays readable at the
      // front, and only what follows it is encrypted.
      auto cipher = StreamCipher::create(s.method, CipherDirection::Encrypt, base::view(*s.key),
                                         base::ByteView(out).subspan(start, iv_len), base::view(s.password));
      if (!cipher) return undo(std::unexpected(cipher.error()));
      return undo(cipher->apply(std::span(out).subspan(start + iv_len)));
    }
    case MethodFamily::Aead: {
      const std::size_t salt_len = method_salt_len(s.method);
      out.reserve(start + salt_len + common::address_encoded_len(target) + payload.size() + kAeadTagLen);
      out.resize(start + salt_len);
      if (auto r = fill_nonzero_random(std::span(out).subspan(start, salt_len)); !r) return undo(r);
      if (auto w = common::write_address(target, out); !w) return undo(base::fail_other(w.error().display()));
      out.insert(out.end(), payload.begin(), payload.end());
      out.resize(out.size() + kAeadTagLen);
      // The salt is new for each packet, so this cipher seals just one, covering address, payload
      // and tag room. The salt itself stays in the clear for the receiver to derive the same key.
      auto cipher = AeadCipher::for_salt(s.method, base::view(*s.key), base::ByteView(out).subspan(start, salt_len));
      if (!cipher) return undo(std::unexpected(cipher.error()));
      return undo(cipher->seal_next(std::span(out).subspan(start + salt_len)));
    }
    case MethodFamily::Aead2022:
      return undo(encrypt_2022(s, target, session_id, packet_id, identity_keys, payload, out));
  }
  return {};
}

// Decrypts inside buf. On success the payload has been moved to the front of buf, with its length
// in the result. After an error the bytes may already have been changed, so the same buffer must
// not be tried again.
std::expected<SsUdpDecoded, SsPacketError> ss_decrypt_udp_packet(SsUdpSession& s, std::span<std::uint8_t> buf,
                                                                 std::size_t len, std::optional<std::uint64_t> now_unix) {
  // A length beyond the buffer is cut down, which keeps the spans below inside it.
  len = std::min(len, buf.size());
  switch (method_family(s.method)) {
    case MethodFamily::None: return finish(Kind::None, buf, 0, len, std::nullopt);
    case MethodFamily::Stream: {
      const std::size_t iv_len = method_iv_len(s.method);
      if (len < iv_len) {
        return std::unexpected(SsPacketError(Kind::Stream, "packet too short, at least " + std::to_string(iv_len) +
                                                               " bytes, but only " + std::to_string(len) + " bytes"));
      }
      auto cipher = StreamCipher::create(s.method, CipherDirection::Decrypt, base::view(*s.key),
                                         base::ByteView(buf.data(), iv_len), base::view(s.password));
      // There is no tag to check, so a wrong key shows up, if at all, as an address that finish
      // cannot read.
      if (!cipher || !cipher->apply(buf.subspan(iv_len, len - iv_len))) {
        return std::unexpected(SsPacketError(Kind::Stream, "decrypt payload failed"));
      }
      return finish(Kind::Stream, buf, iv_len, len, std::nullopt);
    }
    case MethodFamily::Aead: {
      const std::size_t salt_len = method_salt_len(s.method);
      if (len < salt_len) {
        return std::unexpected(SsPacketError(Kind::Aead, "packet too short for salt, at least " +
                                                             std::to_string(salt_len) + " bytes, but only " +
                                                             std::to_string(len) + " bytes"));
      }
      // The salt check above keeps this subtraction from wrapping. A packet of just salt and tag
      // passes and then fails in finish for want of an address.
      if (len - salt_len < kAeadTagLen) {
        return std::unexpected(SsPacketError(Kind::Aead, "packet too short for tag, at least " +
                                                             std::to_string(kAeadTagLen) + " bytes, but only " +
                                                             std::to_string(len - salt_len) + " bytes"));
      }
      auto cipher = AeadCipher::for_salt(s.method, base::view(*s.key), base::ByteView(buf.data(), salt_len));
      if (!cipher || !cipher->open_next(buf.subspan(salt_len, len - salt_len))) {
        return std::unexpected(SsPacketError(Kind::Aead, "decrypt payload failed"));
      }
      return finish(Kind::Aead, buf, salt_len, len - kAeadTagLen, std::nullopt);
    }
    case MethodFamily::Aead2022: return decrypt_2022(s, buf, len, now_unix);
  }
  return std::unexpected(SsPacketError(Kind::None, "unknown method"));
}

// Call this once for each decrypted reply, since accepting a packet id also records it and a
// second call returns false. The client session is compared first, so a reply meant for another
// session neither adds a server session nor marks an id.
bool ss_udp_accept_control(SsUdpSession& s, const SsUdpControl& control) {
  if (control.client_session_id != s.client_session_id) return false;
  auto it = std::find_if(s.server_sessions.begin(), s.server_sessions.end(),
                         [&](const auto& e) { return e.id == control.server_session_id; });
  if (it == s.server_sessions.end()) {
    // New server sessions go to the front and the oldest entry drops off the end: with B and A
    // remembered, a packet from C leaves C and B. The insert may move the elements, so the
    // iterator is set again afterwards.
    s.server_sessions.insert(s.server_sessions.begin(), SsUdpSession::ServerSession{control.server_session_id, {}});
    if (s.server_sessions.size() > kServerSessionsKept) s.server_sessions.resize(kServerSessionsKept);
    it = s.server_sessions.begin();
  }
  return it->window.accept(control.packet_id);
}

// Returns the calling thread's cached cipher or makes and stores one. On a hit the key argument is
// not looked at; key_id alone decides. A failure gives null and is not cached, so the next call
// tries again. Shared ownership keeps a cipher alive for its user even if the cache drops it
// meanwhile.
std::shared_ptr<AeadCipher> ss2022_udp_session_cipher(ShadowsocksMethod method, std::uint64_t key_id,
                                                      base::ByteView key, std::uint64_t session_id) {
  auto& cache = thread_cipher_cache();
  auto now = std::chrono::steady_clock::now();
  CipherKey k{key_id, session_id, method};
  if (auto* hit = cache.get(k, now)) return *hit;
  auto made = AeadCipher::for_udp_session(method, key, session_id);
  if (!made) return nullptr;
  auto cipher = std::make_shared<AeadCipher>(std::move(*made));
  cache.insert(k, cipher, now);
  return cipher;
}

// Counts the calling thread's entries only.
std::size_t ss2022_udp_cipher_cache_size() { return thread_cipher_cache().size(); }

}  // namespace zelmio::core::outbound::shadowsocks
