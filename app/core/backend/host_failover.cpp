/*
 * Keeps the application on a working API host and fetches new hosts when the list runs dry.
 * switchToNextHost takes spare hosts from the end of the list in memory; resolveApiHosts asks up
 * to three resolver addresses in turn, one request at a time, and a usable list replaces the one
 * in memory and goes to the preferences. The chain of requests lives in callbacks that hold a bare
 * pointer to the object, so it must outlive a resolution in progress.
 */
#include "app/core/backend/host_failover.h"

#include <optional>
#include <vector>

#include "app/core/local/payload_cipher.h"

namespace zelmio::app {
namespace {

struct ResolveStep {
  QString address;
  bool typedByUser;
};

// Asks the addresses in order until one answers code 0; a failure keeps the
// earlier answer.
void resolveFrom(HostFailover* self, std::shared_ptr<std::vector<ResolveStep>> steps, std::size_t at,
                 std::optional<ApiResponse<QStringList>> result,
                 std::function<void(std::optional<ApiResponse<QStringList>>)> done) {
  // When the steps run out, the last refusal is handed over, if there was one: code 1000 followed
  // by two failed requests still gives 1000.
  if (at >= steps->size() || (result && result->code == 0)) {
    done(std::move(result));
    return;
  }
  const ResolveStep step = (*steps)[at];
  self->resolveDomain(step.address, [self, steps, at, result, step, done = std::move(done)](
                                        ApiResult<QStringList> reply) mutable {
    if (reply) {
      result = std::move(*reply);
    } else if (step.typedByUser) {
      // The address typed by the user stays out of the log; the built-in ones are named.
      logError(QStringLiteral("Resolve Host failed: from the server address set by the user"),
               toText(reply.error()));
    } else {
      logError(QStringLiteral("Resolve Host failed: from ") + step.address, toText(reply.error()));
    }
    resolveFrom(self, steps, at + 1, std::move(result), std::move(done));
  });
}

}  // namespace

bool HostFailover::switchToNextHost() {
  // resolveApiHosts leaves the current host in the list, so it has to go first or it could be
  // picked again: with x current and a, x listed, x is dropped and a becomes current.
  globals_.hostList.removeOne(globals_.currentHost);
  if (globals_.hostList.isEmpty()) return false;
  globals_.currentHost = globals_.hostList.takeLast();
  prefs_.saveMainHost(globals_.currentHost);
  return true;
}

void HostFailover::resolveDomain(const QString& address, ApiCallback<QStringList> done) {
  postApi<QStringList>(initApiClient(address), deviceInfoRequestToJson(globals_.device), parseStringList,
                       QStringLiteral("/domain/resolve"), std::move(done));
}

void HostFailover::resolveApiHosts(std::function<void(bool)> done) {
  auto steps = std::make_shared<std::vector<ResolveStep>>();
  if (auto typed = prefs_.readResolveHost(); typed && !typed->isEmpty()) steps->push_back({*typed, true});
  steps->push_back({globals_.primaryResolver.get(), false});
  steps->push_back({globals_.secondaryResolver.get(), false});
  resolveFrom(this, steps, 0, std::nullopt,
              [this, done = std::move(done)](std::optional<ApiResponse<QStringList>> result) {
                if (!result || result->code != 0 || !result->data || result->data->isEmpty()) {
                  done(false);
                  return;
                }
                const QStringList& hosts = *result->data;
                globals_.hostList = hosts;
                globals_.currentHost = hosts.first();
                saveBackupHosts(hosts);
                prefs_.saveMainHost(hosts.first());
                done(true);
              });
}

bool HostFailover::saveBackupHosts(const QStringList& hosts) {
  QStringList payloads;
  for (const QString& h : hosts) {
    auto p = encryptToBase64(h);
    if (!p) {
      logError(QStringLiteral("cannot store the backup hosts"), p.error());
      return false;
    }
    payloads.append(*p);
  }
  const auto stored = prefs_.readBackupHostsPref();
  // Comparing payloads works because equal hosts encrypt to equal text. Without the size test, a
  // new list a, b against a stored a, b, c would count as unchanged.
  if (stored && stored->size() == payloads.size() &&
      std::all_of(payloads.begin(), payloads.end(), [&](const QString& p) { return stored->contains(p); })) {
    logDebug(QStringLiteral("backup hosts unchanged"));
    return true;
  }
  return prefs_.writeBackupHostsPref(payloads);
}

}  // namespace zelmio::app
