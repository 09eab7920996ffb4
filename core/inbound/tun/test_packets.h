/*
 * Builds whole IPv4 and IPv6 packets for the tests and checks those the stack writes. The TCP and
 * UDP builders sum a segment behind its pseudo-header while the checksum field is still zero,
 * store the result and wrap the segment in an IP header. The validator goes the other way: it
 * finds the segment inside the packet and sums it with the stored checksum, which has to give
 * zero. Callers pass well-formed address texts and whole packets.
 */
#pragma once
// Tests only: IP packets made by hand and checked with a checksum routine of
// its own (a plain word-by-word sum, RFC 1071), independent of the codec
// under test.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/ip_text.h"
#include "core/common/address.h"

namespace zelmio::core::inbound::tun::testing_packets {

inline common::SocketAddr v4(const std::string& ip, std::uint16_t port) {
  common::SocketAddrV4 a;
  a.ip = *base::parse_ipv4_text(ip);
  a.port = port;
  return a;
}

inline common::SocketAddr v6(const std::string& ip, std::uint16_t port) {
  common::SocketAddrV6 a;
  a.ip = *base::parse_ipv6_text(ip);
  a.port = port;
  return a;
}

// RFC 1071, one 16-bit word at a time.
inline std::uint16_t rfc1071(const std::vector<std::uint8_t>& data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    // Words are read high byte first, and a last odd byte is the high half of a word padded with
    // zero: {0x01, 0x02, 0x03} sums 0x0102 + 0x0300 = 0x0402, so the result is 0xfbfd.
    std::uint32_t word = std::uint32_t(data[i]) << 8;
    if (i + 1 < data.size()) word |= data[i + 1];
    sum += word;
    // Adding the carry back at every step keeps the sum within 16 bits: 0xffff + 0x0001 = 0x10000
    // becomes 0x0001.
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

inline void put16(base::Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

inline void fix_ipv4_checksum(base::Bytes& p) {
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  std::size_t ihl = (p[0] & 0x0f) * 4u;
  // The field has to be zero while the sum is taken, or the old checksum would go into the new
  // one. A test that edits a header byte calls this afterwards, so that the packet is refused for
  // the edit and not for its checksum.
  put16(p, 10, 0);
  put16(p, 10, rfc1071(base::Bytes(p.begin(), p.begin() + ihl)));
}

inline bool ipv4_header_valid(const base::Bytes& p) {
  std::size_t ihl = (p[0] & 0x0f) * 4u;
  // With the stored checksum included, the words of an intact header add up to 0xffff, whose
  // complement is zero.
  return rfc1071(base::Bytes(p.begin(), p.begin() + ihl)) == 0;
}

inline void append_ip(base::Bytes& out, const common::SocketAddr& a) {
  if (a.is_v4()) {
    out.insert(out.end(), a.v4()->ip.begin(), a.v4()->ip.end());
  } else {
    out.insert(out.end(), a.v6()->ip.begin(), a.v6()->ip.end());
  }
}

// The pseudo-header followed by the segment, for the transport checksum.
inline base::Bytes pseudo_and(const common::SocketAddr& src, const common::SocketAddr& dst, std::uint8_t proto,
                              const base::Bytes& segment) {
  base::Bytes b;
  append_ip(b, src);
  append_ip(b, dst);
  std::size_t len = segment.size();
  // IPv4 adds a zero byte, the protocol and a 16-bit length, 12 bytes with the addresses; IPv6
  // adds a 32-bit length, three zeros and the protocol, 40 bytes. Both are even, so the segment
  // starts on a word boundary of the sum.
  if (src.is_v4()) {
    b.push_back(0);
    b.push_back(proto);
    b.push_back(static_cast<std::uint8_t>(len >> 8));
    b.push_back(static_cast<std::uint8_t>(len));
  } else {
    for (int s : {24, 16, 8, 0}) b.push_back(static_cast<std::uint8_t>(len >> s));
    b.insert(b.end(), {0, 0, 0, proto});
  }
  b.insert(b.end(), segment.begin(), segment.end());
  return b;
}

// An IP packet around a transport segment; ext: IPv6 extension headers
// (type, length) placed between the fixed header and the segment.
inline base::Bytes make_ip(const common::SocketAddr& src, const common::SocketAddr& dst, std::uint8_t proto,
                           const base::Bytes& segment,
                           const std::vector<std::pair<std::uint8_t, std::size_t>>& ext = {}) {
  base::Bytes p;
  if (src.is_v4()) {
    // Version 4 with a 20-byte header, "don't fragment" set and a TTL of 64. Total length and
    // checksum stay zero until the packet is whole.
    p = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, proto, 0, 0};
    append_ip(p, src);
    append_ip(p, dst);
    p.insert(p.end(), segment.begin(), segment.end());
    // The length goes in before the checksum, which covers it.
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    fix_ipv4_checksum(p);
    return p;
  }
  p = {0x60, 0, 0, 0, 0, 0, ext.empty() ? proto : ext[0].first, 64};
  append_ip(p, src);
  append_ip(p, dst);
  for (std::size_t i = 0; i < ext.size(); ++i) {
    base::Bytes h(ext[i].second, 0);
    // Each header names the type of the one after it, and the last names the transport. For ext
    // {{0, 8}, {60, 16}} around TCP, the fixed header says 0, the first extension 60 and the
    // second 6.
    h[0] = i + 1 < ext.size() ? ext[i + 1].first : proto;
    // The field counts 8-byte units after the first, so 8 bytes give 0 and 16 give 1; sizes in ext
    // must be multiples of 8, and at least 8.
    h[1] = static_cast<std::uint8_t>(ext[i].second / 8 - 1);
    p.insert(p.end(), h.begin(), h.end());
  }
  p.insert(p.end(), segment.begin(), segment.end());
  // The IPv6 length leaves out the 40-byte fixed header but counts the extension headers.
  put16(p, 4, static_cast<std::uint16_t>(p.size() - 40));
  return p;
}

inline base::Bytes make_ipv4(const common::SocketAddr& src, const common::SocketAddr& dst, std::uint8_t proto,
                             const base::Bytes& segment) {
  return make_ip(src, dst, proto, segment);
}

inline base::Bytes make_tcp(const common::SocketAddr& src, const common::SocketAddr& dst, std::uint8_t flags,
                            const base::Bytes& options, const base::Bytes& payload,
                            const std::vector<std::pair<std::uint8_t, std::size_t>>& ext = {}) {
  base::Bytes seg(20, 0);
  put16(seg, 0, src.port());
  put16(seg, 2, dst.port());
  seg[4] = 0x11, seg[5] = 0x22, seg[6] = 0x33, seg[7] = 0x44;  // sequence
  seg[8] = 0x55, seg[9] = 0x66;                              // acknowledgement
  // Options are rounded up to whole 32-bit words, because the header length below is counted in
  // them: 4 option bytes give (20 + 4) / 4 = 6, stored as 0x60. The four-bit field leaves room for
  // 40 option bytes at most.
  std::size_t opt_len = (options.size() + 3) / 4 * 4;
  seg[12] = static_cast<std::uint8_t>(((20 + opt_len) / 4) << 4);
  seg[13] = flags;
  put16(seg, 14, 64240);  // window
  base::Bytes padded = options;
  // 1 is the no-operation option, so a parser that walks the options steps over the padding.
  padded.resize(opt_len, 1);
  seg.insert(seg.end(), padded.begin(), padded.end());
  seg.insert(seg.end(), payload.begin(), payload.end());
  put16(seg, 16, rfc1071(pseudo_and(src, dst, 6, seg)));
  return make_ip(src, dst, 6, seg, ext);
}

inline base::Bytes make_udp(const common::SocketAddr& src, const common::SocketAddr& dst, const base::Bytes& payload) {
  base::Bytes seg(8, 0);
  put16(seg, 0, src.port());
  put16(seg, 2, dst.port());
  put16(seg, 4, static_cast<std::uint16_t>(8 + payload.size()));
  seg.insert(seg.end(), payload.begin(), payload.end());
  std::uint16_t c = rfc1071(pseudo_and(src, dst, 17, seg));
  // In UDP a stored 0 means "no checksum", so a sum that comes to 0 is sent as 0xffff, which
  // counts the same in this arithmetic.
  put16(seg, 6, c == 0 ? 0xffff : c);
  return make_ip(src, dst, 17, seg);
}

// Walks the packet on its own and checks the IPv4 header checksum and the
// TCP or UDP checksum.
inline bool checksums_valid(const base::Bytes& p) {
  if (p.empty()) return false;
  const bool four = (p[0] >> 4) == 4;
  std::size_t off;
  std::uint8_t proto;
  common::SocketAddr src = common::SocketAddrV4{}, dst = common::SocketAddrV4{};
  if (four) {
    if (!ipv4_header_valid(p)) return false;
    off = (p[0] & 0x0f) * 4u;
    proto = p[9];
    common::SocketAddrV4 s, d;
    std::memcpy(s.ip.data(), &p[12], 4);
    std::memcpy(d.ip.data(), &p[16], 4);
    src = s, dst = d;
  } else {
    proto = p[6];
    off = 40;
    // Steps over hop-by-hop (0), routing (43) and destination options (60) headers. The next type
    // is read before off moves on, since both it and the length belong to the header at off.
    while (proto == 0 || proto == 43 || proto == 60) {
      proto = p[off];
      off += (p[off + 1] + 1u) * 8;
    }
    common::SocketAddrV6 s, d;
    std::memcpy(s.ip.data(), &p[8], 16);
    std::memcpy(d.ip.data(), &p[24], 16);
    src = s, dst = d;
  }
  // The end comes from the IP length, not from the buffer size, so bytes after the packet stay out
  // of the sum.
  std::size_t end = four ? (std::size_t(p[2]) << 8 | p[3]) : 40 + (std::size_t(p[4]) << 8 | p[5]);
  base::Bytes seg(p.begin() + off, p.begin() + end);
  return rfc1071(pseudo_and(src, dst, proto, seg)) == 0;
}

}  // namespace zelmio::core::inbound::tun::testing_packets
