#pragma once
// What the backend said about the signed-in user and the lines: the profile
// and login secret with the remaining traffic that the engine's reports keep
// lowering, the share lines by node type, the user's special lines, the
// quick-connect node and the measured latencies.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "app/core/backend/api_client.h"
#include "app/core/local/app_globals.h"
#include "app/core/util/records.h"

namespace zelmio::app {

class HostFailover;

struct UserProfile {
  std::int64_t uid = 0;
  QString user_name;
  QString nick_name;
  QString email;
  QString inviter;
  QString token;
  std::int64_t role = 0;
  std::int64_t time = 0;
  std::int64_t flow = 0;
  std::int64_t pflow = 0;
  bool agent = false;
};

// Every key required; `money` must be an integer too but is not kept.
[[nodiscard]] std::expected<UserProfile, FormatError> userProfileFromJson(const QJsonValue& json);

// The data of the four sign-in replies.
struct LoginResult {
  QString version;
  QString secret;
  UserProfile user_info;
  QStringList finger;
};

[[nodiscard]] std::expected<LoginResult, FormatError> loginResultFromJson(const QJsonValue& json);

class AccountState : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  const std::optional<UserProfile>& profile() const { return profile_; }
  const std::optional<QString>& loginSecret() const { return loginSecret_; }

  // Neither notifies: login completion stores both before it moves on.
  void setUserProfile(const UserProfile& p) { profile_ = p; }
  // Forgets the profile without notifying: the pages that show it are about to go.
  void clearUserProfile() { profile_.reset(); }
  // An empty secret keeps the one held.
  void setLoginSecret(const QString& secret);
  // Takes the engine's counters only when they lower the held remaining traffic.
  void updateRemainingTraffic(std::int64_t flow, std::int64_t pflow);
  // None without a stored profile.
  std::optional<std::int64_t> remainingTraffic() const;
  // Fetches the profile again; false without a profile or on a reply other
  // than code 0 with a profile. A failed request reaches `done` as its error.
  void reloadUserProfile(const AppGlobals& globals, std::function<void(std::expected<bool, BException>)> done);

 signals:
  void changed();

 private:
  std::optional<UserProfile> profile_;
  std::optional<QString> loginSecret_;
};

struct NodeListResult {
  QList<ShareNode> shareNodes;
  QList<SpecialLine> specialLines;
  std::int64_t quickNode = -1;
};

[[nodiscard]] std::expected<NodeListResult, FormatError> nodeListResultFromJson(const QJsonValue& json);

class NodeListState : public QObject {
  Q_OBJECT
  Q_PROPERTY(qint64 quickNode READ quickNode NOTIFY linesChanged)

 public:
  // Share lines by node type, types in order of first appearance.
  using ShareNodeMap = QList<std::pair<QString, QList<ShareNode>>>;

  using QObject::QObject;

  const ShareNodeMap& shareNodes() const { return shareNodes_; }
  const QList<SpecialLine>& specialLines() const { return specialLines_; }
  std::int64_t quickNode() const { return quickNode_; }
  const QHash<QString, int>& latencies() const { return latencies_; }
  std::optional<int> latency(const QString& tag) const {
    auto it = latencies_.constFind(tag);
    return it == latencies_.constEnd() ? std::nullopt : std::optional<int>(*it);
  }

  // Replaces the lines (latencies stay) and notifies once.
  void applyNodeList(const NodeListResult& result);
  void setDelay(const QString& tag, int ms);
  // A new remark for every special line with this id; listeners hear of each.
  void renameSpecialLine(std::int64_t id, const QString& name) {
    for (SpecialLine& l : specialLines_) {
      if (l.id != id) continue;
      l.node_name = name;
      emit linesChanged();
      emit changed();
    }
  }
  // One request; only code 0 with data changes anything.
  void loadNodeList(const AppGlobals& globals, std::int64_t uid, std::function<void(std::expected<void, BException>)> done);
  // With host failover (3 tries); true when the lines were replaced.
  void refreshNodeList(HostFailover& hosts, std::int64_t uid, std::function<void(bool)> done);

 signals:
  // Every change; the two below say which part changed, so that a long list
  // redraws one row for one latency.
  void changed();
  void linesChanged();
  void delayChanged(const QString& tag);

 private:
  ShareNodeMap shareNodes_;
  QList<SpecialLine> specialLines_;
  std::int64_t quickNode_ = 0;
  QHash<QString, int> latencies_;
};

void fetchUserInfo(const AppGlobals& globals, std::int64_t uid, ApiCallback<UserProfile> done);
void fetchNodeList(const AppGlobals& globals, std::int64_t uid, ApiCallback<NodeListResult> done);

}  // namespace zelmio::app
