#pragma once
// Loading the rule set from the acl folder: the manual, platform, module
// and main rule files in that order, then the GeoIP database and the white
// hosts. Rule-file, module and database names must stay inside the folder:
// an absolute name or one with a ".." step is treated as a file that cannot
// be opened.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/acl/rule_set.h"
#include "core/context/config.h"
#include "core/context/context.h"
#include "core/context/error.h"
#include "core/relay/connect_opts.h"

namespace zelmio::core::acl {

inline constexpr std::string_view kLoadMainRuleFailed = "load main rule failed!";

// True when name is a plain relative name below the folder it is joined to.
bool is_confined_name(std::string_view name);

// <base>/acl
std::filesystem::path acl_folder(std::string_view base_folder);

// Fails with "load main rule failed!" when the main file cannot be opened;
// every other missing piece is skipped without a word. Diagnostics of the
// rule-file parser go to `diagnostics` when given.
[[nodiscard]] std::expected<std::shared_ptr<const AclRules>, std::string> load_acl_rules(
    std::string_view base_folder, const engine::Acl& acl, std::vector<std::string>* diagnostics = nullptr);

// Builds the engine context's content from the connection options, the rule
// folder and the configuration, reading the rule files and the GeoIP database
// from <rule folder>/acl. Fails with AclLoad("load main rule failed!") when
// the main rule file cannot be opened.
[[nodiscard]] std::expected<engine::AppContext, engine::EngineError> load_acl(relay::ConnectOpts opts, std::string rule_folder,
                                                                engine::Config config);

}  // namespace zelmio::core::acl
