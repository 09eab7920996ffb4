#pragma once
// The error of the engine's operations and tasks, with the texts it shows.

#include <string>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "core/context/outbound_error.h"

namespace zelmio::core::engine {

struct ConfigError {
  enum class Kind { Join, Json, ConfigFileNotFound, JsonParam, Message };
  Kind kind = Kind::Message;
  std::string text;  // the join or JSON display, the path, or the message
  std::string display() const;

  static ConfigError from_json(const base::JsonError& e) { return {Kind::Json, e.display()}; }
};

// The error of the inbound layer: its set-up and every inbound task. Kinds
// that carry another error keep that error's display text.
class InboundError {
 public:
  enum class Kind {
    Tun,
    ParseConfig,
    UnsupportedProtocol,
    NoFocusOutbound,
    AuthCheck,
    Socks,
    Socks4,
    Io,
    Join,
    Http,
    LocalDnsError,
  };

  static InboundError tun(std::string t) { return {Kind::Tun, std::move(t)}; }
  static InboundError parse_config(std::string t) { return {Kind::ParseConfig, std::move(t)}; }
  static InboundError unsupported_protocol(std::string tag) { return {Kind::UnsupportedProtocol, std::move(tag)}; }
  static InboundError no_focus_outbound() { return {Kind::NoFocusOutbound, ""}; }
  static InboundError auth_check(std::string t) { return {Kind::AuthCheck, std::move(t)}; }
  // The SOCKS5 and SOCKS4 codec errors, by their display texts.
  static InboundError socks(std::string display) { return {Kind::Socks, std::move(display)}; }
  static InboundError socks4(std::string display) { return {Kind::Socks4, std::move(display)}; }
  static InboundError io(const base::IoError& e) { return {Kind::Io, e.display(), e}; }
  static InboundError join(const base::JoinError& e) { return {Kind::Join, e.display()}; }
  static InboundError http(std::string display) { return {Kind::Http, std::move(display)}; }
  static InboundError local_dns(std::string t) { return {Kind::LocalDnsError, std::move(t)}; }

  Kind kind() const { return kind_; }
  // The I/O error of the Io kind.
  const base::IoError& io_error() const { return io_; }
  // "tun inbound err:" + text, "not support inboundbound protocol :" + tag, ...
  std::string display() const;

 private:
  InboundError(Kind k, std::string payload, base::IoError io = {})
      : kind_(k), payload_(std::move(payload)), io_(std::move(io)) {}
  Kind kind_;
  std::string payload_;
  base::IoError io_;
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
  static EngineError dns_resolve(std::string domain) { return EngineError(Kind::DnsResolve, std::move(domain)); }
  static EngineError outbound(const outbound::OutboundError& e) {
    return EngineError(Kind::OutboundFailure, e.display());
  }
  static EngineError inbound(const InboundError& e) { return EngineError(Kind::Inbound, e.display()); }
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
  std::string display() const;

 private:
  EngineError(Kind k, std::string payload) : kind_(k), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

// The display text of an engine error, as the host's log line uses it.
inline std::string fmt_engine_error(const EngineError& e) { return e.display(); }

}  // namespace zelmio::core::engine
