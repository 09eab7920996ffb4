/*
 * Turns a JSON object into typed lookups and holds the process-wide instance. load_file reads the
 * text and hands it to parse, adding the path to a parse error. The optional-returning getters
 * treat a missing key and a value of the wrong type alike, as nullopt, which the _or variants
 * replace with the fallback. settings() and install_settings() share one pointer under a mutex.
 */
#include "base/settings.h"

#include <mutex>

#include <boost/json/parse.hpp>

#include "base/read_file.h"

namespace zelmio::base {

namespace {
std::mutex g_mu;
// Starts as an empty object, not null, so settings() can dereference it before anything is
// installed.
std::shared_ptr<const Settings> g_settings = std::make_shared<Settings>();
}  // namespace

Result<Settings> Settings::parse(std::string_view json) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec) return fail(IoErrorKind::InvalidData, "settings: not valid JSON: " + ec.message());
  if (!v.is_object()) return fail(IoErrorKind::InvalidData, "settings: not a JSON object");
  return Settings(std::move(v.as_object()));
}

Result<Settings> Settings::load_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) return fail(IoErrorKind::NotFound, "settings: cannot read " + path);
  auto r = parse(*text);
  if (!r) return fail(r.error().kind(), r.error().text() + " (" + path + ")");
  return r;
}

std::optional<std::string> Settings::text(std::string_view key) const {
  auto it = obj_.find(key);
  if (it == obj_.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}

std::string Settings::text_or(std::string_view key, std::string_view fallback) const {
  auto t = text(key);
  return t ? *t : std::string(fallback);
}

std::optional<std::int64_t> Settings::integer(std::string_view key) const {
  auto it = obj_.find(key);
  if (it == obj_.end()) return std::nullopt;
  if (it->value().is_int64()) return it->value().as_int64();
  // Parsed numbers are uint64 only above INT64_MAX, so 9223372036854775808 ends as nullopt; this
  // branch serves objects built in code. A double such as 5.0 gives nullopt too.
  if (it->value().is_uint64() && it->value().as_uint64() <= INT64_MAX) {
    return static_cast<std::int64_t>(it->value().as_uint64());
  }
  return std::nullopt;
}

std::int64_t Settings::integer_or(std::string_view key, std::int64_t fallback) const {
  auto v = integer(key);
  return v ? *v : fallback;
}

std::optional<std::vector<std::string>> Settings::text_list(std::string_view key) const {
  auto it = obj_.find(key);
  if (it == obj_.end() || !it->value().is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : it->value().as_array()) {
    // One wrong element rejects the whole list: ["a", 1] gives nullopt, while [] gives an empty
    // list.
    if (!v.is_string()) return std::nullopt;
    out.emplace_back(v.as_string());
  }
  return out;
}

Result<Bytes> Settings::key_bytes(std::string_view key, std::size_t size) const {
  auto t = text(key);
  if (!t) return fail(IoErrorKind::NotFound, "settings: " + std::string(key) + " is missing");
  auto b = base64_decode(*t);
  if (!b || b->size() != size) {
    // Bytes of the wrong length may still be key material, so they are zeroed before the buffer is
    // freed.
    if (b) secure_zero(*b);
    return fail(IoErrorKind::InvalidData,
                "settings: " + std::string(key) + " must be base64 of " + std::to_string(size) + " bytes");
  }
  return std::move(*b);
}

const Settings& settings() {
  std::lock_guard lock(g_mu);
  // Settings are installed once before any reader starts; the shared copy
  // keeps a reference valid if a test installs new ones later.
  static thread_local std::shared_ptr<const Settings> keep;
  // Only this thread's next call replaces keep, so a returned reference stays valid until then,
  // even across an install.
  keep = g_settings;
  return *keep;
}

void install_settings(Settings s) {
  std::lock_guard lock(g_mu);
  g_settings = std::make_shared<const Settings>(std::move(s));
}

}  // namespace zelmio::base
