#include "core/acl/load.h"

#include <cstdio>

#include "core/acl/rule_file.h"
#include "core/acl/white_host.h"

namespace zelmio::core::acl {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_confined(const std::filesystem::path& folder, std::string_view name) {
  if (!is_confined_name(name)) return nullptr;
  const auto path = folder / std::filesystem::path(name);
#ifdef _WIN32
  // A Windows path is UTF-16: the C library's wide open takes it whole.
  return File(_wfopen(path.c_str(), L"rb"));
#else
  return File(std::fopen(path.c_str(), "rb"));
#endif
}

// Parses the file when it opens; false when it does not.
bool parse_named_file(AclRulesBuilder& rules, const std::filesystem::path& folder, std::string_view name) {
  File f = open_confined(folder, name);
  if (!f) return false;
  parse_acl_file(rules, f.get());
  return true;
}

}  // namespace

bool is_confined_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  // Absolute on either platform: a root, a drive ("C:"), a share ("\\host").
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return false;
  }
  while (!name.empty()) {
    std::size_t sep = name.find_first_of("/\\");
    if (name.substr(0, sep) == "..") return false;
    if (sep == std::string_view::npos) break;
    name.remove_prefix(sep + 1);
  }
  return true;
}

std::filesystem::path acl_folder(std::string_view base_folder) {
  return std::filesystem::path(base_folder) / "acl";
}

std::expected<std::shared_ptr<const AclRules>, std::string> load_acl_rules(std::string_view base_folder,
                                                                          const engine::Acl& acl,
                                                                          std::vector<std::string>* diagnostics) {
  const auto folder = acl_folder(base_folder);
  AclRulesBuilder rules(acl.geoip_name.has_value());
  rules.set_diagnostics(diagnostics);

  // Host-name rules keep their first line and network rules their last, so
  // this order lets the manual file win for names and the main file for
  // networks and countries.
  if (acl.manual_rule_name) parse_named_file(rules, folder, *acl.manual_rule_name);
  if (acl.platform_rule_name) parse_named_file(rules, folder, *acl.platform_rule_name);
  if (acl.module) {
    for (const auto& name : *acl.module) parse_named_file(rules, folder / "module", name);
  }
  if (!parse_named_file(rules, folder, acl.main_rule_name)) return std::unexpected(std::string(kLoadMainRuleFailed));

  std::unique_ptr<const GeoIpReader> reader;
  if (acl.geoip_name && is_confined_name(*acl.geoip_name)) {
    reader = GeoIpReader::open(folder / std::filesystem::path(*acl.geoip_name));
  }

  std::optional<WhiteHostSet> white_hosts;
  if (acl.white_host) {
    white_hosts.emplace();
    for (const auto& text : *acl.white_host) {
      if (auto host = white_host_from_url(text)) white_hosts->insert(std::move(*host));
    }
  }
  return rules.finish(std::move(reader), std::move(white_hosts));
}

}  // namespace zelmio::core::acl
