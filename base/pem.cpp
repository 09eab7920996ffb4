/*
 * Walks a text line by line and turns its labelled sections into decoded bytes. PemReader::next()
 * shortens its view as it reads, so each call resumes after the previous section, and once it has
 * failed it returns nothing more. The view owns no text, so the caller's buffer must outlive the
 * reader. pem_certificates() runs the reader to the end and drops what it has collected at the
 * first error.
 */
#include "base/pem.h"

namespace zelmio::base {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The next line without its line break (and a carriage return before it).
std::string_view take_line(std::string_view& text) {
  auto nl = text.find('\n');
  // Without a further line break, npos makes this the whole rest, and the next line empties the
  // text, which ends the loops in next().
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> label_of(std::string_view line, std::string_view prefix) {
  line = trim(line);
  // The size test keeps prefix and closing dashes from overlapping: "-----BEGIN -----" has an
  // empty label, while one character less is no match.
  if (line.size() < prefix.size() + kDashes.size() || line.substr(0, prefix.size()) != prefix ||
      line.substr(line.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
}

}  // namespace

std::optional<Result<PemSection>> PemReader::next() {
  if (failed_) return std::nullopt;
  while (!text_.empty()) {
    auto label = label_of(take_line(text_), kBegin);
    if (!label) continue;
    std::string body;
    bool ended = false;
    while (!text_.empty()) {
      std::string_view line = take_line(text_);
      if (auto end = label_of(line, kEnd)) {
        // Leaves ended false, so a wrong label is reported like a missing end line.
        if (*end != *label) break;
        ended = true;
        break;
      }
      line = trim(line);
      // Encapsulated headers (RFC 1421) belong to encrypted keys we never read.
      if (line.find(':') != std::string_view::npos) {
        failed_ = true;
        return Result<PemSection>(fail(IoErrorKind::InvalidData, "pem section with headers"));
      }
      body.append(line);
    }
    if (!ended) {
      failed_ = true;
      return Result<PemSection>(fail(IoErrorKind::InvalidData, "pem section without its end line"));
    }
    auto der = base64_decode(body);
    if (!der) {
      failed_ = true;
      return Result<PemSection>(fail(IoErrorKind::InvalidData, "pem section body: " + base64_decode_fault(body)));
    }
    return Result<PemSection>(PemSection{std::string(*label), std::move(*der)});
  }
  return std::nullopt;
}

Result<std::vector<Bytes>> pem_certificates(std::string_view text) {
  std::vector<Bytes> out;
  PemReader reader(text);
  while (auto section = reader.next()) {
    // An error still arrives as a filled optional, so the loop condition alone does not catch it.
    if (!*section) return std::unexpected(section->error());
    if ((*section)->label == "CERTIFICATE") out.push_back(std::move((*section)->der));
  }
  return out;
}

}  // namespace zelmio::base
