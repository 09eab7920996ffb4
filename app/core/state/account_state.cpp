#include "app/core/state/account_state.h"

#include <QJsonArray>
#include <QPointer>
#include <QJsonObject>

#include "app/core/backend/host_failover.h"
#include "app/core/util/app_log.h"

namespace zelmio::app {

std::expected<UserProfile, FormatError> userProfileFromJson(const QJsonValue& json) {
  if (!json.isObject()) return std::unexpected(FormatError{QStringLiteral("the user record is not an object")});
  const QJsonObject o = json.toObject();
  RecordReader r(o, QStringLiteral("user_info."));
  UserProfile p;
  p.uid = r.integer("uid");
  p.user_name = r.text("user_name");
  p.nick_name = r.text("nick_name");
  p.email = r.text("email");
  p.inviter = r.text("inviter");
  p.token = r.text("token");
  p.role = r.integer("role");
  p.time = r.integer("time");
  p.flow = r.integer("flow");
  p.pflow = r.integer("pflow");
  (void)r.integer("money");
  p.agent = r.flag("agent");
  if (auto e = r.error()) return std::unexpected(*e);
  return p;
}

std::expected<LoginResult, FormatError> loginResultFromJson(const QJsonValue& json) {
  if (!json.isObject()) return std::unexpected(FormatError{QStringLiteral("the login data is not an object")});
  const QJsonObject o = json.toObject();
  RecordReader r(o);
  LoginResult out;
  out.version = r.text("version");
  out.secret = r.text("secret");
  if (auto e = r.error()) return std::unexpected(*e);
  auto user = userProfileFromJson(o.value(QLatin1String("user_info")));
  if (!user) return std::unexpected(user.error());
  out.user_info = std::move(*user);
  const QJsonValue finger = o.value(QLatin1String("finger"));
  if (!finger.isUndefined() && !finger.isNull()) {
    if (!finger.isArray()) return std::unexpected(FormatError{QStringLiteral("missing or mistyped key: finger")});
    for (const QJsonValue& f : finger.toArray()) {
      // Each entry in its text form; numbers and the like are written as JSON writes them.
      if (f.isString()) {
        out.finger.append(f.toString());
      } else if (f.isDouble()) {
        out.finger.append(QString::number(f.toDouble(), 'g', 17));
      } else if (f.isBool()) {
        out.finger.append(f.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
      } else {
        return std::unexpected(FormatError{QStringLiteral("a pinned fingerprint is not a text")});
      }
    }
  }
  return out;
}

void AccountState::setLoginSecret(const QString& secret) {
  if (!secret.isEmpty()) loginSecret_ = secret;
}

void AccountState::updateRemainingTraffic(std::int64_t flow, std::int64_t pflow) {
  if (!profile_) return;
  // Sums of backend counters stay far inside 64 bits; saturate rather than wrap all the same.
  std::int64_t incoming = 0;
  if (__builtin_add_overflow(flow, pflow, &incoming)) return;
  if (incoming >= *remainingTraffic()) return;
  profile_->flow = flow;
  profile_->pflow = pflow;
  emit changed();
}

std::optional<std::int64_t> AccountState::remainingTraffic() const {
  if (!profile_) return std::nullopt;
  std::int64_t sum = 0;
  if (__builtin_add_overflow(profile_->flow, profile_->pflow, &sum)) {
    return profile_->flow > 0 ? INT64_MAX : INT64_MIN;
  }
  return sum;
}

void AccountState::reloadUserProfile(const AppGlobals& globals,
                                     std::function<void(std::expected<bool, BException>)> done) {
  if (!profile_) {
    done(false);
    return;
  }
  QPointer<AccountState> self(this);
  fetchUserInfo(globals, profile_->uid, [self, done = std::move(done)](ApiResult<UserProfile> reply) {
    if (!reply) return done(std::unexpected(reply.error()));
    if (!self || reply->code != 0 || !reply->data) return done(false);
    self->profile_ = *reply->data;
    emit self->changed();
    done(true);
  });
}

std::expected<NodeListResult, FormatError> nodeListResultFromJson(const QJsonValue& json) {
  if (!json.isObject()) return std::unexpected(FormatError{QStringLiteral("the node list is not an object")});
  const QJsonObject o = json.toObject();
  NodeListResult out;
  const QJsonValue share = o.value(QLatin1String("share_node"));
  if (!share.isArray()) return std::unexpected(FormatError{QStringLiteral("missing or mistyped key: share_node")});
  for (const QJsonValue& v : share.toArray()) {
    if (!v.isObject()) return std::unexpected(FormatError{QStringLiteral("a share node is not an object")});
    auto n = shareNodeFromJson(v.toObject());
    if (!n) return std::unexpected(n.error());
    out.shareNodes.append(std::move(*n));
  }
  const QJsonValue special = o.value(QLatin1String("special_node"));
  if (special.isArray()) {
    for (const QJsonValue& v : special.toArray()) {
      if (!v.isObject()) return std::unexpected(FormatError{QStringLiteral("a special line is not an object")});
      auto l = specialLineFromJson(v.toObject());
      if (!l) return std::unexpected(l.error());
      out.specialLines.append(std::move(*l));
    }
  } else if (!special.isUndefined() && !special.isNull()) {
    return std::unexpected(FormatError{QStringLiteral("missing or mistyped key: special_node")});
  }
  if (o.contains(QLatin1String("quick_node"))) {
    RecordReader r(o);
    out.quickNode = r.integer("quick_node");
    if (auto e = r.error()) return std::unexpected(*e);
  }
  return out;
}

void NodeListState::applyNodeList(const NodeListResult& result) {
  shareNodes_.clear();
  specialLines_.clear();
  quickNode_ = result.quickNode;
  specialLines_ = result.specialLines;
  for (const ShareNode& n : result.shareNodes) {
    auto it = std::find_if(shareNodes_.begin(), shareNodes_.end(),
                           [&](const auto& entry) { return entry.first == n.nodetype; });
    if (it == shareNodes_.end()) {
      shareNodes_.append({n.nodetype, {n}});
    } else {
      it->second.append(n);
    }
  }
  emit linesChanged();
  emit changed();
}

void NodeListState::setDelay(const QString& tag, int ms) {
  logDebug(QStringLiteral("setDelay tag") + tag + QStringLiteral(",delay:") + QString::number(ms));
  latencies_.insert(tag, ms);
  emit delayChanged(tag);
  emit changed();
}

void NodeListState::loadNodeList(const AppGlobals& globals, std::int64_t uid,
                                 std::function<void(std::expected<void, BException>)> done) {
  QPointer<NodeListState> self(this);
  fetchNodeList(globals, uid, [self, done = std::move(done)](ApiResult<NodeListResult> reply) {
    if (!reply) return done(std::unexpected(reply.error()));
    if (self && reply->code == 0 && reply->data) self->applyNodeList(*reply->data);
    done({});
  });
}

void NodeListState::refreshNodeList(HostFailover& hosts, std::int64_t uid, std::function<void(bool)> done) {
  logDebug(QStringLiteral("refresh the node list"));
  QPointer<NodeListState> self(this);
  const AppGlobals& globals = hosts.globals();
  hosts.retryWithHostFailover<NodeListResult>(
      [&globals, uid](ApiCallback<NodeListResult> cb) { fetchNodeList(globals, uid, std::move(cb)); }, 3,
      [self, done = std::move(done)](ApiResult<NodeListResult> reply) {
        if (!self || !reply || reply->code != 0 || !reply->data) return done(false);
        self->applyNodeList(*reply->data);
        done(true);
      });
}

void fetchUserInfo(const AppGlobals& globals, std::int64_t uid, ApiCallback<UserProfile> done) {
  postApi<UserProfile>(initApiClient(globals.currentHost), userRequestToJson(uid, globals.device),
                       userProfileFromJson, QStringLiteral("/api_v2/user_info"), std::move(done));
}

void fetchNodeList(const AppGlobals& globals, std::int64_t uid, ApiCallback<NodeListResult> done) {
  RequestOptions options;
  options.headers.append(std::pair<QByteArray, QByteArray>("content-type", "application/json"));
  postApi<NodeListResult>(initApiClient(globals.currentHost), userRequestToJson(uid, globals.device),
                          nodeListResultFromJson, QStringLiteral("/api_v2/node_list"), std::move(done), options);
}

}  // namespace zelmio::app
