/*
 * Converts share nodes, special lines and work orders between JSON objects and plain structs, and
 * builds the outbound record from either kind of line. Parsing sends each field through one reader
 * that remembers the first failure, so the parsers run straight through and check the error once
 * before returning. Writing lists the members explicitly, which fixes their order in the output.
 */
#include "app/core/util/records.h"

#include <QJsonValue>

namespace zelmio::app {

// An absent key gives an undefined value, which fails the type test like a wrong type does. For
// 1.5 the two fallbacks come back as 0 and 1 and differ, so the key fails; 7 comes back as 7 both
// times and passes. After a failure the return value is only a placeholder, and the caller has to
// look at error().
std::int64_t RecordReader::integer(const char* key) {
  const QJsonValue v = o_.value(QLatin1String(key));
  // Two different fallbacks tell an integral number from anything else.
  if (!v.isDouble() || v.toInteger(0) != v.toInteger(1)) fail(key);
  return v.toInteger();
}

QString RecordReader::text(const char* key) {
  const QJsonValue v = o_.value(QLatin1String(key));
  if (!v.isString()) fail(key);
  return v.toString();
}

// Leniency covers absence and null only: a present value of another type, such as a number, still
// fails the record.
QString RecordReader::optionalText(const char* key) {
  const QJsonValue v = o_.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return {};
  if (!v.isString()) fail(key);
  return v.toString();
}

bool RecordReader::flag(const char* key) {
  const QJsonValue v = o_.value(QLatin1String(key));
  if (!v.isBool()) fail(key);
  return v.toBool();
}

// Later failures leave the first message in place. The prefix is joined straight to the key, so it
// must bring its own separator: "order." and "id" give "order.id".
void RecordReader::fail(const char* key) {
  if (!error_) error_ = FormatError{QStringLiteral("missing or mistyped key: ") + prefix_ + QLatin1String(key)};
}


std::expected<ShareNode, FormatError> shareNodeFromJson(const QJsonObject& o) {
  // The reader keeps a reference to the object, not a copy, so the object must outlive it.
  RecordReader r(o);
  ShareNode n;
  n.id = r.integer("id");
  n.node_name = r.text("node_name");
  n.country = r.text("country");
  n.nodetype = r.text("nodetype");
  n.link = r.text("link");
  n.bandwidth = r.integer("bandwidth");
  n.bear = r.integer("bear");
  const QString feature = r.optionalText("feature");
  // Splitting an empty text would give a list with one empty entry, hence the test. "a,b" becomes
  // two entries and shareNodeToJson joins them with commas again, so an entry cannot itself hold a
  // comma.
  if (!feature.isEmpty()) n.feature = feature.split(u',');
  if (auto e = r.error()) return std::unexpected(*e);
  return n;
}

OrderedJson shareNodeToJson(const ShareNode& n) {
  return OrderedJson::Object{
      {QStringLiteral("id"), n.id},
      {QStringLiteral("node_name"), n.node_name},
      {QStringLiteral("country"), n.country},
      {QStringLiteral("nodetype"), n.nodetype},
      {QStringLiteral("link"), n.link},
      {QStringLiteral("bandwidth"), n.bandwidth},
      {QStringLiteral("bear"), n.bear},
      {QStringLiteral("feature"), n.feature.join(u',')},
  };
}

std::expected<SpecialLine, FormatError> specialLineFromJson(const QJsonObject& o) {
  RecordReader r(o);
  SpecialLine l;
  l.id = r.integer("id");
  l.package_name = r.text("package_name");
  l.country = r.text("country");
  l.addr = r.optionalText("addr");
  l.bandwidth = r.integer("bandwidth");
  l.link = r.text("link");
  l.remain = r.integer("remain");
  l.status = r.integer("status");
  l.node_name = r.optionalText("node_name");
  if (auto e = r.error()) return std::unexpected(*e);
  return l;
}

// The order here is independent of the order in which specialLineFromJson reads: link goes before
// bandwidth, and status before remain. Empty addr and node_name are written as "", which reads
// back as empty.
OrderedJson specialLineToJson(const SpecialLine& l) {
  return OrderedJson::Object{
      {QStringLiteral("id"), l.id},
      {QStringLiteral("package_name"), l.package_name},
      {QStringLiteral("country"), l.country},
      {QStringLiteral("addr"), l.addr},
      {QStringLiteral("link"), l.link},
      {QStringLiteral("bandwidth"), l.bandwidth},
      {QStringLiteral("status"), l.status},
      {QStringLiteral("remain"), l.remain},
      {QStringLiteral("node_name"), l.node_name},
  };
}

// Takes the caller's reader instead of an object, so it also fits as the read callback of
// parseRecordList, which checks the reader after each item. After a failed read the returned order
// is only partly meaningful.
WorkOrder readWorkOrder(RecordReader& r) {
  WorkOrder w;
  w.id = r.integer("id");
  w.created_at = r.text("created_at");
  w.title = r.text("title");
  w.form_data = r.text("form_data");
  w.status = r.text("status");
  return w;
}

std::expected<WorkOrder, FormatError> workOrderFromJson(const QJsonObject& o) {
  RecordReader r(o);
  WorkOrder w = readWorkOrder(r);
  if (auto e = r.error()) return std::unexpected(*e);
  return w;
}

OrderedJson workOrderToJson(const WorkOrder& w) {
  return OrderedJson::Object{
      {QStringLiteral("id"), w.id},
      {QStringLiteral("created_at"), w.created_at},
      {QStringLiteral("title"), w.title},
      {QStringLiteral("form_data"), w.form_data},
      {QStringLiteral("status"), w.status},
  };
}

// The prefix keeps the two kinds of line apart when their ids coincide: id 7 gives s_7 here and
// p_7 for a special line.
QString shareNodeTag(const ShareNode& n) { return QStringLiteral("s_") + QString::number(n.id); }
QString specialLineTag(const SpecialLine& l) { return QStringLiteral("p_") + QString::number(l.id); }

// The values are matched to OutboundRecord by position. Five of the six fields are strings, so a
// swap here or in the struct would still compile.
OutboundRecord outboundFromShareNode(const ShareNode& n) {
  return {n.id, shareNodeTag(n), n.link, QStringLiteral("share"), n.node_name, n.country};
}

// The name comes from package_name, which the parser requires, whereas node_name may be empty.
OutboundRecord outboundFromSpecialLine(const SpecialLine& l) {
  return {l.id, specialLineTag(l), l.link, QStringLiteral("special"), l.package_name, l.country};
}

OrderedJson outboundToJson(const OutboundRecord& r) {
  return OrderedJson::Object{
      {QStringLiteral("id"), r.id},
      {QStringLiteral("tag"), r.tag},
      {QStringLiteral("settings"), r.settings},
      {QStringLiteral("type"), r.type},
      {QStringLiteral("name"), r.name},
      {QStringLiteral("contry"), r.contry},
  };
}

}  // namespace zelmio::app
