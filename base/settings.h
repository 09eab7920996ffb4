#pragma once
// The program's settings file: one JSON object named by ZELMIO_SETTINGS.
// Secret and deployment-specific values live here instead of in the code.
// Modules read their own keys through typed getters with defaults.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/bytes.h"
#include "base/error.h"

namespace zelmio::base {

class Settings {
 public:
  Settings() = default;
  explicit Settings(boost::json::object obj) : obj_(std::move(obj)) {}

  // Reads and parses a file; errors name the file and what is wrong, never its content.
  [[nodiscard]] static Result<Settings> load_file(const std::string& path);
  [[nodiscard]] static Result<Settings> parse(std::string_view json);

  std::optional<std::string> text(std::string_view key) const;
  std::string text_or(std::string_view key, std::string_view fallback) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::int64_t integer_or(std::string_view key, std::int64_t fallback) const;
  std::optional<std::vector<std::string>> text_list(std::string_view key) const;
  bool has(std::string_view key) const { return obj_.contains(key); }
  // A key holding standard base64 of exactly `size` bytes.
  [[nodiscard]] Result<Bytes> key_bytes(std::string_view key, std::size_t size) const;

  const boost::json::object& object() const { return obj_; }

 private:
  boost::json::object obj_;
};

// The process-wide settings, installed once at start-up (tests install theirs).
const Settings& settings();
void install_settings(Settings s);

}  // namespace zelmio::base
