#pragma once
// The control-pipe message and its frame: a 4-byte big-endian body length,
// then one AppMsg in the compact binary encoding (variable-length integers,
// length-prefixed UTF-8 texts). Shared by the service and its clients.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace zelmio::service {

struct AppMsg {
  enum class Kind : std::uint8_t {
    StartTun = 0,
    StartProxy = 1,
    PingLines = 2,
    SetProxyMode = 3,
    StopEngine = 4,
    StopService = 5,
    Event = 6,
  };
  Kind kind = Kind::StopEngine;
  std::string text;       // StartTun, StartProxy, PingLines, Event
  std::uint8_t mode = 0;  // SetProxyMode

  static AppMsg start_tun(std::string t) { return {Kind::StartTun, std::move(t), 0}; }
  static AppMsg start_proxy(std::string t) { return {Kind::StartProxy, std::move(t), 0}; }
  static AppMsg ping_lines(std::string t) { return {Kind::PingLines, std::move(t), 0}; }
  static AppMsg set_proxy_mode(std::uint8_t m) { return {Kind::SetProxyMode, {}, m}; }
  static AppMsg stop_engine() { return {Kind::StopEngine, {}, 0}; }
  static AppMsg stop_service() { return {Kind::StopService, {}, 0}; }
  static AppMsg event(std::string t) { return {Kind::Event, std::move(t), 0}; }

  bool operator==(const AppMsg&) const = default;
};

inline constexpr std::uint32_t kMaxFrameBody = 16 * 1024 * 1024;

// The body of one message.
base::Bytes encode_app_msg(const AppMsg& msg);
// Decodes the message at the start of body; bytes after it are ignored. The
// error describes the fault (it is never shown to users).
[[nodiscard]] std::expected<AppMsg, std::string> decode_app_msg(base::ByteView body);

// Header plus body.
base::Bytes encode_frame(const AppMsg& msg);

}  // namespace zelmio::service
