/*
 * Installs or updates the Windows service for a given program, starts it and waits until it
 * reports running; also reads the machine's identifier from the registry. The order of a start
 * matters: the service is opened or created, its environment stored, and only then is it started,
 * because the variables are read at start. The state is then polled until the service runs, stops
 * or passes its time limit. The result wraps the process id, which later calls use to look the
 * process up or end it.
 */
#include "platform/service_control.h"

#include <thread>

#include <windows.h>

#include "base/system_error.h"
#include "platform/windows/wide.h"

namespace zelmio::platform {

namespace {

constexpr const wchar_t* kServiceName = L"zelmio_service";
constexpr std::chrono::milliseconds kStatusPoll{100};

// Has to come straight after the failed call, since another Win32 call may overwrite the thread's
// error code.
base::IoError last_error() { return base::system_error(static_cast<int>(GetLastError())); }

// Closes the handle on every way out of start_service. Errors returned there are read before these
// destructors run, so closing cannot change them.
struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
};

// The service's variables live in its registry key, where the Service
// Control Manager reads them for every start.
bool store_environment(const ServiceLaunch& launch) {
  // Each entry ends in a zero and one more zero ends the list: A=1 and B=2 take 4 + 4 + 1 = 9
  // characters, stored as 18 bytes.
  std::wstring block;
  for (const auto& [name, value] : launch.environment) {
    block += win::widen(name + "=" + value);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  std::wstring key = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + kServiceName;
  HKEY hkey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &hkey) != ERROR_SUCCESS) return false;
  LSTATUS rc = launch.environment.empty()
                   ? RegDeleteValueW(hkey, L"Environment")
                   : RegSetValueExW(hkey, L"Environment", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(block.data()),
                                    static_cast<DWORD>(block.size() * sizeof(wchar_t)));
  RegCloseKey(hkey);
  // Deleting a value that was never there is a success too: the environment is empty, as asked.
  return rc == ERROR_SUCCESS || (launch.environment.empty() && rc == ERROR_FILE_NOT_FOUND);
}

}  // namespace

bool ServiceProcess::running() const {
  if (pid_ <= 0) return false;
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid_));
  // A process that cannot be opened counts as not running.
  if (p == nullptr) return false;
  DWORD code = 0;
  bool alive = GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
  CloseHandle(p);
  return alive;
}

void ServiceProcess::kill() const {
  if (pid_ <= 0) return;
  HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid_));
  if (p == nullptr) return;
  // This only starts the termination; the call does not wait for the process to be gone.
  TerminateProcess(p, 1);
  CloseHandle(p);
}

base::Result<ServiceProcess> start_service(const ServiceLaunch& launch) {
  ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
  if (!scm.h) return std::unexpected(last_error());
  // The quotes keep a path with spaces in one piece when the manager parses the command line.
  std::wstring command = L"\"" + win::widen(launch.program) + L"\"";
  ScHandle svc{OpenServiceW(scm.h, kServiceName, SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG)};
  // Any failure to open leads to creation; if that fails as well, its error is the one returned.
  if (!svc.h) {
    svc.h = CreateServiceW(scm.h, kServiceName, kServiceName, SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(),
                           nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!svc.h) return std::unexpected(last_error());
  } else if (!ChangeServiceConfigW(svc.h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, command.c_str(),
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
    return std::unexpected(last_error());
  }
  if (!store_environment(launch)) return base::fail_other("cannot store the service's environment");
  // Start arguments go to the manager, which hands them to the service alone.
  std::vector<std::wstring> wide;
  for (const auto& a : launch.arguments) wide.push_back(win::widen(a));
  // These pointers refer into the strings of wide, which must not grow or change until
  // StartServiceW has returned.
  std::vector<LPCWSTR> argv;
  for (const auto& w : wide) argv.push_back(w.c_str());
  if (!StartServiceW(svc.h, static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data())) {
    return std::unexpected(last_error());
  }
  auto deadline = std::chrono::steady_clock::now() + launch.ready_limit;
  for (;;) {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &needed)) {
      return std::unexpected(last_error());
    }
    if (st.dwCurrentState == SERVICE_RUNNING) return ServiceProcess(static_cast<int>(st.dwProcessId));
    if (st.dwCurrentState == SERVICE_STOPPED) return base::fail_other("the service stopped before it ran");
    // Tested after the state, so even a limit of zero gets one query, and a service that became
    // ready during the last pause still succeeds.
    if (std::chrono::steady_clock::now() >= deadline) {
      // If no process exists yet the id is 0, and kill() returns at once.
      ServiceProcess(static_cast<int>(st.dwProcessId)).kill();
      return base::fail(base::IoErrorKind::TimedOut, "the service did not report running in time");
    }
    std::this_thread::sleep_for(kStatusPoll);
  }
}

std::string machine_id() {
  wchar_t buf[128] = {};
  // The size is in bytes, here 256 for 128 characters.
  DWORD size = sizeof buf;
  // Asks for the 64-bit registry view, so a 32-bit process reads the same value. On failure the
  // caller gets an empty string.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size) != ERROR_SUCCESS) {
    return {};
  }
  return win::narrow(buf);
}

}  // namespace zelmio::platform
