#include "core/outbound/shadowsocks/config.h"

#include <openssl/evp.h>

#include "base/fast_random.h"
#include "base/url.h"
#include "base/utf8.h"

namespace zelmio::core::outbound::shadowsocks {

namespace {

using base::SecretBytes;
using base::SecretString;

constexpr std::size_t kMd5Len = 16;

std::string method_name(ShadowsocksMethod m) { return std::string(method_facts(m).name); }

// Decodes base64 into wiping storage; on failure the text of the fault, which
// names no character of the input.
std::expected<SecretBytes, std::string> decode_secret_base64(std::string_view text, base::Base64Alphabet alphabet) {
  auto decoded = base::base64_decode(text, alphabet);
  if (!decoded) return std::unexpected(base::base64_decode_fault(text, alphabet));
  return SecretBytes(std::move(*decoded));
}

// Each round hashes the previous digest, if there is one, followed by the password, and appends
// the result until the key is full. For key_len 24 the first round fills bytes 0 to 15, and the
// second gives 8 bytes and drops its other 8.
std::expected<SecretBytes, std::string> bytes_to_key_md5(std::string_view password, std::size_t key_len) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return std::unexpected("md5 context allocation failed");
  base::Bytes key(key_len);
  std::uint8_t digest[kMd5Len];
  unsigned digest_len = 0;
  std::size_t filled = 0;
  bool ok = true;
  while (ok && filled < key_len) {
    // The digest array is unset in the first round, so filled == 0 keeps it out of the hash. The
    // chain stops at the first failing call, and the length check makes sure all 16 bytes copied
    // below were written.
    ok = EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1 &&
         (filled == 0 || EVP_DigestUpdate(ctx.get(), digest, kMd5Len) == 1) &&
         EVP_DigestUpdate(ctx.get(), password.data(), password.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) == 1 && digest_len == kMd5Len;
    if (!ok) break;
    std::size_t n = std::min(kMd5Len, key_len - filled);
    std::copy(digest, digest + n, key.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += n;
  }
  // The digest is itself key material, so it is wiped on success and failure alike. The key also
  // moves into wiping storage before ok is tested, which covers a partly filled one.
  base::secure_zero(digest, sizeof digest);
  SecretBytes out(std::move(key));
  if (!ok) return std::unexpected("md5 key derivation failed");
  return out;
}

// Matching is case-sensitive, and unknown text gives TcpOnly, not the TcpUdp a link without
// "model" gets: "UDP_ONLY" reads as TcpOnly.
ShadowsocksMode mode_from_text(std::string_view v) {
  if (v == "tcp_only") return ShadowsocksMode::TcpOnly;
  if (v == "udp_only") return ShadowsocksMode::UdpOnly;
  if (v == "tcp_udp") return ShadowsocksMode::TcpUdp;
  return ShadowsocksMode::TcpOnly;
}

std::expected<ShadowsocksServerConfig, std::string> from_url(std::string_view link) {
  auto url = base::parse_url(link);
  if (!url) return std::unexpected("url:,err:" + std::string(base::url_error_text(url.error())));
  if (url->scheme != "ss") return std::unexpected("invlid shceme");

  SecretString method_text;
  SecretString password;
  if (!url->username.empty() && !url->password.empty()) {
    SecretString user(base::percent_decode(url->username));
    SecretString pass(base::percent_decode(url->password));
    // Percent-decoding can produce arbitrary bytes, such as 0xFF from "%FF", so UTF-8 is checked
    // after it.
    if (!base::is_valid_utf8(view(user)) || !base::is_valid_utf8(view(pass))) {
      return std::unexpected("invalid auth info");
    }
    method_text = std::move(user);
    password = std::move(pass);
  } else if (!url->username.empty()) {
    SecretString user(base::percent_decode(url->username));
    if (!base::is_valid_utf8(view(user))) return std::unexpected("invalid auth info");
    auto decoded = base::base64_decode(view(user), base::Base64Alphabet::UrlSafe);
    if (!decoded) return std::unexpected("invalid user info");
    SecretBytes userinfo(std::move(*decoded));
    std::string_view text = base::as_text(view(userinfo));
    if (!base::is_valid_utf8(text)) return std::unexpected("invalid auth info");
    // The first colon splits, so the password may hold more of them: "aes-256-gcm:pa:ss" gives
    // "aes-256-gcm" and "pa:ss". Both halves are copied because text only points into userinfo,
    // which dies with this branch.
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid user info");
    method_text = SecretString(std::string(text.substr(0, colon)));
    password = SecretString(std::string(text.substr(colon + 1)));
  } else {
    // The legacy form: the whole "method:password@host:port" as base64 in
    // the host; whatever else the outer link carries is ignored.
    if (!url->has_host()) return std::unexpected("miss host ");
    auto decoded = base::base64_decode(*url->host, base::Base64Alphabet::UrlSafe);
    if (!decoded) return std::unexpected("invalid server");
    SecretBytes inner(std::move(*decoded));
    std::string_view text = base::as_text(view(inner));
    if (!base::is_valid_utf8(text)) return std::unexpected("invalid server");
    // Each level's host is shorter than the one before (base64 shrinks), so
    // a crafted nesting ends after a few levels.
    SecretString next("ss://" + std::string(text));
    // The nested call's result or error is passed on unchanged, and a query inside the decoded
    // text is still honoured.
    return from_url(view(next));
  }

  if (!url->has_host()) return std::unexpected("miss host");
  std::uint16_t port = url->port.value_or(kDefaultServerPort);
  auto address = common::parse_address(*url->host + ":" + std::to_string(port));
  if (!address) return std::unexpected("invalid server addr");

  auto method = ss_method_from_name(view(method_text));
  if (!method) return std::unexpected("ParseCipherKindError");

  auto config = ss_server_config_new(std::move(*address), view(password), *method);
  if (!config) return config;

  if (url->query) {
    // Pairs apply in link order, so the last duplicate wins: "plugin=a&plugin=b" leaves "b". Other
    // keys are skipped.
    for (auto& [key, value] : base::parse_form_urlencoded(*url->query)) {
      if (key == "plugin") {
        config->plugin = std::move(value);
      } else if (key == "model") {
        config->mode = mode_from_text(value);
      }
    }
  }
  return config;
}

}  // namespace

std::expected<SecretBytes, std::string> ss_password_to_key(ShadowsocksMethod method, std::string_view password,
                                                           std::size_t key_len) {
  if (is_aead2022(method)) {
    auto key = decode_secret_base64(password, base::Base64Alphabet::Standard);
    if (!key) return std::unexpected("key of method " + method_name(method) + " is not valid base64: " + key.error());
    if (key->size() != key_len) {
      return std::unexpected("key of method " + method_name(method) + " must be " + std::to_string(key_len) +
                             " bytes, decoded " + std::to_string(key->size()) + " bytes");
    }
    return key;
  }
  // Methods without a key, such as "none", accept any password and need no digest context.
  if (key_len == 0) return SecretBytes();
  return bytes_to_key_md5(password, key_len);
}

std::expected<ShadowsocksServerConfig, std::string> ss_server_config_new(common::Address address,
                                                                         std::string_view password,
                                                                         ShadowsocksMethod method) {
  const std::size_t key_len = method_key_len(method);
  std::vector<SecretBytes> identity_keys;
  std::string_view user_key = password;

  if (supports_identity_keys(method)) {
    // Base64 has no colon, so splitting is unambiguous. "A:B:C" leaves "C" as the user key and
    // "A:B" for the loop, which checks "A" as key 1 and "B" as key 2.
    std::size_t last = password.rfind(':');
    if (last != std::string_view::npos) {
      user_key = password.substr(last + 1);
      std::string_view ipsks = password.substr(0, last);
      std::size_t index = 1;
      for (;;) {
        std::size_t colon = ipsks.find(':');
        std::string_view piece = ipsks.substr(0, colon);
        auto ipsk = decode_secret_base64(piece, base::Base64Alphabet::Standard);
        if (!ipsk) {
          return std::unexpected("identity key " + std::to_string(index) + " of method " + method_name(method) +
                                 " is not valid base64: " + ipsk.error());
        }
        if (ipsk->size() != key_len) {
          return std::unexpected("identity key " + std::to_string(index) + " of method " + method_name(method) +
                                 " must be " + std::to_string(key_len) + " bytes, decoded " +
                                 std::to_string(ipsk->size()) + " bytes");
        }
        identity_keys.push_back(std::move(*ipsk));
        // The exit must come before remove_prefix: npos + 1 wraps to 0, and the last piece would
        // be read forever.
        if (colon == std::string_view::npos) break;
        ipsks.remove_prefix(colon + 1);
        ++index;
      }
    }
  }

  // For methods without identity keys user_key is still the whole password, colons included.
  auto key = ss_password_to_key(method, user_key, key_len);
  if (!key) return std::unexpected(key.error());

  return ShadowsocksServerConfig{
      .address = std::move(address),
      .method = method,
      .password = SecretString(std::string(user_key)),
      .key = std::move(*key),
      .identity_keys = std::make_shared<const std::vector<SecretBytes>>(std::move(identity_keys)),
      .plugin = std::nullopt,
      .mode = ShadowsocksMode::TcpUdp,
      .connect_timeout = std::nullopt,
  };
}

std::expected<ShadowsocksServerConfig, std::string> ss_server_from_url(std::string_view link) {
  return from_url(link);
}

std::size_t ss2022_padding_length(std::size_t payload_len) {
  if (payload_len != 0) return 0;
  // The bound is exclusive, so the + 1 is what makes 900 itself reachable.
  return static_cast<std::size_t>(base::uniform_below(base::thread_fast_rng(), kMaxAead2022Padding + 1));
}

}  // namespace zelmio::core::outbound::shadowsocks
