/*
 * Drops messages below a process-wide atomic level and writes the others to stderr as whole lines,
 * one at a time under a mutex.
 */
#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace zelmio::base {

namespace {
std::atomic<int> g_level{static_cast<int>(LogLevel::Warn)};
std::mutex g_mu;
}  // namespace

void set_log_level(LogLevel level) { g_level.store(static_cast<int>(level)); }
LogLevel log_level() { return static_cast<LogLevel>(g_level.load()); }

void log(LogLevel level, std::string_view module, std::string_view text) {
  if (static_cast<int>(level) < g_level.load()) return;
  static constexpr const char* kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  // Built before the lock is taken, so threads wait for each other's write but not for the
  // formatting.
  std::string line = std::string(kNames[static_cast<int>(level)]) + " " + std::string(module) + ": " +
                     std::string(text) + "\n";
  std::lock_guard lock(g_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace zelmio::base
