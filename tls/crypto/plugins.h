#pragma once
// The plug-in interfaces a client configuration holds: the server
// certificate verifier, the client certificate resolver, the key log and the
// time source, with the implementations this system uses.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tls/crypto/crypto.h"
#include "tls/msgs/certificate.h"
#include "tls/msgs/key_exchange.h"
#include "tls/server_name.h"

namespace zelmio::tls {

// Checks the server's certificate and handshake signatures. Implementations
// are immutable and shared between connections on any thread.
class ServerCertVerifier {
 public:
  virtual ~ServerCertVerifier() = default;
  virtual std::string debug_text() const = 0;
  [[nodiscard]] virtual TlsVoid verify_server_cert(base::ByteView end_entity, std::span<const base::ByteView> intermediates,
                                     const ServerName& server_name, base::ByteView ocsp_response,
                                     UnixTime now) const = 0;
  [[nodiscard]] virtual TlsVoid verify_tls12_signature(base::ByteView message, base::ByteView end_entity,
                                         const msgs::DigitallySigned& signature) const = 0;
  [[nodiscard]] virtual TlsVoid verify_tls13_signature(base::ByteView message, base::ByteView end_entity,
                                         const msgs::DigitallySigned& signature) const = 0;
  virtual std::vector<SignatureScheme> supported_verify_schemes() const = 0;
  virtual bool requires_raw_public_keys() const { return false; }
};

// A certificate chain (end entity first) with its private key.
struct CertifiedKey {
  std::vector<base::Bytes> cert;
  std::shared_ptr<SigningKey> key;
  std::optional<base::Bytes> ocsp;
  std::string debug_text() const;
};

class ClientCertResolver {
 public:
  virtual ~ClientCertResolver() = default;
  virtual std::string debug_text() const = 0;
  virtual std::shared_ptr<const CertifiedKey> resolve_client_cert(std::span<const base::ByteView> acceptable_issuers,
                                                                  std::span<const SignatureScheme> schemes) const = 0;
  virtual bool raw_public_keys_only() const = 0;
  virtual bool has_client_cert() const = 0;
};

class SingleCertAndKey final : public ClientCertResolver {
 public:
  explicit SingleCertAndKey(std::shared_ptr<const CertifiedKey> key) : key_(std::move(key)) {}
  std::string debug_text() const override { return "SingleCertAndKey(" + key_->debug_text() + ")"; }
  std::shared_ptr<const CertifiedKey> resolve_client_cert(std::span<const base::ByteView>,
                                                          std::span<const SignatureScheme>) const override {
    return key_;
  }
  bool raw_public_keys_only() const override { return false; }
  bool has_client_cert() const override { return true; }

 private:
  std::shared_ptr<const CertifiedKey> key_;
};

class FailResolveClientCert final : public ClientCertResolver {
 public:
  std::string debug_text() const override { return "FailResolveClientCert"; }
  std::shared_ptr<const CertifiedKey> resolve_client_cert(std::span<const base::ByteView>,
                                                          std::span<const SignatureScheme>) const override {
    return nullptr;
  }
  bool raw_public_keys_only() const override { return false; }
  bool has_client_cert() const override { return false; }
};

class KeyLog {
 public:
  virtual ~KeyLog() = default;
  virtual std::string debug_text() const = 0;
  virtual void log(std::string_view label, base::ByteView client_random, base::ByteView secret) const = 0;
  virtual bool wants_label(std::string_view label) const = 0;
};

// Asks for nothing, so no secret leaves the process.
class NoKeyLog final : public KeyLog {
 public:
  std::string debug_text() const override { return "NoKeyLog"; }
  void log(std::string_view, base::ByteView, base::ByteView) const override {}
  bool wants_label(std::string_view) const override { return false; }
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual std::string debug_text() const = 0;
  // Whole seconds since 1970-01-01 UTC; nothing when the clock fails.
  virtual std::optional<UnixTime> current_time() const = 0;
};

// The system clock; a clock before 1970 counts as a failure.
class DefaultTimeProvider final : public TimeSource {
 public:
  DefaultTimeProvider() = default;
  // A clock of the caller's choosing (tests fix the time or make it fail).
  explicit DefaultTimeProvider(base::UnixClock clock) : clock_(std::move(clock)) {}
  std::string debug_text() const override { return "DefaultTimeProvider"; }
  std::optional<UnixTime> current_time() const override {
    auto secs = clock_ ? clock_() : base::unix_seconds();
    if (!secs) return std::nullopt;
    return UnixTime{*secs};
  }

 private:
  base::UnixClock clock_;
};

}  // namespace zelmio::tls
