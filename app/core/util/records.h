#pragma once
// Records that travel between pages inside route parameters: shared lines,
// special lines and work orders, plus the line tag and the outbound record
// that name and carry a line.

#include <cstdint>
#include <expected>
#include <optional>

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include "app/core/util/ordered_json.h"

namespace zelmio::app {

// Why a record could not be read; names the key, never its value.
struct FormatError {
  QString text;
};

// Reads the members of one record; the first missing or mistyped key makes
// the whole record unreadable. `prefix` names the record in the error text.
class RecordReader {
 public:
  explicit RecordReader(const QJsonObject& o, QString prefix = {}) : o_(o), prefix_(std::move(prefix)) {}

  std::int64_t integer(const char* key);
  QString text(const char* key);
  // Absent or null reads as an empty text.
  QString optionalText(const char* key);
  bool flag(const char* key);
  const std::optional<FormatError>& error() const { return error_; }

 private:
  void fail(const char* key);
  const QJsonObject& o_;
  QString prefix_;
  std::optional<FormatError> error_;
};

// A reply's list of records: `data` absent or null reads as none, any other
// non-list as an empty list; an item that is not an object, or whose `read`
// leaves the reader failed, makes the whole list a format fault.
template <class T, class Read>
[[nodiscard]] std::expected<std::optional<QList<T>>, FormatError> parseRecordList(const QJsonValue& data, Read read) {
  if (data.isUndefined() || data.isNull()) return std::optional<QList<T>>{};
  QList<T> out;
  if (!data.isArray()) return std::optional<QList<T>>(out);
  for (const QJsonValue& v : data.toArray()) {
    if (!v.isObject()) return std::unexpected(FormatError{QStringLiteral("list item is not an object")});
    const QJsonObject o = v.toObject();
    RecordReader r(o);
    T item = read(r);
    if (r.error()) return std::unexpected(*r.error());
    out.append(std::move(item));
  }
  return std::optional<QList<T>>(std::move(out));
}

struct ShareNode {
  std::int64_t id = 0;
  QString node_name;
  QString country;
  QString nodetype;
  QString link;
  std::int64_t bandwidth = 0;
  std::int64_t bear = 0;
  QStringList feature;
};

struct SpecialLine {
  std::int64_t id = 0;
  QString package_name;
  QString country;
  QString addr;
  std::int64_t bandwidth = 0;
  QString link;
  std::int64_t remain = 0;
  std::int64_t status = 0;
  QString node_name;
};

struct WorkOrder {
  std::int64_t id = 0;
  QString created_at;
  QString title;
  QString form_data;
  QString status;
};

[[nodiscard]] std::expected<ShareNode, FormatError> shareNodeFromJson(const QJsonObject& o);
OrderedJson shareNodeToJson(const ShareNode& n);
[[nodiscard]] std::expected<SpecialLine, FormatError> specialLineFromJson(const QJsonObject& o);
OrderedJson specialLineToJson(const SpecialLine& l);
// The reader's error says whether the work order was whole.
WorkOrder readWorkOrder(RecordReader& r);
[[nodiscard]] std::expected<WorkOrder, FormatError> workOrderFromJson(const QJsonObject& o);
OrderedJson workOrderToJson(const WorkOrder& w);

QString shareNodeTag(const ShareNode& n);
QString specialLineTag(const SpecialLine& l);

// One line as handed to the engine.
struct OutboundRecord {
  std::int64_t id = 0;
  QString tag;
  QString settings;
  QString type;
  QString name;
  QString contry;
};

OutboundRecord outboundFromShareNode(const ShareNode& n);
OutboundRecord outboundFromSpecialLine(const SpecialLine& l);
// Exactly id, tag, settings, type, name, contry, in this order.
OrderedJson outboundToJson(const OutboundRecord& r);

}  // namespace zelmio::app
