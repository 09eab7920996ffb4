#pragma once
// What the application hands to the service as its engine configuration, the
// site settings from the backend and the run mode. The configuration lives in
// memory only: every run rebuilds it from the stored preferences at the
// welcome page and sends it with the next set-up.

#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>

#include "app/core/backend/site_config.h"
#include "app/core/state/packages.h"
#include "app/core/util/enums.h"
#include "app/core/util/ordered_json.h"

namespace zelmio::app {

struct EngineLog {
  LogLevel level = LogLevel::DEBUG;
  QString output = QStringLiteral("console");
};

struct LocalDns {
  int mode = 2;
  QString strategy = QStringLiteral("fake_dns");
};

struct EngineDns {
  DnsPair platform;
  std::optional<DnsPair> setting;
  LocalDns local_dns;
};

struct ControlPanel {
  bool report_flow = true;
  bool report_log = false;
  ProxyMode proxy_mode = ProxyMode::AUTO_DNS;
};

struct EngineAcl {
  // Fixed for the life of the record: the service looks these files up by name.
  static constexpr const char* main_rule_name = "acl_auto_white.conf";
  static constexpr const char* manual_rule_name = "acl_manual.conf";
  static constexpr const char* platform_rule_name = "acl_platform.conf";
  std::optional<QString> geoip_name = QStringLiteral("geoip-cn-private.mmdb");
  std::optional<QStringList> white_host;
};

struct Config {
  EngineLog log;
  EngineDns dns;
  ControlPanel ctl;
  EngineAcl acl;
};

// The defaults, with the public resolver pair of the settings file as the platform pair.
Config initConfigDefaults(const AppSettings& settings);

// Keys in the order the service reads them: log, acl, dns, ctl.
OrderedJson configToJson(const Config& config);

class EngineSettings : public SiteConfigHolder {
  Q_OBJECT
  Q_PROPERTY(int proxyMode READ proxyModeCodeValue NOTIFY changed)
  Q_PROPERTY(int runMode READ runModeCode NOTIFY changed)

 public:
  explicit EngineSettings(QObject* parent = nullptr);

  Config& config() { return config_; }
  const Config& config() const { return config_; }
  SiteConfig& siteConfig() override { return siteConfig_; }
  const SiteConfig& siteConfig() const { return siteConfig_; }
  WindowsRunMode runMode() const { return runMode_; }

  // These reach the engine only at the next set-up, so none of them notifies.
  void addWhiteHost(const QString& host);
  void setSettingDns(const QString& secure, const QString& bare) { config_.dns.setting = DnsPair{secure, bare}; }
  void setPlatformDns(const QString& secure, const QString& bare) override {
    config_.dns.platform = DnsPair{secure, bare};
  }
  const DnsPair& platformDns() const { return config_.dns.platform; }
  void setReportFlow(bool on) { config_.ctl.report_flow = on; }
  // The stored values at start: set without notifying.
  void storeRunMode(WindowsRunMode mode) { runMode_ = mode; }

  // The user's own choices: screens follow them.
  void setProxyMode(ProxyMode mode);
  void setRunMode(WindowsRunMode mode);

  // The market's package list: none until first loaded, then kept for the run.
  const std::optional<PackageList>& packageList() const { return packageList_; }
  void setPackageList(PackageList list) {
    packageList_ = std::move(list);
    emit changed();
  }

 signals:
  void changed();

 private:
  int proxyModeCodeValue() const { return proxyModeCode(config_.ctl.proxy_mode); }
  int runModeCode() const { return static_cast<int>(runMode_); }

  Config config_;
  SiteConfig siteConfig_;
  WindowsRunMode runMode_ = WindowsRunMode::System;
  std::optional<PackageList> packageList_;
};

}  // namespace zelmio::app
