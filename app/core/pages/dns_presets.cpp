#include "app/core/pages/dns_presets.h"

#include <array>

namespace zelmio::app {
namespace {

// Public resolvers; the DNS-over-HTTPS text names the address, port 443 and
// the server's TLS name. The "baidu" entry shares the "tencent" upstream.
constexpr std::array kPresets{
    DnsPreset{"ali", "doh://223.5.5.5:443#dns.alidns.com", "223.5.5.5"},
    DnsPreset{"tencent", "doh://1.12.12.12:443#doh.pub", "119.29.29.29"},
    DnsPreset{"baidu", "doh://1.12.12.12:443#doh.pub", "180.76.76.76"},
    DnsPreset{"qihoo", "doh://101.198.198.198:443#doh.360.cn", "101.226.4.6"},
    DnsPreset{"cloudflare", "doh://1.1.1.1:443#cloudflare-dns.com", "1.1.1.1"},
};
constexpr const char* kFallbackBare = "223.6.6.6";

}  // namespace

QStringList dnsPresetKeys() {
  QStringList keys;
  for (const DnsPreset& p : kPresets) keys.append(QString::fromLatin1(p.key));
  return keys;
}

DnsPair dnsPreset(const QString& key) {
  for (const DnsPreset& p : kPresets) {
    if (key == QLatin1String(p.key)) return DnsPair{QString::fromLatin1(p.secure), QString::fromLatin1(p.bare)};
  }
  return DnsPair{QString::fromLatin1(kPresets[0].secure), QString::fromLatin1(kFallbackBare)};
}

}  // namespace zelmio::app
