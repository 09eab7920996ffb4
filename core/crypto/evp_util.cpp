/*
 * Looks up libcrypto algorithms by name, keeps them for later calls, and turns libcrypto failures
 * into I/O errors. The fetch functions share one cache and hold its mutex for the whole look-up, a
 * first fetch included, so two threads cannot fetch the same algorithm twice. The pointers they
 * return are borrowed: the cache frees them, callers must not. A failed algorithm fetch is not
 * remembered and is tried again on the next call, whereas a failed load of the legacy provider is
 * final.
 */
#include "core/crypto/evp_util.h"

#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>

#include <map>
#include <mutex>

namespace zelmio::core::crypto::detail {

base::IoError openssl_error(std::string_view what) {
  std::string text(what);
  // Peeks at the newest queued error, the one closest to the failing call; a code without a
  // registered text is shown as its number instead.
  unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    text += reason ? reason : "libcrypto error " + std::to_string(code);
  }
  // Entries left behind would otherwise be attached to the text of a later, unrelated failure on
  // this thread.
  ERR_clear_error();
  return base::IoError::other(std::move(text));
}

namespace {

// Fetched algorithms live as long as the process, and are released at exit
// before libcrypto tears itself down (statics made after libcrypto's own
// start-up are destroyed before its exit handler runs).
struct FetchCache {
  std::mutex mutex;
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, EVP_CIPHER*, std::less<>> ciphers;
  EVP_MAC* poly1305 = nullptr;
  EVP_MD* md5 = nullptr;
  OSSL_LIB_CTX* legacy = nullptr;
  OSSL_PROVIDER* legacy_provider = nullptr;
  bool legacy_tried = false;
  std::string legacy_error;

  // Order matters: ciphers go before the provider that may implement them, and the provider before
  // the library context it was loaded into.
  ~FetchCache() {
    for (auto& [name, cipher] : ciphers) EVP_CIPHER_free(cipher);
    EVP_MAC_free(poly1305);
    EVP_MD_free(md5);
    if (legacy_provider != nullptr) OSSL_PROVIDER_unload(legacy_provider);
    OSSL_LIB_CTX_free(legacy);
  }

  // Loaded once; a failure is kept and reported on every later use.
  OSSL_LIB_CTX* legacy_context() {
    // Touches the cache's fields without locking, so the caller must hold the mutex, as
    // fetch_cipher does.
    if (!legacy_tried) {
      legacy_tried = true;
      legacy = OSSL_LIB_CTX_new();
      if (legacy != nullptr) legacy_provider = OSSL_PROVIDER_load(legacy, "legacy");
      // Still null both when the context could not be made and when the provider did not load, so
      // one branch handles both.
      if (legacy_provider == nullptr) {
        legacy_error = openssl_error("libcrypto's legacy provider could not be loaded").text();
        OSSL_LIB_CTX_free(legacy);
        legacy = nullptr;
      }
    }
    return legacy;
  }
};

FetchCache& fetch_cache() {
  static FetchCache cache;
  return cache;
}

}  // namespace

base::Result<const EVP_CIPHER*> fetch_cipher(std::string_view name) {
  auto& cache = fetch_cache();
  std::lock_guard lock(cache.mutex);
  if (auto it = cache.ciphers.find(name); it != cache.ciphers.end()) return it->second;
  std::string key(name);
  OSSL_LIB_CTX* libctx = nullptr;
  // The match is exact; other names are fetched from the default context, which a null libctx
  // stands for.
  if (key == "RC4") {
    libctx = cache.legacy_context();
    if (libctx == nullptr) return base::fail_other(key + " is unavailable: " + cache.legacy_error);
  }
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(libctx, key.c_str(), nullptr);
  if (cipher == nullptr) return std::unexpected(openssl_error(key + " is unavailable"));
  cache.ciphers.emplace(key, cipher);
  return cipher;
}

base::Result<EVP_MAC*> fetch_poly1305() {
  auto& cache = fetch_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.poly1305 == nullptr) {
    cache.poly1305 = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (cache.poly1305 == nullptr) return std::unexpected(openssl_error("POLY1305 is unavailable"));
  }
  return cache.poly1305;
}

base::Result<const EVP_MD*> fetch_md5() {
  auto& cache = fetch_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.md5 == nullptr) {
    cache.md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (cache.md5 == nullptr) return std::unexpected(openssl_error("MD5 is unavailable"));
  }
  return cache.md5;
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
namespace {
// The target attribute allows the AVX instruction in this one function while the rest of the file
// is built without requiring AVX.
__attribute__((target("avx"))) void vzeroupper() { __builtin_ia32_vzeroupper(); }
}  // namespace

void clear_upper_vector_state() {
  // Asked once per process; without the check the instruction would fault on a CPU lacking AVX.
  static const bool has_avx = __builtin_cpu_supports("avx");
  if (has_avx) vzeroupper();
}
#else
void clear_upper_vector_state() {}
#endif

base::VoidResult check_key_len(std::string_view algorithm, std::size_t expected, std::size_t got) {
  if (expected == got) return {};
  return base::fail(base::IoErrorKind::InvalidInput, std::string(algorithm) + " needs a key of " +
                                                         std::to_string(expected) + " bytes, got " +
                                                         std::to_string(got));
}

}  // namespace zelmio::core::crypto::detail
