#pragma once
// The proxy the user chose in Windows' Internet Settings: the values
// ProxyEnable, ProxyServer and ProxyOverride under the current user's
// Software\Microsoft\Windows\CurrentVersion\Internet Settings. Linux keeps
// no such store (its proxies are the *_PROXY environment variables), so
// there the answer is always nothing.

#include <optional>
#include <string>

namespace zelmio::platform {

struct InternetProxySettings {
  bool enabled = false;  // ProxyEnable is a non-zero number
  std::string server;    // ProxyServer as stored: "host:port" or "http=host:port;https=..."
  std::string bypass;    // ProxyOverride as stored: "*.local;10.*;<local>"
};

// Nothing when the key or all three values are absent.
std::optional<InternetProxySettings> internet_proxy_settings();

}  // namespace zelmio::platform
