#pragma once
// The user's own special lines: the remark of a line (kept in the node list
// holder, so every screen shows it at once) and the renewal through the
// purchase flow, after which the profile and the node list are reloaded.

#include <cstdint>

#include <QObject>
#include <QString>
#include <QVariantList>

#include "app/core/backend/api_client.h"
#include "app/core/local/app_globals.h"
#include "app/core/pages/checkout.h"

namespace zelmio::app {

struct SignInContext;
class NodeListState;

inline constexpr int kMaxRemarkLength = 12;

void renameSpecialLine(const AppGlobals& globals, std::int64_t uid, std::int64_t id, const QString& name,
                       ApiCallback<EmptyResult> done);
// True once the backend took the name (code 0) and the holder has it.
void renameSpecialLineAndApply(const AppGlobals& globals, std::int64_t uid, std::int64_t id, const QString& name,
                               NodeListState& nodes, std::function<void(std::expected<bool, BException>)> done);
void renewSpecialLine(const AppGlobals& globals, std::int64_t uid, std::int64_t id, std::int64_t months,
                      ApiCallback<std::optional<CheckoutResult>> done);

class SpecialLinePageModel : public QObject {
  Q_OBJECT
  // [{id, title, location, bandwidth, remain, renewable}]
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
  // "", "remark" or "renew".
  Q_PROPERTY(QString dialog READ dialog NOTIFY dialogChanged)
  Q_PROPERTY(QString remarkText READ remarkText WRITE setRemarkText NOTIFY dialogChanged)
  Q_PROPERTY(int months READ months WRITE setMonths NOTIFY dialogChanged)

 public:
  explicit SpecialLinePageModel(QObject* parent = nullptr);
  SpecialLinePageModel(SignInContext& ctx, QObject* parent);

  QVariantList cards() const;
  QString dialog() const { return dialog_; }
  QString remarkText() const { return remarkText_; }
  // Longer text is cut to kMaxRemarkLength characters.
  void setRemarkText(const QString& t);
  int months() const { return months_; }
  void setMonths(int m);

  Q_INVOKABLE void openRemark(qint64 id);
  Q_INVOKABLE void submitRemark();
  Q_INVOKABLE void openRenew(qint64 id);
  Q_INVOKABLE void confirmRenew();
  Q_INVOKABLE void closeDialog();
  Q_INVOKABLE void back();

 signals:
  void changed();
  void dialogChanged();

 private:
  SignInContext* ctx_;
  PurchaseFlow* flow_ = nullptr;
  QString dialog_;
  QString remarkText_;
  int months_ = 6;
  std::int64_t lineId_ = 0;
  bool submitting_ = false;
};

}  // namespace zelmio::app
