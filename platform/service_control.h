#pragma once
// The manager side of the service: starting zelmio_service the way its service
// manager does, and telling whether a started service still runs. On Linux
// this is the stand-in for the Service Control Manager: the program runs in a
// session of its own (it outlives whoever started it), with NOTIFY_SOCKET
// naming a private datagram socket on which it reports READY=1 and
// STOPPING=1, and with its start arguments 1 and 2 on standard input, each
// terminated by one NUL byte, never on the command line. Blocking calls:
// callers run them off their event loop.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zelmio::platform {

struct ServiceLaunch {
  std::string program;                                      // path of the service program
  std::vector<std::string> arguments;                       // start arguments 1.. (argument 0 is the name)
  std::vector<std::pair<std::string, std::string>> environment;  // variables set for the service
  std::string output_file;                                  // its standard output and error; empty: discarded
  std::chrono::milliseconds ready_limit{10000};             // how long it may take to report running
};

class ServiceProcess {
 public:
  ServiceProcess() = default;
  explicit ServiceProcess(int pid) : pid_(pid) {}
  int pid() const { return pid_; }
  // False once the process has ended (or was never started).
  bool running() const;
  // Ends the process at once; for a service that no longer answers its pipe.
  void kill() const;

 private:
  int pid_ = 0;
};

// Starts the program and waits until it reports running. Errors: the program
// cannot be started, it reported stopped or ended before running, or it said
// nothing within the limit (then it is ended).
[[nodiscard]] base::Result<ServiceProcess> start_service(const ServiceLaunch& launch);

// A stable id of this machine for the backend, or empty when there is none.
std::string machine_id();

}  // namespace zelmio::platform
