#pragma once
// The API hosts: the current one, the fall-backs, moving on when a request
// fails on the network, and asking the host-resolution endpoints for a fresh
// list when no host is left. Every step runs on the event loop; a switch is
// one whole step between two waits, so concurrent loops never lose a host.

#include <functional>
#include <memory>

#include <QString>
#include <QStringList>

#include "app/core/backend/api_client.h"
#include "app/core/local/app_globals.h"
#include "app/core/local/preferences.h"

namespace zelmio::app {

class HostFailover {
 public:
  HostFailover(AppGlobals& globals, Preferences& prefs) : globals_(globals), prefs_(prefs) {}

  AppGlobals& globals() { return globals_; }
  Preferences& prefs() { return prefs_; }

  // Runs `call` up to `tries` times. Any reply, refusal codes included, ends
  // the loop; netErr moves to the next host first (resolving new hosts when
  // none is left); other failures retry on the same host. When the tries are
  // used up the caller gets noneHostErr. `call` must build its client for the
  // current host each time it runs.
  template <class T>
  void retryWithHostFailover(std::function<void(ApiCallback<T>)> call, int tries, ApiCallback<T> done);

  // Drops the current host from the list, makes the list's last entry
  // current and stores it; false when no host is left.
  bool switchToNextHost();
  // Asks the stored resolution address, then the two built-in resolvers,
  // until one answers code 0; a non-empty list then replaces the hosts.
  void resolveApiHosts(std::function<void(bool)> done);
  void resolveDomain(const QString& address, ApiCallback<QStringList> done);
  // Stores the list in payload form unless the stored list already holds the
  // same entries (in any order).
  bool saveBackupHosts(const QStringList& hosts);

 private:
  template <class T>
  struct Loop {
    HostFailover* owner;
    std::function<void(ApiCallback<T>)> call;
    int triesLeft;
    ApiCallback<T> done;

    // The loop lives only in the callbacks it has handed out.
    static void next(std::shared_ptr<Loop> self) {
      if (self->triesLeft <= 0) {
        self->done(std::unexpected(BException::noneHostErr));
        return;
      }
      --self->triesLeft;
      self->call([self](ApiResult<T> result) {
        if (result) {
          self->done(std::move(result));
          return;
        }
        if (result.error() == BException::netErr && !self->owner->switchToNextHost()) {
          logDebug(QStringLiteral("no host left, resolving the API hosts"));
          self->owner->resolveApiHosts([self](bool) { next(self); });
          return;
        }
        next(self);
      });
    }
  };

  AppGlobals& globals_;
  Preferences& prefs_;
};

template <class T>
void HostFailover::retryWithHostFailover(std::function<void(ApiCallback<T>)> call, int tries, ApiCallback<T> done) {
  Loop<T>::next(std::make_shared<Loop<T>>(Loop<T>{this, std::move(call), tries, std::move(done)}));
}

}  // namespace zelmio::app
