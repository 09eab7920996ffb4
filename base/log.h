#pragma once
// A small levelled logger to standard error. Nothing secret is ever passed to
// it: callers log kinds of events and redacted texts only.

#include <string_view>

namespace zelmio::base {

enum class LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3, Off = 4 };

void set_log_level(LogLevel level);
LogLevel log_level();
void log(LogLevel level, std::string_view module, std::string_view text);

inline void log_debug(std::string_view m, std::string_view t) { log(LogLevel::Debug, m, t); }
inline void log_info(std::string_view m, std::string_view t) { log(LogLevel::Info, m, t); }
inline void log_warn(std::string_view m, std::string_view t) { log(LogLevel::Warn, m, t); }
inline void log_error(std::string_view m, std::string_view t) { log(LogLevel::Error, m, t); }

}  // namespace zelmio::base
