#include "base/bytes.h"

#include <array>
#include <cstring>

namespace zelmio::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::array<std::int8_t, 256> make_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

const std::array<std::int8_t, 256>& table(Base64Alphabet a) {
  static const auto std_table = make_table(kStd);
  static const auto url_table = make_table(kUrl);
  return a == Base64Alphabet::Standard ? std_table : url_table;
}

std::string encode(ByteView data, Base64Alphabet alphabet, bool pad) {
  const char* abc = alphabet == Base64Alphabet::Standard ? kStd : kUrl;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string hex_encode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(ByteView data, Base64Alphabet alphabet) { return encode(data, alphabet, true); }

std::string base64_encode_unpadded(ByteView data, Base64Alphabet alphabet) {
  return encode(data, alphabet, false);
}

std::optional<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  // Split off the padding first: "=" may only stand at the end.
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  std::size_t pads = text.size() - body;
  std::size_t rem = body % 4;
  if (rem == 1) return std::nullopt;
  // With padding present it must bring the text to exactly a multiple of four;
  // a shortened padding is fine, an excess one is not.
  std::size_t needed = rem == 0 ? 0 : 4 - rem;
  if (pads > needed) return std::nullopt;

  const auto& t = table(alphabet);
  Bytes out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    int v = t[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Left-over bits of the last character must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64_decode_fault(std::string_view text, Base64Alphabet alphabet) {
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  std::size_t rem = body % 4;
  if (rem == 1) return "invalid length";
  if (text.size() - body > (rem == 0 ? 0 : 4 - rem)) return "invalid padding";
  const auto& t = table(alphabet);
  for (std::size_t i = 0; i < body; ++i) {
    if (t[static_cast<unsigned char>(text[i])] < 0) return "invalid character at offset " + std::to_string(i);
  }
  auto decoded = base64_decode(text, alphabet);
  if (!decoded) return "non-zero trailing bits";
  secure_zero(*decoded);
  return {};
}

void secure_zero(void* data, std::size_t size) {
  if (size == 0) return;
  std::memset(data, 0, size);
  // The empty statement claims to read all memory through data: the zeros
  // must be stored even when the buffer dies right after (a destructor), and
  // so must every store the caller made before this call.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

bool equal_in_constant_time(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Read once, through a barrier the compiler cannot see past, so no early
  // exit creeps in.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace zelmio::base
