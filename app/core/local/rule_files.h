#pragma once
// The rule folder the engine reads: on the first start the packaged rule
// files and GeoIP database are copied in and the user's own rule file is
// created; a file already there is never replaced.

#include <expected>

#include <QString>

namespace zelmio::app {

// Copies a packaged asset (a resource path) to `path`, creating folders.
[[nodiscard]] std::expected<void, QString> copyAssetToFile(const QString& asset, const QString& path);

// acl_default.conf, acl_manual.conf, acl_auto_white.conf and
// geoip-cn-private.mmdb in `<rootDataPath>/acl`, in this order.
[[nodiscard]] std::expected<void, QString> prepareRuleFiles(const QString& rootDataPath);

}  // namespace zelmio::app
