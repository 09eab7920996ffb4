#pragma once
// Internet Settings read from any registry key, so that tests can use a key
// of their own instead of the user's real settings.

#include <windows.h>

#include "platform/internet_settings.h"

namespace zelmio::platform::win {

inline constexpr const wchar_t* kInternetSettingsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::optional<InternetProxySettings> read_internet_settings(HKEY root, const wchar_t* subkey);

}  // namespace zelmio::platform::win
