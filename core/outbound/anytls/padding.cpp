/*
 * Parses padding schemes, keeps the current one for the whole process and turns its entries into
 * concrete sizes. A scheme is text with one key=value per line; parsing fills a map of entries,
 * where a packet number leads to a comma-separated list, and requires a numeric stop. The current
 * scheme is an immutable shared snapshot behind a read/write lock, starting with the built-in text
 * and replaced as a whole, so connections that took the older snapshot keep using it. Sizes are
 * drawn at random on each request, so two calls for the same packet can differ.
 */
#include "core/outbound/anytls/padding.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>

#include "base/clock.h"
#include "base/locks.h"
#include "base/utf8.h"

namespace zelmio::core::outbound::anytls {

namespace {

// Decodes one code point of valid UTF-8 (the text went through utf8_lossy).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // The mask strips the length bits from the lead byte. For C2 A0, len is 2 and the mask 0x1F,
  // leaving 2; adding the low six bits of A0 gives U+00A0.
  char32_t cp = b & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Matches Unicode's White_Space set, so a no-break or ideographic space around a key or number is
// trimmed like an ASCII one.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Going backwards, the last byte may be a continuation byte (10xxxxxx), so start steps back to
    // the lead byte and the whole code point is tested and dropped at once.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Decimal with an optional sign; "+" alone, "-" alone and inner spaces fail.
template <class T>
std::optional<T> parse_decimal(std::string_view s, bool allow_minus) {
  std::size_t sign = !s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-')) ? 1 : 0;
  // Demanding a digit right after the sign also rejects "+-5", which would otherwise parse as -5
  // once the plus is removed.
  if (s.size() <= sign || s[sign] < '0' || s[sign] > '9') return std::nullopt;
  // std::from_chars accepts a minus for signed types but no plus, so the plus has to go first.
  if (s.front() == '+') s.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value out of range for T fails through ec, and trailing characters as in "12x" fail because
  // p stops short of the end.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string md5_hex(base::ByteView raw) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(raw.data(), raw.size(), digest.data(), &len, EVP_md5(), nullptr) != 1) return {};
  return base::hex_encode(base::ByteView(digest.data(), len));
}

// Uniform in [lo, hi] from the system's secure generator.
std::int64_t draw(std::int64_t lo, std::int64_t hi) {
  auto span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  if (span == 0) return lo;
  std::uint64_t range = span + 1;  // hi >= lo >= 1, so this never wraps
  // The limit is a multiple of range, and values at or above it are drawn again; a plain modulo
  // would favour the low results. For 100 to 400, range is 301, and r = 1000 gives 97, hence 197.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % range;
  for (;;) {
    std::uint64_t r = 0;
    if (!base::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r))) std::abort();
    if (r < limit) return lo + static_cast<std::int64_t>(r % range);
  }
}

// Splits at the first dash. "400-100" means the same as "100-400", while "30" (no dash), "-5-10"
// (empty left side) and "0-10" (bound below 1) give no size.
std::optional<std::int32_t> item_size(std::string_view item) {
  auto dash = item.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = parse_decimal<std::int64_t>(trim(item.substr(0, dash)), true);
  auto b = parse_decimal<std::int64_t>(trim(item.substr(dash + 1)), true);
  if (!a || !b || *a < 1 || *b < 1) return std::nullopt;
  std::int64_t v = draw(std::min(*a, *b), std::max(*a, *b));
  // The cap comes after the draw, so a range reaching beyond kMaxPaddingSize yields the cap itself
  // for each larger draw.
  return static_cast<std::int32_t>(std::min<std::int64_t>(v, kMaxPaddingSize));
}

PaddingSnapshot builtin_scheme() {
  auto parsed = parse_padding_scheme(base::as_bytes(kDefaultPaddingScheme));
  if (!parsed) std::abort();  // the built-in text always parses
  return std::make_shared<const PaddingScheme>(std::move(*parsed));
}

// Returns a reference to the pointer so that reset_padding_scheme can swap the lock. The first
// call creates it with the built-in scheme, and initialising the static is thread-safe.
base::PoisonRwLock<PaddingSnapshot>*& scheme_lock() {
  static base::PoisonRwLock<PaddingSnapshot>* lock = new base::PoisonRwLock<PaddingSnapshot>(builtin_scheme());
  return lock;
}

}  // namespace

std::expected<PaddingScheme, std::string> parse_padding_scheme(base::ByteView text) {
  PaddingScheme scheme;
  scheme.raw.assign(text.begin(), text.end());
  // Hashes the bytes as received, not the decoded text, so replacing invalid UTF-8 below does not
  // alter the digest.
  scheme.md5 = md5_hex(text);
  std::string decoded = base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first '=' separates, so "k=a=b" stores "a=b" under "k"; when a key repeats, the
    // later line wins.
    scheme.entries.insert_or_assign(std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1))));
  }
  auto stop = scheme.entries.find("stop");
  if (stop == scheme.entries.end()) return std::unexpected(std::string("missing 'stop' in padding scheme"));
  // An empty, negative or non-numeric stop, or one above 4294967295, is rejected.
  auto value = parse_decimal<std::uint32_t>(stop->second, false);
  if (!value) return std::unexpected(std::string("invalid 'stop' value"));
  scheme.stop = *value;
  return scheme;
}

std::expected<PaddingSnapshot, std::string> current_padding_scheme() {
  auto guard = scheme_lock()->read();
  if (!guard) return std::unexpected(std::string("padding factor acquire write lock: poisoned"));
  // Copies the shared pointer while the lock is held; the scheme then lives as long as the caller
  // keeps it.
  return **guard;
}

void set_padding_scheme(PaddingScheme scheme) {
  auto guard = scheme_lock()->write();
  // With a poisoned lock the new scheme is dropped and the caller is not told.
  if (!guard) return;
  **guard = std::make_shared<const PaddingScheme>(std::move(scheme));
}

std::vector<std::int32_t> padding_sizes(const PaddingScheme& scheme, std::uint32_t packet) {
  std::vector<std::int32_t> sizes;
  // The key must be the plain decimal number: an entry written "01" is not found for packet 1. The
  // scheme's stop is not consulted here, which leaves that limit to the caller.
  auto line = scheme.entries.find(std::to_string(packet));
  if (line == scheme.entries.end()) return sizes;
  std::string_view rest = line->second;
  while (true) {
    auto comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    if (item == "c") {
      sizes.push_back(kCheckMark);
    } else if (auto size = item_size(item)) {
      // Items that give no size are skipped without leaving a gap: "100-200,7,c" returns a drawn
      // size and then kCheckMark.
      sizes.push_back(*size);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return sizes;
}

namespace testing {

// Frees the old lock, so no other thread may hold or request it during the call. A new lock,
// rather than a new value in the old one, also clears poisoning.
void reset_padding_scheme() {
  delete scheme_lock();
  scheme_lock() = new base::PoisonRwLock<PaddingSnapshot>(builtin_scheme());
}

void poison_padding_scheme_for_test() { scheme_lock()->poison_for_test(); }

}  // namespace testing

}  // namespace zelmio::core::outbound::anytls
