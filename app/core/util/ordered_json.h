#pragma once
// A JSON value that keeps object members in the order they were added, for the
// bodies whose key order the backend and the service expect. Written compactly,
// escaping as the backend's reference client does.

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QString>

namespace zelmio::app {

class OrderedJson {
 public:
  using Array = std::vector<OrderedJson>;
  using Object = std::vector<std::pair<QString, OrderedJson>>;

  OrderedJson() = default;  // null
  OrderedJson(std::nullptr_t) {}
  OrderedJson(bool b) : v_(b) {}
  OrderedJson(int i) : v_(static_cast<std::int64_t>(i)) {}
  OrderedJson(std::int64_t i) : v_(i) {}
  OrderedJson(const QString& s) : v_(s) {}
  OrderedJson(const char* utf8) : v_(QString::fromUtf8(utf8)) {}
  OrderedJson(Array a) : v_(std::move(a)) {}
  OrderedJson(Object o) : v_(std::move(o)) {}

  // Texts handed to the service travel inside "|"-separated messages, so
  // there a "|" is written as \u007c.
  enum class Pipe { Plain, Escaped };

  QByteArray serialize(Pipe pipe = Pipe::Plain) const;
  QString text(Pipe pipe = Pipe::Plain) const { return QString::fromUtf8(serialize(pipe)); }

  const Object* object() const { return std::get_if<Object>(&v_); }

 private:
  void write(QByteArray& out, Pipe pipe) const;

  std::variant<std::nullptr_t, bool, std::int64_t, QString, Array, Object> v_{nullptr};
};

}  // namespace zelmio::app
