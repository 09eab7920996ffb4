#pragma once
// wintun.dll, the user-mode side of the Wintun adapter driver, loaded at run
// time from a full path and used only after its Authenticode signature has
// been checked. The declarations follow the library's published API; no
// header of it is needed at build time.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include "base/error.h"
#include "platform/tun_device.h"

namespace zelmio::platform::win {

using WintunAdapter = struct WintunAdapterTag*;
using WintunSession = struct WintunSessionTag*;

// The functions of wintun.dll this program calls.
struct WintunApi {
  WintunAdapter(WINAPI* create_adapter)(LPCWSTR name, LPCWSTR tunnel_type, const GUID* requested_guid);
  void(WINAPI* close_adapter)(WintunAdapter adapter);
  void(WINAPI* get_adapter_luid)(WintunAdapter adapter, NET_LUID* luid);
  WintunSession(WINAPI* start_session)(WintunAdapter adapter, DWORD capacity);
  void(WINAPI* end_session)(WintunSession session);
  HANDLE(WINAPI* get_read_wait_event)(WintunSession session);
  BYTE*(WINAPI* receive_packet)(WintunSession session, DWORD* size);
  void(WINAPI* release_receive_packet)(WintunSession session, const BYTE* packet);
  BYTE*(WINAPI* allocate_send_packet)(WintunSession session, DWORD size);
  void(WINAPI* send_packet)(WintunSession session, const BYTE* packet);
};

// The ring of a session: a power of two between 128 KiB and 64 MiB. 4 MiB
// holds several hundred full-size packets, enough for a burst while the
// engine is busy.
inline constexpr DWORD kWintunRingCapacity = 0x400000;
// The largest packet the driver carries.
inline constexpr std::size_t kWintunMaxPacket = 0xFFFF;

enum class SignatureCheck : std::uint8_t {
  Required,
  // Only for tests with a stand-in library that no one signed.
  SkippedForTests,
};

// The loaded library; unloaded when the last holder lets go.
class WintunLibrary {
 public:
  WintunLibrary(HMODULE module, const WintunApi& api) : module_(module), api_(api) {}
  WintunLibrary(const WintunLibrary&) = delete;
  WintunLibrary& operator=(const WintunLibrary&) = delete;
  ~WintunLibrary() { FreeLibrary(module_); }
  const WintunApi& api() const { return api_; }

 private:
  HMODULE module_;
  WintunApi api_;
};

// Checks the file's Authenticode signature with WinVerifyTrust (the signed
// file kept open and unchangeable from the check until it is mapped), then
// loads it and looks up every function. A file that is missing, unsigned,
// signed by a distrusted or revoked chain, or altered after signing is
// refused with PermissionDenied (or NotFound) and never loaded.
[[nodiscard]] base::Result<std::shared_ptr<WintunLibrary>> load_wintun(const std::string& path, SignatureCheck check);

// WinVerifyTrust's verdict on an open file; the error names the path.
[[nodiscard]] base::VoidResult verify_signature(const std::wstring& path, HANDLE file);

// The adapter GUID of a configuration, high 64 bits first:
// {8A3F5E2D-1C0B-9A8F-7E6D-5C4B3A2918F7} from 0x8a3f5e2d1c0b9a8f, 0x7e6d5c4b3a2918f7.
GUID guid_from(const std::array<std::uint64_t, 2>& value);

// An adapter created through the library; closing the handle removes it.
class WintunAdapterHandle {
 public:
  WintunAdapterHandle(std::shared_ptr<WintunLibrary> lib, WintunAdapter adapter)
      : lib_(std::move(lib)), adapter_(adapter) {}
  WintunAdapterHandle(const WintunAdapterHandle&) = delete;
  WintunAdapterHandle& operator=(const WintunAdapterHandle&) = delete;
  ~WintunAdapterHandle() { lib_->api().close_adapter(adapter_); }
  WintunAdapter get() const { return adapter_; }
  const std::shared_ptr<WintunLibrary>& library() const { return lib_; }

 private:
  std::shared_ptr<WintunLibrary> lib_;
  WintunAdapter adapter_;
};

// Creates the adapter with the configuration's name and GUID.
[[nodiscard]] base::Result<std::unique_ptr<WintunAdapterHandle>> create_wintun_adapter(
    std::shared_ptr<WintunLibrary> lib, const TunDeviceConfig& config);

// Gives the adapter its address, MTU and DNS servers.
[[nodiscard]] base::VoidResult configure_wintun_adapter(const WintunAdapterHandle& adapter,
                                                       const TunDeviceConfig& config);

// Starts the adapter's packet session (which brings its link up) and wraps
// it as a TunDevice whose reads and writes run on ex.
[[nodiscard]] base::Result<std::unique_ptr<TunDevice>> start_wintun_device(
    const base::Executor& ex, std::unique_ptr<WintunAdapterHandle> adapter, std::string name);

}  // namespace zelmio::platform::win
