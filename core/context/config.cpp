/*
 * Turns JSON text into the engine's configuration records, or into the first error met on the way.
 * The two whole-text entry points hand a record reader to `whole`, which also insists that the
 * text ends after that record. A record reader gathers required values in local optionals through
 * a callback indexed by its own `kFields`, checks that they arrived, and only then gives back the
 * record. Nested readers work on the same JsonReader, so each consumes its own part of the text in
 * turn. Defaults stand in for a whole absent `acl`, `ctl` or `local_dns`, not for text fields left
 * out of a given one.
 */
#include "core/context/config.h"

#include <array>

#include "base/settings.h"
#include "core/common/setting_keys.h"

namespace zelmio::core::engine {

namespace {

using base::JsonReader;
using base::JsonResult;

template <class T>
JsonResult<void> take(JsonResult<T> r, T& out) {
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// An engaged `out` is how the readers later know that a key was present: an empty string read for
// `level` still counts as given, while a key that never came leaves the optional empty. On a
// failed read `out` keeps what it had and the error goes up through read_record.
template <class T>
JsonResult<void> take_opt(JsonResult<T> r, std::optional<T>& out) {
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// An optional value: absent or null both mean none.
template <class T, class F>
JsonResult<void> read_optional(JsonReader& r, std::optional<T>& out, F&& read) {
  // Two questions in one result: `!null` means the look at the input itself failed, `*null` says
  // whether a null was taken. This must come before `read`, which expects a real value at this
  // position.
  auto null = r.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) {
    out.reset();
    return {};
  }
  return take_opt(read(), out);
}

// The record's own error wins over a complaint about what follows it. A good record followed by
// more text, such as a second `{}`, is still refused and its value dropped.
template <class T>
JsonResult<T> whole(std::string_view text, JsonResult<T> (*read)(JsonReader&)) {
  JsonReader r(text);
  auto v = read(r);
  if (!v) return v;
  auto end = r.finish();
  if (!end) return std::unexpected(end.error());
  return v;
}

}  // namespace

// Used when the configuration has no `acl` key at all. The module list, geoip name and white hosts
// stay empty here.
Acl Acl::defaults() {
  Acl a;
  a.main_rule_name = "default.conf";
  a.manual_rule_name = "acl_manual.conf";
  a.platform_rule_name = "acl_platform.conf";
  return a;
}

// Fills both resolver texts, each from its setting or else from the built-in default. A
// `local_dns` record that is given but omits them gets neither.
LocalDns LocalDns::defaults() {
  const auto& s = base::settings();
  LocalDns d;
  d.strategy = "fake_dns";
  d.direct_dns = s.text_or(common::kLocalDnsDirectSetting, common::kDefaultLocalDnsDirect);
  d.proxy_dns = s.text_or(common::kLocalDnsProxySetting, common::kDefaultLocalDnsProxy);
  return d;
}

JsonResult<Log> read_log_config(JsonReader& r) {
  static constexpr std::array<std::string_view, 2> kFields{"level", "output"};
  std::optional<std::string> level, output;
  auto st = r.read_record("struct Log", kFields, [&](std::size_t i) -> JsonResult<void> {
    // `i` is the position in `kFields`, so the order of the names there decides which variable
    // receives the value.
    return take_opt(r.read_string(), i == 0 ? level : output);
  });
  if (!st) return std::unexpected(st.error());
  // With both keys absent the error names `level`, since the checks run in this order.
  if (!level) return std::unexpected(r.missing_field("level"));
  if (!output) return std::unexpected(r.missing_field("output"));
  return Log{std::move(*level), std::move(*output)};
}

JsonResult<Acl> read_acl_config(JsonReader& r) {
  static constexpr std::array<std::string_view, 6> kFields{"module",      "main_rule_name", "manual_rule_name",
                                                           "platform_rule_name", "geoip_name", "white_host"};
  Acl a;
  // Kept apart from `a` because `a.main_rule_name` is a plain string and could not tell a missing
  // key from an empty name. The other fields are optional in the record itself and are read
  // straight into it.
  std::optional<std::string> main;
  auto list = [&] { return r.read_string_list(); };
  auto text = [&] { return r.read_string(); };
  auto st = r.read_record("struct Acl", kFields, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_optional(r, a.module, list);
      // No null check here, unlike the neighbouring cases: the main rule name is required, so null
      // is not taken as none.
      case 1: return take_opt(r.read_string(), main);
      case 2: return read_optional(r, a.manual_rule_name, text);
      case 3: return read_optional(r, a.platform_rule_name, text);
      case 4: return read_optional(r, a.geoip_name, text);
      // Index 5, `white_host`. A name added to `kFields` needs its own case, or it would land here
      // too.
      default: return read_optional(r, a.white_host, list);
    }
  }, true, 2);
  if (!st) return std::unexpected(st.error());
  if (!main) return std::unexpected(r.missing_field("main_rule_name"));
  a.main_rule_name = std::move(*main);
  return a;
}

JsonResult<DnsPair> read_dns_pair(JsonReader& r) {
  static constexpr std::array<std::string_view, 2> kFields{"secure", "bare"};
  std::optional<std::string> secure, bare;
  auto st = r.read_record("struct DnsPair", kFields, [&](std::size_t i) -> JsonResult<void> {
    return take_opt(r.read_string(), i == 0 ? secure : bare);
  });
  if (!st) return std::unexpected(st.error());
  if (!secure) return std::unexpected(r.missing_field("secure"));
  if (!bare) return std::unexpected(r.missing_field("bare"));
  return DnsPair{std::move(*secure), std::move(*bare)};
}

// Only the strategy is required. Resolver texts that are absent or null stay empty, and no
// settings are consulted.
JsonResult<LocalDns> read_local_dns(JsonReader& r) {
  static constexpr std::array<std::string_view, 3> kFields{"strategy", "direct_dns", "proxy_dns"};
  std::optional<std::string> strategy;
  LocalDns d;
  auto text = [&] { return r.read_string(); };
  auto st = r.read_record("struct LocalDns", kFields, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return take_opt(r.read_string(), strategy);
      case 1: return read_optional(r, d.direct_dns, text);
      default: return read_optional(r, d.proxy_dns, text);
    }
  }, true, 1);
  if (!st) return std::unexpected(st.error());
  if (!strategy) return std::unexpected(r.missing_field("strategy"));
  d.strategy = std::move(*strategy);
  return d;
}

JsonResult<Dns> read_dns_config(JsonReader& r) {
  static constexpr std::array<std::string_view, 3> kFields{"setting", "platform", "local_dns"};
  Dns d;
  std::optional<DnsPair> platform;
  std::optional<LocalDns> local;
  auto pair = [&] { return read_dns_pair(r); };
  auto st = r.read_record("struct Dns", kFields, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      // `setting` may be null or absent, both meaning none. `platform` below must be a full pair.
      case 0: return read_optional(r, d.setting, pair);
      case 1: return take_opt(read_dns_pair(r), platform);
      // Goes through take_opt rather than read_optional, so `"local_dns":null` is refused with a
      // type error instead of selecting the defaults; only leaving the key out does that.
      default: return take_opt(read_local_dns(r), local);
    }
  }, true, 2);
  if (!st) return std::unexpected(st.error());
  if (!platform) return std::unexpected(r.missing_field("platform"));
  d.platform = std::move(*platform);
  d.local_dns = local ? std::move(*local) : LocalDns::defaults();
  return d;
}

JsonResult<ControlPanel> read_control_panel(JsonReader& r) {
  static constexpr std::array<std::string_view, 3> kFields{"report_flow", "report_log", "proxy_mode"};
  std::optional<bool> report_flow, report_log;
  std::optional<std::uint8_t> proxy_mode;
  auto st = r.read_record("struct ControlPanel", kFields, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return take_opt(r.read_bool(), report_flow);
      case 1: return take_opt(r.read_bool(), report_log);
      // The u8 read checks the range: 255 fits, 256 is an error and is not wrapped to 0.
      default: return take_opt(r.read_u8(), proxy_mode);
    }
  }, true, 2);
  if (!st) return std::unexpected(st.error());
  if (!report_flow) return std::unexpected(r.missing_field("report_flow"));
  if (!report_log) return std::unexpected(r.missing_field("report_log"));
  // A `ctl` record without `proxy_mode` gives mode 0, while a configuration with no `ctl` at all
  // gives mode 1 from the defaults.
  return ControlPanel{*report_flow, *report_log, proxy_mode.value_or(0)};
}

namespace {

// `log` and `dns` are required, `acl` and `ctl` may be left out but not be null. When both
// required records are missing, `log` is the one reported.
JsonResult<Config> read_config_record(JsonReader& r) {
  static constexpr std::array<std::string_view, 4> kFields{"log", "acl", "dns", "ctl"};
  std::optional<Log> log;
  std::optional<Acl> acl;
  std::optional<Dns> dns;
  std::optional<ControlPanel> ctl;
  auto st = r.read_record("struct Config", kFields, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return take_opt(read_log_config(r), log);
      case 1: return take_opt(read_acl_config(r), acl);
      case 2: return take_opt(read_dns_config(r), dns);
      default: return take_opt(read_control_panel(r), ctl);
    }
  }, true, 1);
  if (!st) return std::unexpected(st.error());
  if (!log) return std::unexpected(r.missing_field("log"));
  if (!dns) return std::unexpected(r.missing_field("dns"));
  Config c;
  c.log = std::move(*log);
  // All or nothing: `{"main_rule_name":"x"}` yields just that name, with no manual or platform
  // rule file, whereas no `acl` key yields all three default names.
  c.acl = acl ? std::move(*acl) : Acl::defaults();
  c.dns = std::move(*dns);
  c.ctl = ctl ? *ctl : ControlPanel::defaults();
  return c;
}

// All four fields are required. The record may also come as an array, whose values are matched by
// position: `[1,"t","s","y"]` gives id 1 and tag `t`. Reordering `kFields` would therefore change
// what such an array means, as well as the switch below.
JsonResult<Outbound> read_outbound_record(JsonReader& r) {
  static constexpr std::array<std::string_view, 4> kFields{"id", "tag", "settings", "type"};
  std::optional<std::int64_t> id;
  std::optional<std::string> tag, settings, type;
  auto st = r.read_record("struct Outbound", kFields, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return take_opt(r.read_i64(), id);
      case 1: return take_opt(r.read_string(), tag);
      case 2: return take_opt(r.read_string(), settings);
      default: return take_opt(r.read_string(), type);
    }
  });
  if (!st) return std::unexpected(st.error());
  if (!id) return std::unexpected(r.missing_field("id"));
  if (!tag) return std::unexpected(r.missing_field("tag"));
  if (!settings) return std::unexpected(r.missing_field("settings"));
  if (!type) return std::unexpected(r.missing_field("type"));
  // Aggregate initialisation follows the member order of Outbound. Three of the members are
  // strings, so a swap would compile and silently mix them up.
  return Outbound{*id, std::move(*tag), std::move(*settings), std::move(*type)};
}

}  // namespace

JsonResult<Config> read_config(std::string_view text) { return whole(text, &read_config_record); }
JsonResult<Outbound> read_outbound(std::string_view text) { return whole(text, &read_outbound_record); }

}  // namespace zelmio::core::engine
