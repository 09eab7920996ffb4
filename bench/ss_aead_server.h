#pragma once
// A small Shadowsocks AEAD server (aes-128-gcm) for the benchmarks, written
// from the protocol description on libcrypto alone, independent of the
// product's code: fast enough that the line server never limits the short
// connections measured through it. A pool of threads each serves one
// connection at a time: salt, chunks of a sealed length and a sealed
// payload, the first payload opening with the target address (IPv4 only,
// loopback only), then a relay both ways until the target ends.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine_meter.h"
#include "tests/support/blocking_sockets.h"

namespace zelmio::bench {

class SsAeadServer {
 public:
  static constexpr std::size_t kKey = 16, kTag = 16, kMaxPayload = 0x3fff;

  enum class Mode { Relay, AnswerAndHold };

  SsAeadServer(const std::string& password, int threads, Mode mode = Mode::Relay)
      : listener_(listen_local(4096)), mode_(mode) {
    // The password's key: MD5 of the password, then MD5 of that and the password.
    unsigned int len = 0;
    ::EVP_Digest(password.data(), password.size(), key_.data(), &len, EVP_md5(), nullptr);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~SsAeadServer() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return listener_.local_port(); }
  // Closes the connections held in the answering mode.
  void close_held() {
    std::lock_guard lock(held_mu_);
    held_.clear();
  }

 private:
  // One direction's AES-128-GCM with the session subkey and a counting nonce.
  class Sealer {
   public:
    Sealer(const std::array<unsigned char, kKey>& key, const unsigned char* salt) : ctx_(EVP_CIPHER_CTX_new()) {
      unsigned char sub[kKey];
      EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
      EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
      char digest[] = "SHA1";
      char info[] = "ss-subkey";
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(key.data()), kKey),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt), kKey),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, std::strlen(info)),
          OSSL_PARAM_construct_end()};
      ok_ = EVP_KDF_derive(kctx, sub, kKey, params) == 1;
      EVP_KDF_CTX_free(kctx);
      EVP_KDF_free(kdf);
      ok_ = ok_ && EVP_CipherInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, sub, nullptr, -1) == 1;
    }
    ~Sealer() { EVP_CIPHER_CTX_free(ctx_); }
    Sealer(const Sealer&) = delete;

    // Seals in into out (in.size() + tag bytes).
    bool seal(const unsigned char* in, std::size_t n, unsigned char* out) {
      int len = 0;
      bool good = EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, next_nonce()) == 1 &&
                  EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(n)) == 1 &&
                  EVP_EncryptFinal_ex(ctx_, out + len, &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTag, out + n) == 1;
      return ok_ && good;
    }
    // Opens n bytes plus tag in place.
    bool open(unsigned char* data, std::size_t n) {
      int len = 0;
      bool good = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, next_nonce()) == 1 &&
                  EVP_DecryptUpdate(ctx_, data, &len, data, static_cast<int>(n)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTag, data + n) == 1 &&
                  EVP_DecryptFinal_ex(ctx_, data + len, &len) == 1;
      return ok_ && good;
    }

   private:
    const unsigned char* next_nonce() {
      std::memcpy(nonce_use_.data(), nonce_.data(), nonce_.size());
      for (auto& b : nonce_) {
        if (++b != 0) break;
      }
      return nonce_use_.data();
    }
    EVP_CIPHER_CTX* ctx_;
    bool ok_ = false;
    std::array<unsigned char, 12> nonce_{};
    std::array<unsigned char, 12> nonce_use_{};
  };

  static bool recv_exact(int fd, unsigned char* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static bool send_all(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  // One chunk from the client, opened: its payload, or nothing at the end.
  static bool read_chunk(int fd, Sealer& in, std::vector<unsigned char>& payload) {
    unsigned char len_block[2 + kTag];
    if (!recv_exact(fd, len_block, sizeof len_block) || !in.open(len_block, 2)) return false;
    std::size_t n = (static_cast<std::size_t>(len_block[0]) << 8 | len_block[1]) & kMaxPayload;
    payload.resize(n + kTag);
    return recv_exact(fd, payload.data(), n + kTag) && in.open(payload.data(), n) && (payload.resize(n), true);
  }

  void serve() {
    while (!stop_) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      testing::Sock client(fd);
      testing::set_timeouts(fd, std::chrono::seconds(10));
      if (mode_ == Mode::AnswerAndHold) {
        if (answer(client)) {
          std::lock_guard lock(held_mu_);
          held_.push_back(std::move(client));
        }
        continue;
      }
      relay(client);
    }
  }

  // The client's salt and first chunk, then a salt and 1 KiB sealed.
  bool answer(testing::Sock& client) {
    unsigned char salt[kKey];
    if (!recv_exact(client.get(), salt, kKey)) return false;
    Sealer in(key_, salt);
    std::vector<unsigned char> payload;
    if (!read_chunk(client.get(), in, payload)) return false;
    unsigned char out_salt[kKey];
    ::RAND_bytes(out_salt, kKey);
    Sealer out(key_, out_salt);
    std::vector<unsigned char> plain(1024, 'z'), sealed(kKey + 2 + kTag + plain.size() + kTag);
    std::memcpy(sealed.data(), out_salt, kKey);
    unsigned char len[2] = {static_cast<unsigned char>(plain.size() >> 8), static_cast<unsigned char>(plain.size() & 0xff)};
    return out.seal(len, 2, sealed.data() + kKey) &&
           out.seal(plain.data(), plain.size(), sealed.data() + kKey + 2 + kTag) &&
           send_all(client.get(), sealed.data(), sealed.size());
  }

  void relay(testing::Sock& client) {
    unsigned char salt[kKey];
    if (!recv_exact(client.get(), salt, kKey)) return;
    Sealer in(key_, salt);
    std::vector<unsigned char> payload;
    if (!read_chunk(client.get(), in, payload) || payload.size() < 7 || payload[0] != 1 || payload[1] != 127) return;
    std::uint16_t port = static_cast<std::uint16_t>(payload[5] << 8 | payload[6]);
    auto target = testing::connect_local(port, std::chrono::seconds(10));
    if (!target || !send_all(target.get(), payload.data() + 7, payload.size() - 7)) return;

    unsigned char out_salt[kKey];
    ::RAND_bytes(out_salt, kKey);
    Sealer out(key_, out_salt);
    if (!send_all(client.get(), out_salt, kKey)) return;
    std::vector<unsigned char> plain(kMaxPayload), sealed(2 + kTag + kMaxPayload + kTag);
    bool client_open = true;
    for (;;) {
      pollfd p[2] = {{client.get(), static_cast<short>(client_open ? POLLIN : 0), 0}, {target.get(), POLLIN, 0}};
      if (::poll(p, 2, 10'000) <= 0) return;
      if (client_open && p[0].revents) {
        if (!read_chunk(client.get(), in, payload)) {
          client_open = false;
          ::shutdown(target.get(), SHUT_WR);
        } else if (!send_all(target.get(), payload.data(), payload.size())) {
          return;
        }
      }
      if (p[1].revents) {
        ssize_t n = ::recv(target.get(), plain.data(), plain.size(), 0);
        if (n <= 0) return;  // the target ended: so does the client's connection
        unsigned char len[2] = {static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n & 0xff)};
        auto size = static_cast<std::size_t>(n);
        if (!out.seal(len, 2, sealed.data()) || !out.seal(plain.data(), size, sealed.data() + 2 + kTag) ||
            !send_all(client.get(), sealed.data(), 2 + kTag + size + kTag)) {
          return;
        }
      }
    }
  }

  testing::Sock listener_;
  Mode mode_;
  std::mutex held_mu_;
  std::vector<testing::Sock> held_;
  std::array<unsigned char, kKey> key_{};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace zelmio::bench
