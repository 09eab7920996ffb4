/*
 * Converts DNS messages between wire bytes and the Message structure. decode_message walks the
 * bytes with a Reader, whose position advances through header, questions and the three record
 * sections; encode_message appends to a Writer, which remembers where names were written so later
 * ones can point to them. layout_of tells both directions where names sit inside record data,
 * since a compressed name cannot be copied as plain bytes into another message. Decoding stops at
 * the first DecodeError, and encoding yields nothing at all if any part cannot be written.
 */
#include "core/dns/message.h"

#include <map>

#include "base/byte_order.h"

namespace zelmio::core::dns {

namespace {

constexpr std::size_t kMaxNameWire = 255;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kHeaderLen = 12;
constexpr int kMaxJumps = 127;

// How the data of a type is laid out: raw bytes (R), names (N), and whether
// its names may be compressed when written (only the types of RFC 1035).
struct Layout {
  const char* pieces;  // e.g. "N", "NNR20" for SOA, "R2N" for MX
  bool compress;
};

// In the layout strings N stands for one name and F with a decimal number for that many fixed
// bytes, so "F6N" is six bytes and then a name. Types not listed, address records and OPT among
// them, have their data kept as one raw piece.
std::optional<Layout> layout_of(std::uint16_t type) {
  switch (type) {
    case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 12:  // NS MD MF CNAME MB MG MR PTR
      return Layout{"N", true};
    case 6:  // SOA: MNAME RNAME SERIAL REFRESH RETRY EXPIRE MINIMUM
      return Layout{"NNF20", true};
    case 14:  // MINFO
      return Layout{"NN", true};
    case 15:  // MX
      return Layout{"F2N", true};
    case 17:  // RP
      return Layout{"NN", false};
    case 18: case 21: case 36:  // AFSDB RT KX
      return Layout{"F2N", false};
    case 26:  // PX
      return Layout{"F2NN", false};
    case 33:  // SRV
      return Layout{"F6N", false};
    default:
      return std::nullopt;
  }
}

class Reader {
 public:
  explicit Reader(base::ByteView wire) : w_(wire) {}

  std::size_t pos = 0;

  // Comparing the remainder with n, after checking pos, avoids an overflow that pos + n could
  // have. The readers below do no checks of their own, so callers must establish the length first.
  bool have(std::size_t n) const { return pos <= w_.size() && w_.size() - pos >= n; }
  std::uint16_t u16() {
    auto v = base::load_be16(&w_[pos]);
    pos += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = (std::uint32_t{w_[pos]} << 24) | (std::uint32_t{w_[pos + 1]} << 16) |
                      (std::uint32_t{w_[pos + 2]} << 8) | w_[pos + 3];
    pos += 4;
    return v;
  }
  base::Bytes bytes(std::size_t n) {
    base::Bytes b(w_.begin() + pos, w_.begin() + pos + n);
    pos += n;
    return b;
  }

  // Follows compression pointers while pos stays put until the name is complete. Example: a name
  // at offset 30 holds "www" and then the pointer C0 0C at 34. Since 12 is below segment_start
  // (30), reading continues at 12, and resume becomes 36, where pos ends up. Only the first
  // pointer sets resume, because the field ends there in the message. On an error pos is
  // unchanged, but out may hold some labels.
  std::optional<DecodeError> name(Name& out) {
    out.labels.clear();
    std::size_t at = pos;
    std::size_t segment_start = pos;
    std::optional<std::size_t> resume;
    std::size_t wire_len = 1;
    int jumps = 0;
    for (;;) {
      if (at >= w_.size()) return DecodeError::Truncated;
      std::uint8_t b = w_[at];
      if (b == 0) {
        pos = resume ? *resume : at + 1;
        return std::nullopt;
      }
      if ((b & 0xC0) == 0xC0) {
        if (at + 1 >= w_.size()) return DecodeError::Truncated;
        std::size_t target = (std::size_t{b & 0x3Fu} << 8) | w_[at + 1];
        // A pointer leads to a prior occurrence: before the stretch of
        // labels it ends, so every jump goes further back and none can loop.
        if (target >= segment_start) return DecodeError::BadPointer;
        // Pointers that lead straight to other pointers add nothing to wire_len, so this separate
        // cap bounds the work for one name.
        if (++jumps > kMaxJumps) return DecodeError::TooManyPointers;
        if (!resume) resume = at + 2;
        at = segment_start = target;
        continue;
      }
      if (b & 0xC0) return DecodeError::BadLabel;
      std::size_t len = b;
      if (at + 1 + len > w_.size()) return DecodeError::Truncated;
      // wire_len started at 1 for the closing zero byte. Three labels of 63 bytes and one of 61
      // give 1 + 3 * 64 + 62 = 255, the longest name accepted.
      wire_len += len + 1;
      if (wire_len > kMaxNameWire) return DecodeError::NameTooLong;
      out.labels.emplace_back(reinterpret_cast<const char*>(&w_[at + 1]), len);
      at += 1 + len;
    }
  }

 private:
  base::ByteView w_;
};

std::optional<DecodeError> read_rdata(Reader& r, std::uint16_t type, std::size_t len, RData& out) {
  if (!r.have(len)) return DecodeError::Truncated;
  std::size_t end = r.pos + len;
  auto layout = layout_of(type);
  if (!layout) {
    out.pieces.emplace_back(r.bytes(len));
    return std::nullopt;
  }
  for (const char* p = layout->pieces; *p;) {
    if (*p == 'N') {
      Name n;
      // The record's stated length did fit in the message, so a name that runs off the end is
      // reported as data not matching its length. The name is read without regard to end, hence
      // the check that follows; a pointer in it may still lead to bytes before this record.
      if (auto e = r.name(n)) return e == DecodeError::Truncated ? DecodeError::BadRData : *e;
      if (r.pos > end) return DecodeError::BadRData;
      out.pieces.emplace_back(std::move(n));
      ++p;
    } else {  // 'F' and a count of fixed bytes
      ++p;
      std::size_t n = 0;
      while (*p >= '0' && *p <= '9') n = n * 10 + static_cast<std::size_t>(*p++ - '0');
      if (r.pos + n > end) return DecodeError::BadRData;
      out.pieces.emplace_back(r.bytes(n));
    }
  }
  // Data left over after the last piece is an error too, so the next record starts exactly at end.
  if (r.pos != end) return DecodeError::BadRData;
  return std::nullopt;
}

std::optional<DecodeError> read_record(Reader& r, Record& rec) {
  if (auto e = r.name(rec.name)) return e;
  // Type, class, time-to-live and data length take 2 + 2 + 4 + 2 bytes.
  if (!r.have(10)) return DecodeError::Truncated;
  rec.rtype = r.u16();
  rec.rclass = r.u16();
  rec.ttl = r.u32();
  std::size_t len = r.u16();
  return read_rdata(r, rec.rtype, len, rec.data);
}

class Writer {
 public:
  base::Bytes out;

  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }

  // All labels are checked before the first byte is written; an empty one would read back as the
  // end of the name. Then each suffix is looked up in turn. With "a.test" written at offset 12,
  // "test" is known at 14, so a later "b.test" becomes 01 'b' C0 0E. Names written without
  // compression are still recorded and can serve as targets for later ones.
  bool name(const Name& n, bool compress) {
    std::size_t wire_len = 1;
    for (const auto& l : n.labels) {
      if (l.empty() || l.size() > kMaxLabel) return false;
      wire_len += l.size() + 1;
    }
    if (wire_len > kMaxNameWire) return false;
    for (std::size_t i = 0; i < n.labels.size(); ++i) {
      std::string key = suffix_key(n, i);
      if (compress) {
        if (auto it = offsets_.find(key); it != offsets_.end()) {
          u16(static_cast<std::uint16_t>(0xC000 | it->second));
          return true;
        }
      }
      // A pointer has 14 bits for its offset, so later positions cannot be targets. Offsets count
      // from the start of out, which therefore has to be the start of the message.
      if (out.size() < 0x4000) offsets_.emplace(std::move(key), static_cast<std::uint16_t>(out.size()));
      out.push_back(static_cast<std::uint8_t>(n.labels[i].size()));
      out.insert(out.end(), n.labels[i].begin(), n.labels[i].end());
    }
    out.push_back(0);
    return true;
  }

 private:
  // The length before each label keeps a single label "a.b" apart from the two labels "a" and "b".
  // Letter case counts, so a pointer never changes the spelling of a name.
  static std::string suffix_key(const Name& n, std::size_t from) {
    std::string k;
    for (std::size_t i = from; i < n.labels.size(); ++i) {
      k.push_back(static_cast<char>(n.labels[i].size()));
      k += n.labels[i];
    }
    return k;
  }
  std::map<std::string, std::uint16_t> offsets_;
};

bool write_record(Writer& w, const Record& rec) {
  if (!w.name(rec.name, true)) return false;
  w.u16(rec.rtype);
  w.u16(rec.rclass);
  w.u32(rec.ttl);
  // The data length is known only after compression, so two zero bytes hold its place and are
  // patched at the end. An MX record whose host was already written in full has a length of 2 + 2
  // = 4.
  std::size_t len_at = w.out.size();
  w.u16(0);
  auto layout = layout_of(rec.rtype);
  bool compress = layout && layout->compress;
  for (const auto& piece : rec.data.pieces) {
    if (const auto* raw = std::get_if<base::Bytes>(&piece)) {
      w.out.insert(w.out.end(), raw->begin(), raw->end());
    } else if (!w.name(std::get<Name>(piece), compress)) {
      return false;
    }
  }
  std::size_t len = w.out.size() - len_at - 2;
  if (len > 0xFFFF) return false;
  base::store_be16(&w.out[len_at], static_cast<std::uint16_t>(len));
  return true;
}

bool ascii_lower_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Empty text and "." both give the root, a name with no labels. One trailing dot is dropped; any
// other empty label, as in "a..b", is refused.
std::optional<Name> Name::parse(std::string_view text) {
  Name n;
  if (text.empty() || text == ".") return n;
  if (text.back() == '.') text.remove_suffix(1);
  std::size_t wire_len = 1;
  while (true) {
    auto dot = text.find('.');
    auto label = text.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
    wire_len += label.size() + 1;
    if (wire_len > kMaxNameWire) return std::nullopt;
    n.labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return n;
}

std::string Name::to_text() const {
  if (labels.empty()) return ".";
  std::string s;
  for (const auto& l : labels) {
    for (unsigned char c : l) {
      if (c == '.' || c == '\\') {
        s.push_back('\\');
        s.push_back(static_cast<char>(c));
      } else if (c <= 0x20 || c >= 0x7F) {
        // Three decimal digits are always written, so a space becomes \032 and a following digit
        // in the label cannot be taken for part of the escape.
        s.push_back('\\');
        s.push_back(static_cast<char>('0' + c / 100));
        s.push_back(static_cast<char>('0' + c / 10 % 10));
        s.push_back(static_cast<char>('0' + c % 10));
      } else {
        s.push_back(static_cast<char>(c));
      }
    }
    s.push_back('.');
  }
  return s;
}

bool Name::same_as(const Name& other) const {
  if (labels.size() != other.labels.size()) return false;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (!ascii_lower_equal(labels[i], other.labels[i])) return false;
  }
  return true;
}

RData RData::raw(base::Bytes bytes) {
  RData d;
  d.pieces.emplace_back(std::move(bytes));
  return d;
}

RData RData::address(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return raw(base::Bytes(b.begin(), b.end()));
  }
  auto b = ip.to_v6().to_bytes();
  return raw(base::Bytes(b.begin(), b.end()));
}

// RData does not know its record's type, so the caller passes it. Data whose size does not fit
// that type gives nothing.
std::optional<boost::asio::ip::address> RData::as_address(std::uint16_t type) const {
  if (pieces.size() != 1) return std::nullopt;
  const auto* raw = std::get_if<base::Bytes>(&pieces[0]);
  if (!raw) return std::nullopt;
  if (type == rtype::A && raw->size() == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(raw->begin(), raw->end(), b.begin());
    return boost::asio::ip::address_v4(b);
  }
  if (type == rtype::AAAA && raw->size() == 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(raw->begin(), raw->end(), b.begin());
    return boost::asio::ip::address_v6(b);
  }
  return std::nullopt;
}

std::string_view decode_error_text(DecodeError e) {
  switch (e) {
    case DecodeError::Truncated: return "dns message truncated";
    case DecodeError::BadLabel: return "dns name has an unknown label type";
    case DecodeError::NameTooLong: return "dns name longer than 255 bytes";
    case DecodeError::BadPointer: return "dns name compression pointer does not point back";
    case DecodeError::TooManyPointers: return "dns name has too many compression pointers";
    case DecodeError::BadRData: return "dns record data does not match its length";
    case DecodeError::BadEdns: return "dns message has a malformed OPT record";
  }
  return "dns message malformed";
}

std::variant<Message, DecodeError> decode_message(base::ByteView wire) {
  Reader r(wire);
  if (!r.have(kHeaderLen)) return DecodeError::Truncated;
  Message m;
  m.header.id = r.u16();
  std::uint16_t flags = r.u16();
  m.header.response = flags & 0x8000;
  m.header.opcode = static_cast<std::uint8_t>((flags >> 11) & 0x0F);
  m.header.aa = flags & 0x0400;
  m.header.tc = flags & 0x0200;
  m.header.rd = flags & 0x0100;
  m.header.ra = flags & 0x0080;
  m.header.z = flags & 0x0040;
  m.header.ad = flags & 0x0020;
  m.header.cd = flags & 0x0010;
  m.header.rcode = static_cast<std::uint8_t>(flags & 0x000F);
  // The bound below is loose by one entry: 29 bytes allow (29 - 12) / 5 + 1 = 4 entries. A bare
  // header claiming one question passes it and fails as Truncated when the name is read.
  std::uint16_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
  // Each entry takes at least 5 bytes: counts the bytes cannot hold fail
  // before anything is reserved for them.
  if (std::size_t{qd} + an + ns + ar > (wire.size() - kHeaderLen) / 5 + 1) return DecodeError::Truncated;
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    if (auto e = r.name(q.name)) return *e;
    if (!r.have(4)) return DecodeError::Truncated;
    q.qtype = r.u16();
    q.qclass = r.u16();
    m.questions.push_back(std::move(q));
  }
  for (auto [count, list] : {std::pair{an, &m.answers}, std::pair{ns, &m.authority}, std::pair{ar, &m.additional}}) {
    for (std::uint16_t i = 0; i < count; ++i) {
      Record rec;
      if (auto e = read_record(r, rec)) return *e;
      // OPT is lifted into m.edns only from the additional section; elsewhere it stays an ordinary
      // record. A second one, or one whose owner is not the root, is refused.
      if (list == &m.additional && rec.rtype == rtype::OPT) {
        if (m.edns || !rec.name.labels.empty()) return DecodeError::BadEdns;
        Edns e;
        // OPT reuses the class and time-to-live fields: a ttl of 0x00008000 means extended code 0,
        // version 0 and flags 0x8000.
        e.udp_size = rec.rclass;
        e.ext_rcode = static_cast<std::uint8_t>(rec.ttl >> 24);
        e.version = static_cast<std::uint8_t>(rec.ttl >> 16);
        e.flags = static_cast<std::uint16_t>(rec.ttl);
        e.options = std::move(std::get<base::Bytes>(rec.data.pieces.at(0)));
        m.edns = std::move(e);
        continue;
      }
      list->push_back(std::move(rec));
    }
  }
  return m;
}

std::optional<base::Bytes> encode_message(const Message& m) {
  std::size_t additional = m.additional.size() + (m.edns ? 1 : 0);
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authority.size() > 0xFFFF ||
      additional > 0xFFFF) {
    return std::nullopt;
  }
  Writer w;
  w.u16(m.header.id);
  const auto& h = m.header;
  // Masking opcode and rcode to four bits keeps an oversized value from spilling into neighbouring
  // flags.
  std::uint16_t flags = static_cast<std::uint16_t>((h.response ? 0x8000 : 0) | ((h.opcode & 0x0F) << 11) |
                                                   (h.aa ? 0x0400 : 0) | (h.tc ? 0x0200 : 0) | (h.rd ? 0x0100 : 0) |
                                                   (h.ra ? 0x0080 : 0) | (h.z ? 0x0040 : 0) | (h.ad ? 0x0020 : 0) |
                                                   (h.cd ? 0x0010 : 0) | (h.rcode & 0x0F));
  w.u16(flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authority.size()));
  w.u16(static_cast<std::uint16_t>(additional));
  for (const auto& q : m.questions) {
    if (!w.name(q.name, true)) return std::nullopt;
    w.u16(q.qtype);
    w.u16(q.qclass);
  }
  for (const auto* list : {&m.answers, &m.authority, &m.additional}) {
    for (const auto& rec : *list) {
      if (!write_record(w, rec)) return std::nullopt;
    }
  }
  // The OPT record is rebuilt last, with an empty name for the root, and was counted in additional
  // above. An OPT put into m.additional as well would make decode_message refuse the result.
  if (m.edns) {
    Record opt;
    opt.rtype = rtype::OPT;
    opt.rclass = m.edns->udp_size;
    opt.ttl = (std::uint32_t{m.edns->ext_rcode} << 24) | (std::uint32_t{m.edns->version} << 16) | m.edns->flags;
    opt.data = RData::raw(m.edns->options);
    if (!write_record(w, opt)) return std::nullopt;
  }
  // w.out is a member, not a local variable, so without the explicit move the whole buffer would
  // be copied.
  return std::move(w.out);
}

}  // namespace zelmio::core::dns
