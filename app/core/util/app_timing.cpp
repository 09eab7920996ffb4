/*
 * Keeps one process-wide table of time limits and rescales it in place. appTimings() hands out a
 * reference to that same object, so references already held see a later scaling, while copied
 * values do not. The table has no lock, so scale it before other threads read it.
 */
#include "app/core/util/app_timing.h"

namespace zelmio::app {
namespace {

AppTimings& table() {
  static AppTimings t;
  return t;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds v, double factor) {
  const auto ms = static_cast<long long>(static_cast<double>(v.count()) * factor);
  // The cast drops fractions, and a result below 1 becomes 1 ms: 1000 ms at factor 0.0005 gives
  // 0.5, then 0, then 1.
  return std::chrono::milliseconds(ms < 1 ? 1 : ms);
}

}  // namespace

const AppTimings& appTimings() { return table(); }

void scaleAppTimings(double factor) {
  // Starting from fresh defaults keeps calls from compounding: factor 0.1 and then 0.5 leaves
  // apiConnect at 2500 ms, not 250. A new field needs its own line below, or it stays unscaled.
  const AppTimings production;
  AppTimings& t = table();
  t.apiConnect = scaled(production.apiConnect, factor);
  t.apiReceive = scaled(production.apiReceive, factor);
  t.downloadReceive = scaled(production.downloadReceive, factor);
  t.connectLimit = scaled(production.connectLimit, factor);
  t.disconnectLimit = scaled(production.disconnectLimit, factor);
  t.runTick = scaled(production.runTick, factor);
  t.autoStartDelay = scaled(production.autoStartDelay, factor);
  t.restartPause = scaled(production.restartPause, factor);
  t.phoneAliveCheck = scaled(production.phoneAliveCheck, factor);
  t.phoneConnectMove = scaled(production.phoneConnectMove, factor);
  t.welcomeMinimum = scaled(production.welcomeMinimum, factor);
  t.quitAfterNewHost = scaled(production.quitAfterNewHost, factor);
  t.leaveCancelledAccount = scaled(production.leaveCancelledAccount, factor);
  t.noticeDuration = scaled(production.noticeDuration, factor);
  t.paymentWait = scaled(production.paymentWait, factor);
  t.orderPollInterval = scaled(production.orderPollInterval, factor);
  t.paySuccessNotice = scaled(production.paySuccessNotice, factor);
  t.workOrderCreatedPause = scaled(production.workOrderCreatedPause, factor);
  t.workOrderLoadFailedToast = scaled(production.workOrderLoadFailedToast, factor);
}

}  // namespace zelmio::app
