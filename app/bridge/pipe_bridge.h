#pragma once
// The native side of the bridge on a desktop: it starts zelmio_service as the
// service manager does (start arguments on standard input), keeps one
// connection to the service's control pipe, turns calls into pipe messages
// and pipe events into event texts. The pipe lives on a thread of its own;
// answers and events arrive on the bridge's thread, in order.
//
// A broken pipe (the service ended, or sent what is no frame) is reported on
// the event channel as an error, and as "Terminal|" when an engine was up, so
// that the application shows Idle; a set-up that replaces a service whose
// engine was up reports "Terminal|" too. The next start connects again and
// starts the service anew (with the last set-up's arguments) when none answers.
// Calls are carried out one after another, in the order they were made.

#include <chrono>
#include <memory>

#include <QString>

#include "app/bridge/native_bridge.h"

namespace zelmio::app {

// Settings keys of the application's settings file.
inline constexpr const char* kServiceProgramSetting = "service_program";
inline constexpr const char* kServiceSettingsSetting = "service_settings";
inline constexpr const char* kServiceOutputSetting = "service_output";

struct PipeBridgeOptions {
  QString serviceProgram;   // the zelmio_service program
  QString serviceSettings;  // its settings file (ZELMIO_SETTINGS of the service)
  QString pipePath;         // the control pipe
  QString serviceOutput;    // file for the service's output; empty: discarded
  // Limits: start to running, running to an open pipe, and how long a
  // running service has to end after it was told to.
  std::chrono::milliseconds readyLimit{10000};
  std::chrono::milliseconds pipeLimit{5000};
  std::chrono::milliseconds stopLimit{3000};

  // The program beside the application unless `program` names one; the pipe
  // path from the service's settings file (`pipe_path`), else the default.
  static PipeBridgeOptions fromSettings(const QString& program, const QString& serviceSettings,
                                        const QString& serviceOutput);
};

class PipeBridge final : public NativeBridge {
  Q_OBJECT

 public:
  explicit PipeBridge(PipeBridgeOptions options, QObject* parent = nullptr);
  // Closes the pipe connection; a running service keeps running.
  ~PipeBridge() override;

  const PipeBridgeOptions& options() const { return options_; }

 protected:
  void invokeMethod(const QString& method, const QVariant& argument, BridgeReply reply) override;

 private:
  struct Worker;
  void answerLater(BridgeReply reply, BridgeAnswer answer);

  PipeBridgeOptions options_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace zelmio::app
