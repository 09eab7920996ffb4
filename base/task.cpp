/*
 * Supplies task ids and turns the exception that ended a task into a JoinError, which display()
 * renders as text.
 */
#include "base/task.h"

#include <boost/asio/error.hpp>

namespace zelmio::base {

// Ids start at 1, which leaves 0 for a JoinHandle that holds no task.
std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

std::string JoinError::display() const {
  std::string id = std::to_string(task_id);
  if (kind == Kind::Cancelled) return "task " + id + " was cancelled";
  if (!message) return "task " + id + " panicked";
  // The message is shown quoted, with quotes and backslashes escaped.
  std::string quoted = "\"";
  for (char c : *message) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '\n') {
      quoted += "\\n";
      continue;
    }
    quoted += c;
  }
  quoted += '"';
  return "task " + id + " panicked with message " + quoted;
}

namespace detail {

// Rethrows e to sort it by type, so e must not be null.
JoinError join_error_from(std::exception_ptr e, std::uint64_t id, bool aborted) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    // Both conditions count: operation_aborted without an abort request, or another error after
    // one, is reported as Panicked.
    if (aborted && se.code() == boost::asio::error::operation_aborted) {
      return JoinError{JoinError::Kind::Cancelled, id, std::nullopt};
    }
    return JoinError{JoinError::Kind::Panicked, id, std::string(se.what())};
  } catch (const std::exception& ex) {
    return JoinError{JoinError::Kind::Panicked, id, std::string(ex.what())};
  } catch (...) {
    // Without a message, display() gives just "task 7 panicked" for id 7.
    return JoinError{JoinError::Kind::Panicked, id, std::nullopt};
  }
}

}  // namespace detail
}  // namespace zelmio::base
