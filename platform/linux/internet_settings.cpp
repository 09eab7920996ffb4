/*
 * Reports that no proxy settings are stored, without looking anywhere.
 */
#include "platform/internet_settings.h"

namespace zelmio::platform {

std::optional<InternetProxySettings> internet_proxy_settings() { return std::nullopt; }

}  // namespace zelmio::platform
