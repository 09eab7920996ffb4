/*
 * Loads wintun.dll from a full path, checks its signature if asked, and resolves the functions the
 * tunnel device uses. The file is held open from before the check until after the load, which ties
 * the two to the same content. A library that fails the check is not loaded, and one that lacks a
 * function is unloaded again, so callers receive either a complete function table or an error.
 */
#include "platform/windows/wintun.h"

#include <cstdio>

#include <softpub.h>
#include <wintrust.h>

#include "base/system_error.h"
#include "platform/windows/wide.h"

namespace zelmio::platform::win {

namespace {

std::string hex32(std::uint32_t v) {
  // Two characters of prefix, eight digits and the final zero make 11.
  char buf[11];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

// What WinVerifyTrust's answer means for someone reading the service log.
std::string trust_failure_text(LONG status) {
  switch (static_cast<HRESULT>(status)) {
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN: return "the file is not signed";
    case TRUST_E_BAD_DIGEST: return "the file was changed after it was signed";
    case TRUST_E_EXPLICIT_DISTRUST: return "the signer is distrusted";
    case TRUST_E_SUBJECT_NOT_TRUSTED: return "the signature is not trusted";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING: return "the signature does not lead to a trusted root";
    case CERT_E_EXPIRED: return "the signing certificate has expired";
    case CERT_E_REVOKED: return "the signing certificate was revoked";
    case CRYPT_E_SECURITY_SETTINGS: return "the signature is refused by local policy";
    default: return "WinVerifyTrust answered " + hex32(static_cast<std::uint32_t>(status));
  }
}

bool is_full_path(std::wstring_view p) {
  // Needs a separator after the colon: "C:\x" passes, while "C:x" depends on the drive's current
  // directory and does not.
  if (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) return true;
  // Two leading backslashes cover network shares and device paths.
  return p.starts_with(L"\\\\");
}

// Leaves out unchanged when the name is not exported. Fn comes from the table's field, so that
// field's type must match the exported function.
template <class Fn>
bool look_up(HMODULE module, const char* name, Fn& out) {
  FARPROC proc = GetProcAddress(module, name);
  if (proc == nullptr) return false;
  // Through the one function type GCC accepts as a generic function pointer.
  out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
  return true;
}

// Closes the file on every return. Copying is forbidden because two owners would close the same
// handle twice.
class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

// Runs the standard Authenticode check without any dialog. The open handle is passed along with
// the path, so the check reads the file the caller already holds.
base::VoidResult verify_signature(const std::wstring& path, HANDLE file) {
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = path.c_str();
  file_info.hFile = file;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // No revocation lookup: it needs the network, which the machine may not
  // have while the tunnel is being set up.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  // Verification allocates state that data refers to; the second call with the close action frees
  // it, whatever the first one answered.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE as the window: no user to ask, never any dialog.
  auto no_ui = static_cast<HWND>(INVALID_HANDLE_VALUE);
  LONG status = WinVerifyTrust(no_ui, &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  (void)WinVerifyTrust(no_ui, &action, &data);
  // Only a status of zero passes; every other answer becomes PermissionDenied with a readable
  // reason.
  if (status == ERROR_SUCCESS) return {};
  return base::fail(base::IoErrorKind::PermissionDenied,
                    "wintun.dll refused: signature check of " + narrow(path) + " failed: " + trust_failure_text(status));
}

base::Result<std::shared_ptr<WintunLibrary>> load_wintun(const std::string& path, SignatureCheck check) {
  std::wstring wpath = widen(path);
  // A relative name would let the loader pick a file other than the one checked.
  if (!is_full_path(wpath)) {
    return base::fail(base::IoErrorKind::InvalidInput, "wintun.dll refused: " + path + " is not a full path");
  }
  // Open for reading and deny writers until the library is mapped: the file
  // checked is the file loaded.
  FileHandle file(CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    auto e = base::system_error(static_cast<int>(GetLastError()));
    return base::fail(e.kind(), "wintun.dll not opened: " + path + ": " + e.text());
  }
  if (check == SignatureCheck::Required) {
    // Has to come before LoadLibraryExW, as loading already runs the library's entry code.
    if (auto verified = verify_signature(wpath, file.get()); !verified) return std::unexpected(verified.error());
  }
  // The flags limit the search for the library's own dependencies to its directory and System32,
  // leaving out the current directory and PATH.
  HMODULE module = LoadLibraryExW(wpath.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    auto e = base::system_error(static_cast<int>(GetLastError()));
    return base::fail(e.kind(), "wintun.dll not loaded: " + path + ": " + e.text());
  }
  WintunApi api{};
  const char* missing = nullptr;
  // After the first missing name the remaining lookups are skipped, so the error names that one.
  auto need = [&](const char* name, auto& fn) {
    if (missing == nullptr && !look_up(module, name, fn)) missing = name;
  };
  need("WintunCreateAdapter", api.create_adapter);
  need("WintunCloseAdapter", api.close_adapter);
  need("WintunGetAdapterLUID", api.get_adapter_luid);
  need("WintunStartSession", api.start_session);
  need("WintunEndSession", api.end_session);
  need("WintunGetReadWaitEvent", api.get_read_wait_event);
  need("WintunReceivePacket", api.receive_packet);
  need("WintunReleaseReceivePacket", api.release_receive_packet);
  need("WintunAllocateSendPacket", api.allocate_send_packet);
  need("WintunSendPacket", api.send_packet);
  if (missing != nullptr) {
    // No WintunLibrary exists yet to take the module, so it is released here.
    FreeLibrary(module);
    return base::fail(base::IoErrorKind::InvalidData, "wintun.dll refused: " + path + " has no " + missing);
  }
  return std::make_shared<WintunLibrary>(module, api);
}

// Reads the two words from the highest bits down. The first word 0x0011223344556677 gives Data1
// 00112233, Data2 4455 and Data3 6677.
GUID guid_from(const std::array<std::uint64_t, 2>& value) {
  GUID g{};
  g.Data1 = static_cast<std::uint32_t>(value[0] >> 32);
  g.Data2 = static_cast<std::uint16_t>(value[0] >> 16);
  g.Data3 = static_cast<std::uint16_t>(value[0]);
  // The shift falls from 56 to 0, so 0x8899AABBCCDDEEFF fills Data4 with 88 first and FF last,
  // regardless of the machine's byte order.
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<std::uint8_t>(value[1] >> (56 - 8 * i));
  return g;
}

}  // namespace zelmio::platform::win
