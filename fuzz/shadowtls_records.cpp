// Fuzzes the ShadowTLS record readers with what a server sends: the v3 and
// v2 data streams and the v3 handshake stream, over a transport that cuts
// the input into reads of a chosen size. In the sealed mode the harness
// tags the records itself (with S, as a server does), so that the data
// path is reached; the data delivered must then be exactly the payloads of
// the records before the first one it broke on purpose.
//
// Input: byte 0 the mode (0 v3 raw, 1 v3 raw with the handshake HMAC,
// 2 v2 raw, 3 v3 handshake stream, 4 v3 sealed); byte 1 the transport's
// read size; byte 2 the reader's buffer size; then the body. Sealed body:
// records of a flag byte (odd: break the tag; 0x80 set: type 0x15 instead of
// 0x17), a length byte and up to that many payload bytes.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdlib>

#include "core/common/testing/scripted_stream.h"
#include "core/outbound/shadowtls/handshake.h"
#include "core/outbound/shadowtls/stream.h"

namespace st = zelmio::core::outbound::shadowtls;
using zelmio::base::Bytes;
using zelmio::base::ByteView;
using zelmio::core::common::AnyStream;
using zelmio::core::common::testing::run;
using zelmio::core::common::testing::Script;
using zelmio::core::common::testing::ScriptedStream;

namespace {

constexpr std::string_view kPassword = "fuzz password";

Bytes hmac(ByteView data) {
  unsigned char out[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), kPassword.data(), static_cast<int>(kPassword.size()), data.data(), data.size(), out, &len);
  return Bytes(out, out + 4);
}

st::ServerRandom server_random() {
  st::ServerRandom r;
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i * 3);
  return r;
}

// The sealed wire and the data a correct reader delivers before it fails.
std::pair<Bytes, Bytes> seal(ByteView body) {
  auto random = server_random();
  Bytes s_in(random.begin(), random.end());
  s_in.push_back('S');
  Bytes wire, want;
  bool broken = false;
  while (body.size() >= 2) {
    std::uint8_t flags = body[0];
    std::size_t len = std::min<std::size_t>(body[1], body.size() - 2);
    ByteView data = body.subspan(2, len);
    body = body.subspan(2 + len);
    bool other_type = flags & 0x80;
    Bytes tag(4, 0);
    if (!other_type) {
      s_in.insert(s_in.end(), data.begin(), data.end());
      tag = hmac(s_in);
      s_in.insert(s_in.end(), tag.begin(), tag.end());
      if (flags & 1) tag[0] ^= 1;
    }
    std::size_t n = data.size() + 4;
    wire.insert(wire.end(), {static_cast<std::uint8_t>(other_type ? 0x15 : 0x17), 3, 3,
                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    wire.insert(wire.end(), tag.begin(), tag.end());
    wire.insert(wire.end(), data.begin(), data.end());
    if (other_type || broken) continue;
    if (flags & 1) {
      broken = true;
    } else {
      want.insert(want.end(), data.begin(), data.end());
    }
  }
  return {wire, want};
}

template <class S>
Bytes drain(S& stream, std::size_t buf_size, bool* failed) {
  Bytes out, buf(buf_size);
  for (int guard = 0; guard < 200000; ++guard) {
    auto n = run(stream.read_some(buf));
    if (!n) {
      *failed = true;
      return out;
    }
    if (*n == 0) return out;
    if (*n > buf.size()) std::abort();
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  std::abort();  // a reader that never ends
}

st::V3DataCodec codec(bool with_handshake) {
  std::optional<st::HmacSha1> hs;
  if (with_handshake) {
    auto h = st::HmacSha1::create(zelmio::base::as_bytes(kPassword));
    if (!h) std::abort();
    auto r = server_random();
    h->update(r);
    hs = std::move(*h);
  }
  auto c = st::V3DataCodec::derive(zelmio::base::as_bytes(kPassword), server_random(), std::move(hs));
  if (!c) std::abort();
  return std::move(*c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  int mode = data[0] % 5;
  std::size_t piece = 1 + data[1] * 17u;
  std::size_t buf_size = 1 + data[2] * 64u;
  ByteView body(data + 3, size - 3);
  Bytes wire(body.begin(), body.end()), want;
  if (mode == 4) std::tie(wire, want) = seal(body);

  auto script = std::make_shared<Script>();
  for (std::size_t i = 0; i < wire.size(); i += piece) {
    script->add_read(ByteView(wire).subspan(i, std::min(piece, wire.size() - i)));
  }
  AnyStream transport{ScriptedStream(script)};
  bool failed = false;
  Bytes got;
  switch (mode) {
    case 0:
    case 1:
    case 4: {
      st::ShadowTlsV3Stream s(std::move(transport), codec(mode == 1));
      got = drain(s, buf_size, &failed);
      break;
    }
    case 2: {
      st::ShadowTlsV2Stream s(std::move(transport), nullptr, {});
      got = drain(s, buf_size, &failed);
      break;
    }
    default: {
      st::ShadowTlsV3HandshakeStream s(std::move(transport),
                              zelmio::base::SecretBytes(Bytes(kPassword.begin(), kPassword.end())));
      got = drain(s, buf_size, &failed);
      // Records are handed on whole or not at all, never grown.
      if (got.size() > wire.size()) std::abort();
      break;
    }
  }
  if (mode == 4 && got != want) std::abort();
  if (mode == 2 && got.size() > wire.size()) std::abort();
  return 0;
}
