/*
 * Turns rule-file text into calls on an AclRulesBuilder. The file reader and the text reader both
 * cut their input into lines and feed them in order to one RuleFileParser, which remembers whether
 * the rule section has opened or ended. Lines inside the section are split at commas and handed to
 * the builder by kind, and the readers stop as soon as the parser reports the section's end.
 */
#include "core/acl/rule_file.h"

#include <array>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "core/acl/text.h"

namespace zelmio::core::acl {

namespace {

// Gives one field more than there are commas and keeps empty ones: "DOMAIN,,PROXY" yields three.
// The fields are views into the line and share its lifetime.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    std::size_t comma = line.find(',');
    fields.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
}

}  // namespace

bool RuleFileParser::line(std::string_view raw) {
  if (ended_) return false;
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  if (!base::is_valid_utf8(raw)) return true;
  std::string_view text = trim_white_space(raw);
  if (!in_section_) {
    in_section_ = text == "[Rule]";
    return true;
  }
  // The ASCII test comes before the bracket test, so a line like "[Oté]" is skipped and does not
  // end the section.
  if (text.empty() || !is_ascii(text) || text.starts_with('#')) return true;
  if (text.starts_with('[')) {
    ended_ = true;
    return false;
  }
  rule_line(text);
  return true;
}

void RuleFileParser::rule_line(std::string_view text) {
  auto fields = split_fields(text);
  if (fields.size() == 1) {
    rules_.diagnose("not match rule style:" + std::string(text));
    return;
  }
  if (fields.size() == 2) {
    if (!parse_policy_keyword(trim_white_space(fields[1]))) {
      rules_.diagnose("not support policy for:" + std::string(fields[1]));
    } else if (fields[0] != "FINAL") {
      rules_.diagnose("not match rule style  :" + std::string(fields[0]));
    }
    // FINAL has no effect: unmatched destinations follow the proxy mode.
    return;
  }
  // The policy is checked before the kind, so a line wrong in both reports its policy. Fields
  // after the third are ignored.
  auto policy = parse_policy_keyword(trim_white_space(fields[2]));
  if (!policy) {
    rules_.diagnose("not support policy for:" + std::string(fields[2]));
    return;
  }
  // Kind and value are passed on untrimmed, so "DOMAIN " with a trailing blank is an unknown kind.
  std::string_view kind = fields[0];
  std::string_view value = fields[1];
  if (kind == "DOMAIN") {
    rules_.add_domain(value, *policy);
  } else if (kind == "DOMAIN-SUFFIX") {
    rules_.add_domain_suffix(value, *policy);
  } else if (kind == "DOMAIN-KEYWORD") {
    rules_.add_domain_keyword(value, *policy);
  } else if (kind == "IP-CIDR") {
    rules_.add_cidr(value, *policy);
  } else if (kind == "GEOIP" || kind == "IP-ASN") {
    if (rules_.geoip_configured()) {
      add_geoip_rule(rules_.geoip(), value, *policy);
    } else if (kind == "GEOIP") {
      rules_.diagnose("found geoip rule ,but not found geoip database");
    } else {
      rules_.diagnose("found ip asn rule ,but not found geoip database");
    }
  } else if (kind == "RULE-SET") {
    rules_.diagnose("found RULE_SET rule ,not support current!");
  } else {
    rules_.diagnose("not support rule type :" + std::string(kind));
  }
}

void parse_acl_file(AclRulesBuilder& rules, std::FILE* file) {
  RuleFileParser parser(rules);
  std::array<char, kRuleFileBuffer> buffer;
  std::string line;
  bool damaged = false;  // the current line lost bytes to a read error
  bool failed_last = false;
  while (true) {
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
    std::string_view chunk(buffer.data(), n);
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        // No LF yet: the piece waits in line for the next read, which lets a line exceed the
        // buffer.
        if (!damaged) line.append(chunk);
        break;
      }
      if (!damaged) {
        line.append(chunk.substr(0, lf));
        if (!parser.line(line)) return;
      }
      line.clear();
      damaged = false;
      chunk.remove_prefix(lf + 1);
    }
    // A full read means neither end nor error, so the run of errors is broken.
    if (n == buffer.size()) {
      failed_last = false;
      continue;
    }
    if (std::ferror(file)) {
      if (failed_last && n == 0) return;
      failed_last = true;
      // The bytes gathered so far are dropped, and what follows up to the next LF belongs to the
      // same broken line and is skipped too.
      damaged = true;
      line.clear();
      std::clearerr(file);
      continue;
    }
    // End of file: a last line without LF still counts.
    if (!damaged && !line.empty()) parser.line(line);
    return;
  }
}

void parse_acl_text(AclRulesBuilder& rules, std::string_view text) {
  RuleFileParser parser(rules);
  while (true) {
    std::size_t lf = text.find('\n');
    // Without an LF, substr takes all that is left. Text that ends in LF yields one last empty
    // line, which adds no rule.
    if (!parser.line(text.substr(0, lf)) || lf == std::string_view::npos) return;
    text.remove_prefix(lf + 1);
  }
}

}  // namespace zelmio::core::acl
