/*
 * Implements HMAC keys, HKDF and the TLS 1.2 PRF, with HKDF and the PRF each in two forms: one
 * built here from HMAC, one calling the evp wrappers. Extraction turns a salt and a secret into a
 * PRK and returns it inside an expander, which then produces output for as many info values as the
 * caller likes. The key-exchange entry points sit in the base classes: they finish the exchange,
 * destroy it, and pass the shared secret to the virtual method of the derived class. The HMAC
 * forms key one evp::HmacState and reuse it for each tag, while the library expander keeps the PRK
 * and passes it in on each call.
 */
#include "tls/crypto/kdf.h"

#include <algorithm>
#include <vector>

#include "tls/crypto/evp.h"

namespace zelmio::tls::crypto {

namespace {

// Signing is const and leaves the keyed state as it was, so one key object gives any number of
// independent tags.
class EvpHmacKey final : public HmacKey {
 public:
  EvpHmacKey(HashAlgorithm hash, base::ByteView key) : state_(hash, key) {}
  HashBlock hmac_sign(std::span<const base::ByteView> parts) const override { return state_.sign(parts); }
  HashBlock hmac_sign_concat(base::ByteView first, std::span<const base::ByteView> middle,
                             base::ByteView last) const override {
    // Gathers views, not bytes: the message data is never copied, and the tag equals that of the
    // pieces laid end to end. The two extra slots are for first and last.
    std::vector<base::ByteView> parts;
    parts.reserve(middle.size() + 2);
    parts.push_back(first);
    parts.insert(parts.end(), middle.begin(), middle.end());
    parts.push_back(last);
    return state_.sign(parts);
  }
  std::size_t hmac_tag_length() const override { return state_.tag_len(); }

 private:
  evp::HmacState state_;
};

// HKDF numbers its blocks with one byte starting at 1, hence 255 blocks at most: 8160 bytes for
// SHA-256, 12240 for SHA-384.
std::size_t max_expand(HashAlgorithm hash) { return 255 * hash_output_len(hash); }

// One hash length of zeros, which HKDF takes for an absent salt and TLS 1.3 for an absent secret.
HashBlock zeros(HashAlgorithm hash) { return HashBlock(hash_output_len(hash)); }

// HKDF-Expand on a PRK whose HMAC state is keyed once.
class HmacExpander final : public PrkExpander {
 public:
  HmacExpander(HashAlgorithm hash, base::ByteView prk) : state_(hash, prk) {}
  std::expected<void, OutputLengthError> expand_into(std::span<const base::ByteView> info,
                                                     std::span<std::uint8_t> out) const override {
    // Must come before the loop: past 255 blocks the one-byte counter would wrap and blocks would
    // repeat. At exactly the limit it wraps only after the last block, when the loop is already
    // done.
    if (out.size() > max_expand(state_.hash())) return std::unexpected(OutputLengthError{});
    // Starts empty, as T(0) is the empty string in HKDF; the first block therefore covers only
    // info and the counter.
    HashBlock t;
    std::vector<base::ByteView> parts;
    parts.reserve(info.size() + 2);
    std::size_t done = 0;
    // Each block is HMAC(previous block, info, counter). For 42 bytes under SHA-256 the loop runs
    // twice, copying 32 bytes and then 10.
    for (std::uint8_t counter = 1; done < out.size(); ++counter) {
      // The list is rebuilt each round because its first view refers to t, which sign's result
      // replaces; clearing keeps the reserved space.
      parts.clear();
      parts.push_back(t.view());
      parts.insert(parts.end(), info.begin(), info.end());
      parts.push_back(base::ByteView(&counter, 1));
      t = state_.sign(parts);
      std::size_t n = std::min(t.size(), out.size() - done);
      std::copy_n(t.view().begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
      done += n;
    }
    return {};
  }
  HashBlock expand_block(std::span<const base::ByteView> info) const override {
    // One hash length is always within the 255-block limit, so the result of expand_into can be
    // ignored.
    HashBlock out(state_.tag_len());
    (void)expand_into(info, out.span());
    return out;
  }
  std::size_t expander_hash_length() const override { return state_.tag_len(); }

 private:
  evp::HmacState state_;
};

// Holds the PRK itself, as the library function takes it anew on each call.
class LibraryExpander final : public PrkExpander {
 public:
  LibraryExpander(HashAlgorithm hash, const HashBlock& prk) : hash_(hash), prk_(prk) {}
  std::expected<void, OutputLengthError> expand_into(std::span<const base::ByteView> info,
                                                     std::span<std::uint8_t> out) const override {
    // The same limit and error as in HmacExpander, so callers see no difference between the two
    // kinds.
    if (out.size() > max_expand(hash_)) return std::unexpected(OutputLengthError{});
    // The library call takes info as one buffer, so the pieces are joined first; their boundaries
    // do not affect the output.
    base::Bytes joined;
    for (auto piece : info) joined.insert(joined.end(), piece.begin(), piece.end());
    evp::hkdf_expand(hash_, prk_.view(), joined, out);
    return {};
  }
  HashBlock expand_block(std::span<const base::ByteView> info) const override {
    HashBlock out(hash_output_len(hash_));
    (void)expand_into(info, out.span());
    return out;
  }
  std::size_t expander_hash_length() const override { return hash_output_len(hash_); }

 private:
  HashAlgorithm hash_;
  HashBlock prk_;
};

}  // namespace

std::unique_ptr<HmacKey> EvpHmac::hmac_key(base::ByteView key) const {
  return std::make_unique<EvpHmacKey>(hash_, key);
}

// Takes ownership of the key exchange, so it can be completed only once.
TlsResult<std::unique_ptr<PrkExpander>> HkdfBase::hkdf_extract_kx(std::optional<base::ByteView> salt,
                                                                  std::unique_ptr<ActiveKeyExchange> kx,
                                                                  base::ByteView peer_public_key) const {
  auto secret = kx->complete_for_tls_version(peer_public_key, ProtocolVersion::Tls13);
  // Destroys the private key before anything else happens, on success and failure alike. The
  // secret is a result of its own and is still needed below.
  kx.reset();
  if (!secret) return tls_fail(secret.error());
  return hkdf_extract_secret(salt, secret->secret_bytes());
}

std::unique_ptr<PrkExpander> HkdfBase::hkdf_extract_zero(std::optional<base::ByteView> salt) const {
  return hkdf_extract_secret(salt, zeros(hash_).view());
}

// A single HMAC under a hash-sized key, with no expander involved; the state is keyed for this
// call only.
HashBlock HkdfBase::hkdf_hmac_sign(const HashBlock& key, base::ByteView message) const {
  evp::HmacState state(hash_, key.view());
  base::ByteView parts[] = {message};
  return state.sign(parts);
}

// HKDF-Extract is HMAC with the salt as key and the secret as message; the tag is the PRK.
std::unique_ptr<PrkExpander> HmacHkdf::hkdf_extract_secret(std::optional<base::ByteView> salt,
                                                           base::ByteView secret) const {
  // A named local, because the HMAC key may be a view into it. It replaces only a missing salt; a
  // salt that is present but empty is passed on as given.
  HashBlock zero = zeros(hash_);
  evp::HmacState state(hash_, salt ? *salt : zero.view());
  base::ByteView parts[] = {secret};
  HashBlock prk = state.sign(parts);
  return std::make_unique<HmacExpander>(hash_, prk.view());
}

// The okm is used as the PRK directly. Extracting again would give a different key.
std::unique_ptr<PrkExpander> HmacHkdf::hkdf_from_okm(const HashBlock& okm) const {
  return std::make_unique<HmacExpander>(hash_, okm.view());
}

std::unique_ptr<PrkExpander> LibraryHkdf::hkdf_extract_secret(std::optional<base::ByteView> salt,
                                                              base::ByteView secret) const {
  HashBlock zero = zeros(hash_);
  HashBlock prk = evp::hkdf_extract(hash_, salt ? *salt : zero.view(), secret);
  return std::make_unique<LibraryExpander>(hash_, prk);
}

std::unique_ptr<PrkExpander> LibraryHkdf::hkdf_from_okm(const HashBlock& okm) const {
  return std::make_unique<LibraryExpander>(hash_, okm);
}

TlsVoid PrfBase::prf_for_key_exchange(std::span<std::uint8_t, 48> out, std::unique_ptr<ActiveKeyExchange> kx,
                                      base::ByteView peer_public_key, base::ByteView label,
                                      base::ByteView seed) const {
  auto secret = kx->complete_for_tls_version(peer_public_key, ProtocolVersion::Tls12);
  kx.reset();
  if (!secret) return tls_fail(secret.error());
  prf_for_secret(out, secret->secret_bytes(), label, seed);
  return {};
}

// P_hash from RFC 5246: A(1) = HMAC(label, seed), output block i = HMAC(A(i), label, seed), and
// A(i+1) = HMAC(A(i)). There is no counter and so no length limit; an empty out writes nothing.
void HmacTls12Prf::prf_for_secret(std::span<std::uint8_t> out, base::ByteView secret, base::ByteView label,
                                  base::ByteView seed) const {
  evp::HmacState key(hash_, secret);
  base::ByteView first[] = {label, seed};
  HashBlock a = key.sign(first);
  std::size_t done = 0;
  while (done < out.size()) {
    base::ByteView chunk_parts[] = {a.view(), label, seed};
    HashBlock p = key.sign(chunk_parts);
    // The last block is cut to fit: 48 bytes under SHA-256 take 32 from the first block and 16
    // from the second.
    std::size_t n = std::min(p.size(), out.size() - done);
    std::copy_n(p.view().begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
    base::ByteView next[] = {a.view()};
    // Advances the chain from A(i) alone, not from the output block, so output never feeds back
    // into later blocks.
    a = key.sign(next);
  }
}

void LibraryTls12Prf::prf_for_secret(std::span<std::uint8_t> out, base::ByteView secret, base::ByteView label,
                                     base::ByteView seed) const {
  base::SecretBytes secret_copy(base::Bytes(secret.begin(), secret.end()));
  // Sized to out beforehand, since the PRF fills a span of exactly that length. data() gives
  // read-only access, hence the cast for writing; out receives the bytes only after the call.
  base::SecretBytes result(base::Bytes(out.size(), 0));
  evp::tls1_prf(hash_, base::view(secret_copy), label, seed,
                std::span<std::uint8_t>(const_cast<std::uint8_t*>(result.data()), result.size()));
  std::copy_n(result.data(), out.size(), out.begin());
}

}  // namespace zelmio::tls::crypto
