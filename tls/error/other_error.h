#pragma once
// Errors that come from outside the TLS code (another library or layer) and
// the time stamp certificate errors carry.

#include <cstdint>
#include <memory>
#include <string>

#include "tls/debug_text.h"

namespace zelmio::tls {

struct UnixTime {
  std::uint64_t secs = 0;
  bool operator==(const UnixTime&) const = default;
};

// An error of another library or layer that offers both texts.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string display_text() const = 0;
  virtual std::string debug_text() const = 0;
};

// Wraps an ErrorObject. Copies share the object (atomic reference count), and
// two values are equal only when they share it.
class OtherError {
 public:
  explicit OtherError(std::shared_ptr<const ErrorObject> object) : object_(std::move(object)) {}
  const ErrorObject& object() const { return *object_; }
  bool write_display(TextSink& sink) const;
  bool fmt_debug(Fmt& f) const;
  bool operator==(const OtherError& other) const { return object_ == other.object_; }

 private:
  std::shared_ptr<const ErrorObject> object_;
};

}  // namespace zelmio::tls
