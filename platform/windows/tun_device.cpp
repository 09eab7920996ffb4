/*
 * Creates a Wintun network adapter, gives it an address, MTU and DNS servers, and exposes it as a
 * packet device for coroutines. Creation runs in steps: load the library, create the adapter,
 * configure it, start a session, and wrap the session in the device; the first failure ends the
 * chain with an error naming the step. Packets are copied between the caller's buffers and the
 * session's rings. An empty receive ring is awaited through an event, a full send ring through a
 * short timer.
 */
#include "platform/tun_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "base/asio_error.h"
#include "base/system_error.h"
#include "platform/windows/wide.h"
#include "platform/windows/wintun.h"

namespace zelmio::platform {

namespace win {

namespace {

namespace asio = boost::asio;

// Puts the step in front of the system's message and keeps the error kind, so callers can still
// branch on it.
base::IoError step_failed(const char* step, DWORD code) {
  auto e = base::system_error(static_cast<int>(code));
  return base::IoError(e.kind(), std::string(step) + ": " + e.text());
}

// A freshly created adapter's IP interface appears a moment after the
// adapter itself.
constexpr int kInterfaceWaitTries = 40;
// The first try comes without a pause, so 40 tries wait at most 39 x 50 ms = 1.95 s.
constexpr auto kInterfaceWaitPause = std::chrono::milliseconds(50);
// A full send ring drains as the system takes packets; there is no event for it.
constexpr auto kSendRingPause = std::chrono::milliseconds(1);

// Adds the address to the interface named by luid; prefix is the on-link prefix length, so 24
// makes an IPv4 /24 directly reachable.
base::VoidResult set_address(const NET_LUID& luid, const asio::ip::address& ip, std::uint8_t prefix) {
  MIB_UNICASTIPADDRESS_ROW row;
  InitializeUnicastIpAddressEntry(&row);
  row.InterfaceLuid = luid;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    row.Address.Ipv4.sin_family = AF_INET;
    std::memcpy(&row.Address.Ipv4.sin_addr, b.data(), b.size());
  } else {
    auto b = ip.to_v6().to_bytes();
    row.Address.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&row.Address.Ipv6.sin6_addr, b.data(), b.size());
  }
  row.OnLinkPrefixLength = prefix;
  // Marks the address as preferred from the start, so that it need not wait for duplicate address
  // detection.
  row.DadState = IpDadStatePreferred;
  DWORD rc = CreateUnicastIpAddressEntry(&row);
  // An address that already exists is accepted, so repeating the step does no harm to the setup.
  if (rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) return std::unexpected(step_failed("set the tun address", rc));
  return {};
}

// Reads the interface row, changes the MTU and writes the row back, so the other settings keep
// their values. This blocks the calling thread while it waits for the interface.
base::VoidResult set_mtu(const NET_LUID& luid, ADDRESS_FAMILY family, std::uint32_t mtu) {
  MIB_IPINTERFACE_ROW row;
  DWORD rc = ERROR_NOT_FOUND;
  // Only ERROR_NOT_FOUND is retried; any other answer ends the loop and is handled below.
  for (int i = 0; i < kInterfaceWaitTries && rc == ERROR_NOT_FOUND; ++i) {
    if (i > 0) std::this_thread::sleep_for(kInterfaceWaitPause);
    // The row is prepared anew for each try, as the lookup needs its family and LUID set.
    InitializeIpInterfaceEntry(&row);
    row.Family = family;
    row.InterfaceLuid = luid;
    rc = GetIpInterfaceEntry(&row);
  }
  if (rc != NO_ERROR) return std::unexpected(step_failed("read the tun interface", rc));
  row.NlMtu = mtu;
  // Windows refuses the row back with the prefix length it reported.
  if (family == AF_INET) row.SitePrefixLength = 0;
  rc = SetIpInterfaceEntry(&row);
  if (rc != NO_ERROR) return std::unexpected(step_failed("set the tun mtu", rc));
  return {};
}

// SetInterfaceDnsSettings (iphlpapi, Windows 10 2004 and later) is newer
// than the toolchain's headers; its record as documented.
struct DnsInterfaceSettings {
  // The order and types of the fields are the binary interface to the system function and must not
  // change.
  ULONG version;
  ULONG64 flags;
  PWSTR domain;
  PWSTR name_server;
  PWSTR search_list;
  ULONG registration_enabled;
  ULONG register_adapter_name;
  ULONG enable_llmnr;
  ULONG query_adapter_name;
  PWSTR profile_name_server;
};
// These numbers belong to the system's interface too: the version names the record layout, and the
// flags say which fields count.
constexpr ULONG kDnsSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingIpv6 = 0x1;
constexpr ULONG64 kDnsSettingNameServer = 0x2;
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);

// Formats the GUID as registry key names spell it: 36 characters plus two braces and the final
// zero fill the 39 places.
std::wstring guid_text(const GUID& g) {
  wchar_t buf[39];
  std::swprintf(buf, 39, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned long>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return buf;
}

// Sets the servers of each address family separately, through the system function if it exists and
// through the registry otherwise.
base::VoidResult set_dns_servers(const NET_LUID& luid, const std::vector<asio::ip::address>& servers) {
  GUID guid;
  DWORD rc = ConvertInterfaceLuidToGuid(&luid, &guid);
  if (rc != NO_ERROR) return std::unexpected(step_failed("find the tun adapter guid", rc));
  SetInterfaceDnsSettingsFn set_dns = nullptr;
  // Looked up at run time so that the program still starts on a Windows without this function. The
  // module handle is borrowed and must not be freed.
  if (HMODULE iphlpapi = GetModuleHandleW(L"iphlpapi.dll")) {
    if (FARPROC proc = GetProcAddress(iphlpapi, "SetInterfaceDnsSettings")) {
      set_dns = reinterpret_cast<SetInterfaceDnsSettingsFn>(reinterpret_cast<void (*)()>(proc));
    }
  }
  // The first pass takes the IPv4 servers, the second the IPv6 ones. Servers a and b of IPv4 and c
  // of IPv6 give "a,b" and then "c", in the caller's order.
  for (bool v6 : {false, true}) {
    std::wstring list;
    for (const auto& s : servers) {
      if (s.is_v6() != v6) continue;
      if (!list.empty()) list += L',';
      list += widen(s.to_string());
    }
    // A family without servers is skipped, which leaves its present setting as it is.
    if (list.empty()) continue;
    if (set_dns != nullptr) {
      DnsInterfaceSettings settings{};
      settings.version = kDnsSettingsVersion1;
      // Without the IPv6 flag the list applies to IPv4.
      settings.flags = kDnsSettingNameServer | (v6 ? kDnsSettingIpv6 : 0);
      settings.name_server = list.data();
      rc = set_dns(guid, &settings);
    } else {
      // Older Windows 10: the per-interface value the DNS client reads.
      std::wstring key = std::wstring(v6 ? L"SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\"
                                         : L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\") +
                         guid_text(guid);
      rc = static_cast<DWORD>(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"NameServer", REG_SZ, list.c_str(),
                                              static_cast<DWORD>((list.size() + 1) * sizeof(wchar_t))));
    }
    if (rc != NO_ERROR) return std::unexpected(step_failed("set the tun dns servers", rc));
  }
  return {};
}

// Owns a running session together with its adapter. Reading and writing use the two separate rings
// of the session, and neither blocks the thread while it waits.
class WintunDevice : public TunDevice {
 public:
  WintunDevice(const base::Executor& ex, std::unique_ptr<WintunAdapterHandle> adapter, WintunSession session,
               HANDLE read_event, std::string name)
      : ex_(ex),
        adapter_(std::move(adapter)),
        api_(adapter_->library()->api()),
        session_(session),
        read_wait_(ex, read_event),
        name_(std::move(name)) {}

  ~WintunDevice() override {
    boost::system::error_code ignored;
    // The wait is closed before the session ends, and the adapter member is destroyed only after
    // this body, so the session never outlives its adapter.
    read_wait_.close(ignored);
    api_.end_session(session_);
  }

  // Takes one packet per call and waits only when the ring is empty. The memory behind buf must
  // stay valid until the task completes, as the copy may happen after a wait.
  base::Task<base::Result<std::size_t>> read_packet(std::span<std::uint8_t> buf) override {
    for (;;) {
      DWORD size = 0;
      BYTE* packet = api_.receive_packet(session_, &size);
      if (packet != nullptr) {
        // A packet longer than buf is cut: 1500 bytes into a buffer of 1400 return 1400, and the
        // rest is gone after the release.
        std::size_t n = std::min<std::size_t>(size, buf.size());
        std::memcpy(buf.data(), packet, n);
        // The packet lies in the ring's own memory, so it is given back only after the copy;
        // unreleased packets would fill the ring.
        api_.release_receive_packet(session_, packet);
        co_return n;
      }
      DWORD err = GetLastError();
      // ERROR_HANDLE_EOF: the adapter is going away; ERROR_INVALID_DATA: the ring is broken.
      if (err != ERROR_NO_MORE_ITEMS) co_return std::unexpected(step_failed("read from the tun adapter", err));
      // After the wait the loop asks the ring again, since the event carries no packet itself.
      auto [ec] = co_await read_wait_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(base::io_error(ec));
    }
  }

  base::Task<base::Result<std::size_t>> write_packet(base::ByteView packet) override {
    // This bound also keeps the cast of the size to DWORD below from losing bits.
    if (packet.size() > kWintunMaxPacket) {
      co_return base::fail(base::IoErrorKind::InvalidInput, "packet too long for the tun adapter");
    }
    for (;;) {
      // Reserves room in the send ring. A reserved slot must be filled and sent, because later
      // packets wait behind it.
      BYTE* slot = api_.allocate_send_packet(session_, static_cast<DWORD>(packet.size()));
      if (slot != nullptr) {
        std::memcpy(slot, packet.data(), packet.size());
        api_.send_packet(session_, slot);
        co_return packet.size();
      }
      DWORD err = GetLastError();
      // ERROR_BUFFER_OVERFLOW means the ring is full and is worth another try; other errors go to
      // the caller.
      if (err != ERROR_BUFFER_OVERFLOW) co_return std::unexpected(step_failed("write to the tun adapter", err));
      // The timer suspends the coroutine, so other work on the executor goes on during the pause.
      asio::steady_timer pause(ex_, kSendRingPause);
      auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(base::io_error(ec));
    }
  }

  const std::string& name() const override { return name_; }

 private:
  base::Executor ex_;
  // Declared before api_, whose initialiser reads it; members are initialised in the order of
  // declaration.
  std::unique_ptr<WintunAdapterHandle> adapter_;
  const WintunApi& api_;
  WintunSession session_;
  // Owns the duplicated event handle, not the one that belongs to the session.
  asio::windows::object_handle read_wait_;
  std::string name_;
};

}  // namespace

base::Result<std::unique_ptr<WintunAdapterHandle>> create_wintun_adapter(std::shared_ptr<WintunLibrary> lib,
                                                                         const TunDeviceConfig& config) {
  // Windows keeps adapter names to fewer than 128 characters.
  if (config.name.empty() || config.name.size() >= 128) {
    return base::fail(base::IoErrorKind::InvalidInput, "invalid tun device name");
  }
  GUID guid = guid_from(config.guid);
  // Two zero words mean that no GUID was given; a null pointer then lets Wintun choose one.
  bool has_guid = config.guid[0] != 0 || config.guid[1] != 0;
  std::wstring name = widen(config.name);
  WintunAdapter adapter = lib->api().create_adapter(name.c_str(), L"Zelmio", has_guid ? &guid : nullptr);
  if (adapter == nullptr) return std::unexpected(step_failed("create the wintun adapter", GetLastError()));
  // The handle receives the library along with the adapter, since later calls on the adapter go
  // through that library.
  return std::make_unique<WintunAdapterHandle>(std::move(lib), adapter);
}

base::VoidResult configure_wintun_adapter(const WintunAdapterHandle& adapter, const TunDeviceConfig& config) {
  NET_LUID luid;
  adapter.library()->api().get_adapter_luid(adapter.get(), &luid);
  if (auto r = set_address(luid, config.address, config.prefix); !r) return r;
  // The MTU is set for the address's own family only.
  if (auto r = set_mtu(luid, config.address.is_v4() ? AF_INET : AF_INET6, config.mtu); !r) return r;
  // An empty list leaves the DNS settings untouched.
  if (!config.dns_servers.empty()) return set_dns_servers(luid, config.dns_servers);
  return {};
}

// Takes over the adapter in any case: if a step fails, it is released together with the parameter.
base::Result<std::unique_ptr<TunDevice>> start_wintun_device(const base::Executor& ex,
                                                             std::unique_ptr<WintunAdapterHandle> adapter,
                                                             std::string name) {
  const auto& api = adapter->library()->api();
  WintunSession session = api.start_session(adapter->get(), kWintunRingCapacity);
  if (session == nullptr) return std::unexpected(step_failed("start the wintun session", GetLastError()));
  // The session owns its event; the waiting object closes its own copy.
  HANDLE event = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), api.get_read_wait_event(session), GetCurrentProcess(), &event, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    // The error is saved first because end_session may overwrite it. The session is ended by hand,
    // as no device exists yet to do so.
    DWORD err = GetLastError();
    api.end_session(session);
    return std::unexpected(step_failed("wait on the wintun session", err));
  }
  return std::make_unique<WintunDevice>(ex, std::move(adapter), session, event, std::move(name));
}

}  // namespace win

base::Result<std::unique_ptr<TunDevice>> create_tun_device(const base::Executor& ex, const TunDeviceConfig& config) {
  if (config.driver_path.empty()) return base::fail(base::IoErrorKind::InvalidInput, "no wintun.dll path");
  auto lib = win::load_wintun(config.driver_path, win::SignatureCheck::Required);
  if (!lib) return std::unexpected(lib.error());
  auto adapter = win::create_wintun_adapter(std::move(*lib), config);
  if (!adapter) return std::unexpected(adapter.error());
  // On failure the adapter handle goes out of scope here, before any session was started.
  if (auto configured = win::configure_wintun_adapter(**adapter, config); !configured) {
    return std::unexpected(configured.error());
  }
  return win::start_wintun_device(ex, std::move(*adapter), config.name);
}

}  // namespace zelmio::platform
