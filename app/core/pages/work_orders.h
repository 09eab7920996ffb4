#pragma once
// Work orders, the user's support tickets: the backend calls, the records
// they read, and the models of the three pages (list, create, detail). Every
// model acts on its page's replies only while the page is there; a reply
// that arrives later only takes its own indicator down.

#include <cstdint>
#include <expected>
#include <optional>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include "app/core/backend/api_client.h"
#include "app/core/local/app_globals.h"
#include "app/core/util/records.h"

namespace zelmio::app {

struct SignInContext;

// Replies carry this receiver name on the messages the user wrote.
inline constexpr const char* kSupportReceiver = "admin_api";
// Longest description or reply the pages take.
inline constexpr int kMaxWorkOrderText = 600;

struct WorkOrderMessage {
  QString created_at;
  QString rev_user_nick_name;
  QString content;

  bool mine() const { return rev_user_nick_name == QLatin1String(kSupportReceiver); }
};

struct WorkOrderInfo {
  std::int64_t w_id = 0;
  QString create_date;
  QString status;
  QString title;
  QList<WorkOrderMessage> form_date;
};

struct WorkOrderForm {
  QString title;
  QString form_data;
  QString email;  // sent as typed, also when empty
};

// `data` absent or null: none; a list reply that is not a list: an empty
// list; a missing or mistyped key anywhere: a format fault of the reply.
[[nodiscard]] std::expected<std::optional<QList<WorkOrder>>, FormatError> parseWorkOrderList(const QJsonValue& data);
[[nodiscard]] std::expected<std::optional<QList<WorkOrderMessage>>, FormatError> parseWorkOrderMessages(const QJsonValue& data);
// `form_date` missing or null is an empty conversation.
[[nodiscard]] std::expected<std::optional<WorkOrderInfo>, FormatError> parseWorkOrderInfo(const QJsonValue& data);
// The number of the new work order (`wid`), checked and otherwise unused.
[[nodiscard]] std::expected<std::optional<std::int64_t>, FormatError> parseCreatedWorkOrder(const QJsonValue& data);

// The detail page's model before its first reply: the route's work order
// without messages.
WorkOrderInfo workOrderInfoFrom(const WorkOrder& w);
// A status is closed when it holds "closed" in any letter case.
bool isClosedStatus(const QString& status);
// An ISO 8601 time in local time as month/day hour:minute:second without
// leading zeros (3/7 9:5:2); the text as received when it does not read.
QString workOrderTimeText(const QString& iso);
// "/work_order_desc" with the work order in its `param`.
QString workOrderDetailLocation(const WorkOrder& w);
// The question types the create page offers, in the chosen language.
QStringList workOrderQuestionTypes(bool chinese);

void fetchWorkOrderList(const AppGlobals& globals, std::int64_t uid,
                        ApiCallback<std::optional<QList<WorkOrder>>> done);
void createWorkOrder(const AppGlobals& globals, std::int64_t uid, const WorkOrderForm& form,
                     ApiCallback<std::optional<std::int64_t>> done);
void fetchWorkOrderInfo(const AppGlobals& globals, std::int64_t uid, std::int64_t id,
                        ApiCallback<std::optional<WorkOrderInfo>> done);
void fetchWorkOrderMessages(const AppGlobals& globals, std::int64_t uid, std::int64_t wid,
                            ApiCallback<std::optional<QList<WorkOrderMessage>>> done);
void replyWorkOrder(const AppGlobals& globals, std::int64_t uid, std::int64_t id, const QString& text,
                    ApiCallback<EmptyResult> done);
void closeWorkOrder(const AppGlobals& globals, std::int64_t uid, std::int64_t id, ApiCallback<EmptyResult> done);

// "/work_order_list": one card per work order, in the order of the reply.
class WorkOrderListModel : public QObject {
  Q_OBJECT
  // [{id, time, number, issue, describe, status}], texts in the active language.
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)

 public:
  explicit WorkOrderListModel(QObject* parent = nullptr);
  WorkOrderListModel(SignInContext& ctx, QObject* parent);

  QVariantList cards() const;
  const QList<WorkOrder>& orders() const { return orders_; }

  // The first load, once, without an indicator.
  Q_INVOKABLE void start();
  Q_INVOKABLE void reload();
  Q_INVOKABLE void newOrder();
  // Opens the detail page of the card at `index`; a work order it closed
  // comes back with that status.
  Q_INVOKABLE void open(int index);

 signals:
  void changed();

 private:
  void applyResult(std::int64_t id, const QString& result);

  SignInContext* ctx_;
  QList<WorkOrder> orders_;
  bool started_ = false;
};

// "/work_order_create": the question type, the description and the contact address.
class WorkOrderCreateModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList questionTypes READ questionTypes NOTIFY languageChanged)
  // -1 while none is chosen.
  Q_PROPERTY(int questionIndex READ questionIndex WRITE setQuestionIndex NOTIFY changed)
  Q_PROPERTY(QString description READ description WRITE setDescription NOTIFY changed)
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY changed)
  Q_PROPERTY(bool createdDialog READ createdDialog NOTIFY changed)

 public:
  explicit WorkOrderCreateModel(QObject* parent = nullptr);
  WorkOrderCreateModel(SignInContext& ctx, QObject* parent);

  QStringList questionTypes() const;
  int questionIndex() const { return questionIndex_; }
  void setQuestionIndex(int index);
  QString description() const { return description_; }
  // Longer text is cut to kMaxWorkOrderText characters.
  void setDescription(const QString& text);
  QString email() const { return email_; }
  void setEmail(const QString& text);
  bool canSubmit() const { return canSubmit_; }
  bool createdDialog() const { return createdDialog_; }

  Q_INVOKABLE void submit();
  // The created dialog's button: the list replaces every page.
  Q_INVOKABLE void acknowledgeCreated();
  Q_INVOKABLE void back();

 signals:
  void changed();
  void languageChanged();

 private:
  void updateCanSubmit();

  SignInContext* ctx_;
  int questionIndex_ = -1;
  QString description_;
  QString email_;
  bool canSubmit_ = false;
  bool createdDialog_ = false;
  bool submitting_ = false;
};

// "/work_order_desc": the header, the conversation, the reply field and closing.
class WorkOrderDetailModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString timeText READ timeText NOTIFY changed)
  Q_PROPERTY(QString numberText READ numberText NOTIFY changed)
  Q_PROPERTY(QString issueText READ issueText NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(bool closed READ closed NOTIFY changed)
  // [{time, content, mine}]
  Q_PROPERTY(QVariantList messages READ messages NOTIFY changed)
  Q_PROPERTY(QString replyText READ replyText WRITE setReplyText NOTIFY replyChanged)
  Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY sendEnabledChanged)

 public:
  explicit WorkOrderDetailModel(QObject* parent = nullptr);
  WorkOrderDetailModel(SignInContext& ctx, QObject* parent);

  QString timeText() const;
  QString numberText() const;
  QString issueText() const;
  QString statusText() const;
  bool closed() const { return isClosedStatus(info_.status); }
  QVariantList messages() const;
  QString replyText() const { return replyText_; }
  // Longer text is cut to kMaxWorkOrderText characters.
  void setReplyText(const QString& text);
  bool sendEnabled() const { return sendEnabled_; }
  const WorkOrderInfo& info() const { return info_; }

  // Shows the work order of the page's location at once, then asks for its details.
  Q_INVOKABLE void start(const QString& location);
  Q_INVOKABLE void reloadMessages();
  Q_INVOKABLE void send();
  Q_INVOKABLE void closeOrder();
  Q_INVOKABLE void back();

 signals:
  void changed();
  void replyChanged();
  void sendEnabledChanged();

 private:
  void reloadMessages(std::function<void()> then);
  void setSendEnabled(bool on);

  SignInContext* ctx_;
  WorkOrderInfo info_;
  bool started_ = false;
  QString replyText_;
  bool sendEnabled_ = false;
  bool sending_ = false;
};

}  // namespace zelmio::app
