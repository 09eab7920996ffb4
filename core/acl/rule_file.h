#pragma once
// The rule-file format: an optional preamble up to the line "[Rule]", then
// TYPE,VALUE,POLICY and FINAL,POLICY lines, comments and blank lines, up to
// the next line that begins with "[". Bad lines are skipped one by one with
// a diagnostic (kept only when the builder has a sink); nothing fails.

#include <cstdio>
#include <string_view>

#include "core/acl/rule_set.h"

namespace zelmio::core::acl {

// Feeds a file line by line.
class RuleFileParser {
 public:
  explicit RuleFileParser(AclRulesBuilder& rules) : rules_(rules) {}
  // One line without its LF (a CR before the LF is still there). False
  // once the rule section has ended: later lines are not to be read.
  bool line(std::string_view raw);

 private:
  void rule_line(std::string_view text);
  AclRulesBuilder& rules_;
  bool in_section_ = false;
  bool ended_ = false;
};

inline constexpr std::size_t kRuleFileBuffer = 8192;

// Reads an opened file through a buffer of 8192 bytes up to its end or the
// end of its rule section. A read error drops the line it fell in; a second
// error in a row ends the file, so a persistent one cannot loop.
void parse_acl_file(AclRulesBuilder& rules, std::FILE* file);

// The same over text in memory.
void parse_acl_text(AclRulesBuilder& rules, std::string_view text);

}  // namespace zelmio::core::acl
