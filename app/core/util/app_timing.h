#pragma once
// Every time limit of the application's network work, in one table. The
// values are production values; tests scale the whole table so that a time-out
// happens in a fraction of a second instead of after seconds.

#include <chrono>

namespace zelmio::app {

struct AppTimings {
  // A backend request: establishing the connection (TLS included), then the
  // longest quiet spell while the reply is awaited or arrives.
  std::chrono::milliseconds apiConnect{5000};
  std::chrono::milliseconds apiReceive{5000};
  // The platform rule-file download: the longest quiet spell while it arrives.
  std::chrono::milliseconds downloadReceive{std::chrono::minutes(30)};
  // The engine must report a start, or finish a stop, within this long.
  std::chrono::milliseconds connectLimit{3000};
  std::chrono::milliseconds disconnectLimit{3000};
  // One step of the connected-time count.
  std::chrono::milliseconds runTick{1000};
  // The connect page: the delayed start of a line opened to start at once,
  // and the pause between "stop" and the new start when the run mode changes.
  std::chrono::milliseconds autoStartDelay{100};
  std::chrono::milliseconds restartPause{500};
  // The phone home frame: its alive check, and its move to the connect page
  // while connected.
  std::chrono::milliseconds phoneAliveCheck{1000};
  std::chrono::milliseconds phoneConnectMove{2000};
  // The welcome page shows its title at least this long.
  std::chrono::milliseconds welcomeMinimum{1000};
  // After a new server address is stored, the application closes this much later.
  std::chrono::milliseconds quitAfterNewHost{1000};
  // After the account is cancelled, the pages close this much later.
  std::chrono::milliseconds leaveCancelledAccount{1000};
  // How long a notice or a toast stays unless told otherwise.
  std::chrono::milliseconds noticeDuration{2000};
  // A purchase: the wait after the payment page opens before the first
  // order query, the wait between queries of a pending order, and how long
  // "Pay Success!" stays.
  std::chrono::milliseconds paymentWait{10000};
  std::chrono::milliseconds orderPollInterval{5000};
  std::chrono::milliseconds paySuccessNotice{3000};
  // Work orders: how long "Submit Success" stands before the created dialog
  // opens, and how long the failed-load toast stays.
  std::chrono::milliseconds workOrderCreatedPause{1000};
  std::chrono::milliseconds workOrderLoadFailedToast{1000};
};

const AppTimings& appTimings();
// Multiplies every entry of the production table by `factor` (tests only).
void scaleAppTimings(double factor);

}  // namespace zelmio::app
