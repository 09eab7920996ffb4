/*
 * Reads the proxy switch, server and bypass list from a registry key into one settings record.
 * Text values go through a helper that sizes its buffer first; the public entry point applies the
 * reader to the current user's settings key.
 */
#include "platform/windows/internet_settings.h"

#include <vector>

#include "platform/windows/wide.h"

namespace zelmio::platform::win {

namespace {

std::optional<std::string> read_text(HKEY key, const wchar_t* name) {
  DWORD size = 0;
  // RRF_RT_REG_SZ also takes REG_EXPAND_SZ values, expanded (asking for
  // REG_EXPAND_SZ itself is refused unless expansion is switched off).
  constexpr DWORD kFlags = RRF_RT_REG_SZ;
  // Called without a buffer, this only reports the size in bytes; a missing value or one of
  // another type ends here.
  if (RegGetValueW(key, nullptr, name, kFlags, nullptr, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  for (;;) {
    // One character more than reported: 20 bytes give 11 characters, so got starts at 22.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1);
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    LSTATUS rc = RegGetValueW(key, nullptr, name, kFlags, nullptr, buf.data(), &got);
    // The value grew between the two calls: ask again with its new size.
    if (rc == ERROR_MORE_DATA) {
      size = got;
      continue;
    }
    if (rc != ERROR_SUCCESS) return std::nullopt;
    // The view ends at the first NUL, which drops the terminator and the spare space.
    return narrow(std::wstring_view(buf.data()));
  }
}

}  // namespace

std::optional<InternetProxySettings> read_internet_settings(HKEY root, const wchar_t* subkey) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
  InternetProxySettings s;
  DWORD enable = 0;
  DWORD size = sizeof enable;
  bool has_enable = RegGetValueW(key, nullptr, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enable, &size) == ERROR_SUCCESS;
  s.enabled = has_enable && enable != 0;
  auto server = read_text(key, L"ProxyServer");
  auto bypass = read_text(key, L"ProxyOverride");
  RegCloseKey(key);
  // A key with none of the three values counts as no settings. A single one is enough: ProxyEnable
  // 0 alone gives a disabled record with empty texts.
  if (!has_enable && !server && !bypass) return std::nullopt;
  s.server = server.value_or("");
  s.bypass = bypass.value_or("");
  return s;
}

}  // namespace zelmio::platform::win

namespace zelmio::platform {

std::optional<InternetProxySettings> internet_proxy_settings() {
  return win::read_internet_settings(HKEY_CURRENT_USER, win::kInternetSettingsKey);
}

}  // namespace zelmio::platform
