/*
 * Carries a failure as a kind, for code that branches, and a payload text, for the message.
 * Factories that take another layer's error store its display text, so the original object is not
 * kept. ConfigError and InboundError are narrower types that EngineError::config and
 * EngineError::inbound turn into an EngineError. The constructor from kind and text is private, so
 * the factories are the way to make one.
 */
#pragma once
// The error of the engine's operations and tasks, with the texts it shows.

#include <string>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "core/outbound/error.h"

namespace zelmio::core::engine {

struct ConfigError {
  enum class Kind { Join, Json, ConfigFileNotFound, JsonParam, Message };
  // With this default, a ConfigError given only a text is a plain message.
  Kind kind = Kind::Message;
  std::string text;  // the join or JSON display, the path, or the message
  std::string display() const;

  // Keeps only the error's display text, under the Json kind.
  static ConfigError from_json(const base::JsonError& e) { return {Kind::Json, e.display()}; }
};

struct InboundError {
  std::string text;
  std::string display() const { return text; }
};

class EngineError {
 public:
  enum class Kind {
    Join,
    ConfigFailure,
    AclLoad,
    LogSetup,
    DnsResolve,
    OutboundFailure,
    Inbound,
    PingRelayNotFound,
    ApiServer,
    SetupEnv,
    Io,
    NotSupportFeature,
    DnsQueryFailed,
    Ignore,
    Unknow,
  };

  static EngineError join(const base::JoinError& e) { return EngineError(Kind::Join, e.display()); }
  static EngineError config(const ConfigError& e) { return EngineError(Kind::ConfigFailure, e.display()); }
  static EngineError acl_load(std::string t) { return EngineError(Kind::AclLoad, std::move(t)); }
  static EngineError log_setup(std::string t) { return EngineError(Kind::LogSetup, std::move(t)); }
  // The payload is the domain itself, not a message.
  static EngineError dns_resolve(std::string domain) { return EngineError(Kind::DnsResolve, std::move(domain)); }
  static EngineError outbound(const outbound::OutboundError& e) {
    return EngineError(Kind::OutboundFailure, e.display());
  }
  static EngineError inbound(const InboundError& e) { return EngineError(Kind::Inbound, e.display()); }
  // Kinds without details carry an empty payload, so only the kind tells them apart.
  static EngineError ping_relay_not_found() { return EngineError(Kind::PingRelayNotFound, ""); }
  static EngineError api_server(std::string t) { return EngineError(Kind::ApiServer, std::move(t)); }
  static EngineError setup_env(std::string t) { return EngineError(Kind::SetupEnv, std::move(t)); }
  static EngineError io(const base::IoError& e) { return EngineError(Kind::Io, e.display()); }
  static EngineError not_support_feature(std::string t) { return EngineError(Kind::NotSupportFeature, std::move(t)); }
  static EngineError dns_query_failed() { return EngineError(Kind::DnsQueryFailed, ""); }
  static EngineError ignore() { return EngineError(Kind::Ignore, ""); }
  static EngineError unknow() { return EngineError(Kind::Unknow, ""); }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // Builds the shown text from kind and payload: for SetupEnv, the payload "runtime start,but
  // context not set" shows as "setup env failed:runtime start,but context not set".
  std::string display() const;

 private:
  EngineError(Kind k, std::string payload) : kind_(k), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

// The display text of an engine error, as the host's log line uses it.
inline std::string fmt_engine_error(const EngineError& e) { return e.display(); }

}  // namespace zelmio::core::engine
