/*
 * Connects ordinary callables to the Win32 service interface, whose entry points are plain
 * functions. The callables and the status handle are kept in one process-wide state under a mutex,
 * and the system's callbacks fetch them from there. The dispatcher call blocks its thread while
 * the service main runs on another one; that main is expected to register a control handler before
 * it reports any state, because reporting needs the handle from the registration.
 */
#include "platform/service_host.h"

#include <mutex>

#include <windows.h>

#include "base/system_error.h"
#include "platform/windows/wide.h"

namespace zelmio::platform {

namespace {

struct HostState {
  std::mutex mu;
  ServiceMain main;
  ControlHandler handler;
  SERVICE_STATUS_HANDLE status = nullptr;
};

HostState& host() {
  static HostState* s = new HostState();  // lives until the process ends
  return *s;
}

// The handler is copied under the lock and called after it is released, so it may itself call
// set_service_status, which takes the same mutex.
DWORD WINAPI handler_entry(DWORD control, DWORD, LPVOID, LPVOID) {
  ControlHandler handler;
  {
    std::lock_guard lock(host().mu);
    handler = host().handler;
  }
  if (!handler) return ERROR_CALL_NOT_IMPLEMENTED;
  return handler(control);
}

// Runs on the thread the Service Control Manager made for the service.
void WINAPI service_main_entry(DWORD argc, LPWSTR* argv) {
  std::vector<std::string> args;
  args.reserve(argc);
  // A null argument becomes an empty string, which keeps the positions of the others.
  for (DWORD i = 0; i < argc; ++i) args.push_back(win::narrow(argv[i] ? argv[i] : L""));
  ServiceMain main;
  {
    std::lock_guard lock(host().mu);
    main = host().main;
  }
  if (main) main(std::move(args));
}

}  // namespace

base::VoidResult run_service_dispatcher(const std::string& service_name, ServiceMain service_main) {
  {
    std::lock_guard lock(host().mu);
    host().main = std::move(service_main);
  }
  std::wstring name = win::widen(service_name);
  // The table ends with a null entry. It points into name, which lives until the dispatcher
  // returns.
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main_entry}, {nullptr, nullptr}};
  // The calling thread stays in here for as long as the service runs.
  if (!StartServiceCtrlDispatcherW(table)) {
    return std::unexpected(base::system_error(static_cast<int>(GetLastError())));
  }
  return {};
}

base::Result<StatusHandle> register_control_handler(const std::string& service_name, ControlHandler handler) {
  {
    // Stored before registration, because a control may arrive as soon as the handler is
    // registered.
    std::lock_guard lock(host().mu);
    host().handler = std::move(handler);
  }
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(win::widen(service_name).c_str(), handler_entry, nullptr);
  if (h == nullptr) return std::unexpected(base::system_error(static_cast<int>(GetLastError())));
  std::lock_guard lock(host().mu);
  host().status = h;
  // The 1 only marks the handle as valid; the system's handle stays in the shared state.
  return StatusHandle(1);
}

bool set_service_status(const StatusHandle& handle, ServiceState state) {
  if (!handle.valid()) return false;
  SERVICE_STATUS_HANDLE h;
  {
    std::lock_guard lock(host().mu);
    h = host().status;
  }
  if (h == nullptr) return false;
  // Exit codes, check point and wait hint stay 0 in every report.
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  if (state == ServiceState::Running) {
    st.dwCurrentState = SERVICE_RUNNING;
    // Stop is accepted only while running; the stopped report leaves the accepted controls at 0.
    st.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  } else {
    st.dwCurrentState = SERVICE_STOPPED;
  }
  return SetServiceStatus(h, &st) != 0;
}

}  // namespace zelmio::platform
