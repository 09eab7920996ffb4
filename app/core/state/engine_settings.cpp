/*
 * Fills the engine configuration from the stored settings and writes it out as JSON with a fixed
 * key order. The holder starts from the defaults, its setters change the record in memory, and
 * configToJson reads whatever the record holds at the moment of the call. A later change therefore
 * shows only in JSON written after it.
 */
#include "app/core/state/engine_settings.h"

namespace zelmio::app {
namespace {

OrderedJson dnsPairToJson(const DnsPair& p) {
  return OrderedJson::Object{{QStringLiteral("secure"), p.secure}, {QStringLiteral("bare"), p.bare}};
}

}  // namespace

Config initConfigDefaults(const AppSettings& settings) {
  Config c;
  c.dns.platform = defaultDnsPair(settings);
  return c;
}

OrderedJson configToJson(const Config& c) {
  // The engine logs at debug level whatever the record holds.
  OrderedJson::Object log{{QStringLiteral("level"), logLevelJsonText(LogLevel::DEBUG)},
                          {QStringLiteral("output"), QStringLiteral("console")}};
  OrderedJson::Object acl{{QStringLiteral("main_rule_name"), EngineAcl::main_rule_name},
                          {QStringLiteral("manual_rule_name"), EngineAcl::manual_rule_name},
                          {QStringLiteral("platform_rule_name"), EngineAcl::platform_rule_name}};
  // An empty optional leaves its key out of acl altogether, whereas an unset dns setting below is
  // still written, as null.
  if (c.acl.geoip_name) acl.emplace_back(QStringLiteral("geoip_name"), *c.acl.geoip_name);
  if (c.acl.white_host) {
    OrderedJson::Array hosts;
    for (const QString& h : *c.acl.white_host) hosts.emplace_back(h);
    acl.emplace_back(QStringLiteral("white_host"), std::move(hosts));
  }
  OrderedJson::Object dns{
      {QStringLiteral("platform"), dnsPairToJson(c.dns.platform)},
      {QStringLiteral("setting"), c.dns.setting ? dnsPairToJson(*c.dns.setting) : OrderedJson()},
      {QStringLiteral("local_dns"), OrderedJson::Object{{QStringLiteral("mode"), c.dns.local_dns.mode},
                                                        {QStringLiteral("strategy"), c.dns.local_dns.strategy}}}};
  OrderedJson::Object ctl{{QStringLiteral("report_flow"), c.ctl.report_flow},
                          {QStringLiteral("report_log"), c.ctl.report_log},
                          {QStringLiteral("proxy_mode"), proxyModeCode(c.ctl.proxy_mode)}};
  return OrderedJson::Object{{QStringLiteral("log"), std::move(log)},
                             {QStringLiteral("acl"), std::move(acl)},
                             {QStringLiteral("dns"), std::move(dns)},
                             {QStringLiteral("ctl"), std::move(ctl)}};
}

// The settings are read once, here, so they must be in place before the holder is made.
EngineSettings::EngineSettings(QObject* parent)
    : SiteConfigHolder(parent), config_(initConfigDefaults(appSettings())), siteConfig_(defaultSiteConfig(appSettings())) {}

// The first host creates the list, which keeps white_host out of the JSON until then. Hosts stay
// in call order, repeats included.
void EngineSettings::addWhiteHost(const QString& host) {
  if (!config_.acl.white_host) config_.acl.white_host.emplace();
  config_.acl.white_host->append(host);
}

// Emits even when the mode is the one already set, so the signal alone does not prove a change.
void EngineSettings::setProxyMode(ProxyMode mode) {
  config_.ctl.proxy_mode = mode;
  emit changed();
}

void EngineSettings::setRunMode(WindowsRunMode mode) {
  runMode_ = mode;
  emit changed();
}

}  // namespace zelmio::app
