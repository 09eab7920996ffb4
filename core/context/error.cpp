/*
 * Builds the display texts of the configuration, inbound and engine errors. Kinds that wrap
 * another error already hold its finished text and return it untouched; others put fixed words
 * around the payload or ignore it. A text can thus pass up through the layers without gaining a
 * second prefix.
 */
#include "core/context/error.h"

namespace zelmio::core::engine {

std::string ConfigError::display() const {
  switch (kind) {
    case Kind::Join:
    case Kind::Json: return text;
    case Kind::ConfigFileNotFound: return "not found config file for `" + text + "`";
    case Kind::JsonParam: return "json param error:`" + text + "`";
    case Kind::Message: return "`" + text + "`";
  }
  // Reached only if `kind` holds no listed value. Leaving out a `default` lets compilers warn when
  // a new kind has no text.
  return text;
}

std::string InboundError::display() const {
  switch (kind_) {
    case Kind::Tun: return "tun inbound err:" + payload_;
    case Kind::ParseConfig: return "parse config from inboundbound config err:" + payload_;
    case Kind::UnsupportedProtocol: return "not support inboundbound protocol :" + payload_;
    case Kind::NoFocusOutbound: return "no focus outbound";
    case Kind::AuthCheck: return "inbound auth check failed :" + payload_;
    case Kind::LocalDnsError: return "local dns err:" + payload_;
    case Kind::Socks:
    case Kind::Socks4:
    case Kind::Io:
    case Kind::Join:
    case Kind::Http: return payload_;
  }
  return payload_;
}

// For a missing file `a.json`, ConfigError yields "not found config file for `a.json`";
// EngineError::config stores that as the payload, and ConfigFailure returns it as it is.
std::string EngineError::display() const {
  switch (kind_) {
    case Kind::Join:
    case Kind::ConfigFailure:
    case Kind::OutboundFailure:
    case Kind::Inbound:
    case Kind::Io: return payload_;
    case Kind::AclLoad: return "load acl rule file failed:" + payload_;
    case Kind::LogSetup: return "log setup failed:" + payload_;
    case Kind::DnsResolve: return "dns resolve domian " + payload_ + " failed";
    case Kind::PingRelayNotFound: return "ping relay not found tag ";
    case Kind::ApiServer: return "api server error:" + payload_;
    case Kind::SetupEnv: return "setup env failed:" + payload_;
    case Kind::NotSupportFeature: return "not support feature for " + payload_;
    case Kind::DnsQueryFailed: return "dns query failed";
    case Kind::Ignore: return "ignore";
    case Kind::Unknow: return "unknow";
  }
  return payload_;
}

}  // namespace zelmio::core::engine
