#pragma once
// The engine's configuration records as read from the JSON the application
// writes: `Config` (the service's second start argument) and `Outbound` (one
// line). Readers are strict: listed keys once, required keys present, integer
// ranges checked, errors that say what and where.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zelmio::core::engine {

struct Log {
  std::string level;
  std::string output;
};

struct Acl {
  std::optional<std::vector<std::string>> module;
  std::string main_rule_name;
  std::optional<std::string> manual_rule_name;
  std::optional<std::string> platform_rule_name;
  std::optional<std::string> geoip_name;
  std::optional<std::vector<std::string>> white_host;

  static Acl defaults();
};

struct DnsPair {
  std::string secure;
  std::string bare;
};

struct LocalDns {
  std::string strategy;
  std::optional<std::string> direct_dns;
  std::optional<std::string> proxy_dns;

  // Strategy "fake_dns" with the two public resolvers of the settings
  // `local_dns_direct` and `local_dns_proxy`.
  static LocalDns defaults();
};

struct Dns {
  std::optional<DnsPair> setting;
  DnsPair platform;
  LocalDns local_dns;
};

struct ControlPanel {
  bool report_flow = true;
  bool report_log = false;
  std::uint8_t proxy_mode = 1;

  static ControlPanel defaults() { return {}; }
};

struct Config {
  Log log;
  Acl acl;
  Dns dns;
  ControlPanel ctl;
};

struct Outbound {
  std::int64_t id = 0;
  std::string tag;
  std::string settings;
  std::string type;
};

// Whole-text readers: only white space may follow the record.
[[nodiscard]] base::JsonResult<Config> read_config(std::string_view text);
[[nodiscard]] base::JsonResult<Outbound> read_outbound(std::string_view text);

// Readers of one record at the reader's position.
[[nodiscard]] base::JsonResult<Log> read_log_config(base::JsonReader& r);
[[nodiscard]] base::JsonResult<Acl> read_acl_config(base::JsonReader& r);
[[nodiscard]] base::JsonResult<Dns> read_dns_config(base::JsonReader& r);
[[nodiscard]] base::JsonResult<DnsPair> read_dns_pair(base::JsonReader& r);
[[nodiscard]] base::JsonResult<LocalDns> read_local_dns(base::JsonReader& r);
[[nodiscard]] base::JsonResult<ControlPanel> read_control_panel(base::JsonReader& r);

}  // namespace zelmio::core::engine
