#pragma once
// The DNS choices the settings page offers, by preference key.

#include <QString>
#include <QStringList>

#include "app/core/backend/site_config.h"

namespace zelmio::app {

struct DnsPreset {
  const char* key;
  const char* secure;
  const char* bare;
};

// "ali", "tencent", "baidu", "qihoo", "cloudflare", in this order.
QStringList dnsPresetKeys();
// The pair of a key; a key outside the table gives the first entry's secure
// upstream with a plain resolver of its own.
DnsPair dnsPreset(const QString& key);

}  // namespace zelmio::app
