// The Win32 TUN device over Wintun, checked with an unsigned stand-in
// wintun.dll, and the Internet Settings proxy values of the registry. Run
// under Wine in CI; needs nothing of the service, so it builds early.

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include "base/clock.h"
#include "base/runtime.h"
#include "platform/paths.h"
#include "platform/tun_device.h"
#include "platform/windows/internet_settings.h"
#include "platform/windows/wide.h"
#include "platform/windows/wintun.h"
#include "tests/support/block_on.h"

namespace zelmio::platform {
namespace {

namespace asio = boost::asio;
using ::zelmio::testing::block_on;

TEST(InternetSettings, ReadFromAKeyOfTheTest) {
  const std::wstring key = L"Software\\ZelmioTest\\InternetSettings" + std::to_wstring(GetCurrentProcessId());
  // Clears what an earlier run with the same process id may have left. The result is ignored,
  // since normally there is nothing to delete.
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  EXPECT_FALSE(win::read_internet_settings(HKEY_CURRENT_USER, key.c_str())) << "no key";

  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // A key without values counts the same as no key: the caller gets no settings, not settings with
  // empty fields.
  EXPECT_FALSE(win::read_internet_settings(HKEY_CURRENT_USER, key.c_str())) << "no values";

  auto set_text = [&](const wchar_t* name, const std::wstring& v, DWORD type = REG_SZ) {
    // The registry takes sizes in bytes and expects the closing zero to be counted: the 14
    // characters of the bypass list below are stored as 15 * 2 = 30 bytes.
    return RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(v.c_str()),
                          static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  };
  auto set_enable = [&](DWORD v) {
    return RegSetValueExW(k, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) == ERROR_SUCCESS;
  };
  ASSERT_TRUE(set_enable(1));
  // Longer than any first guess at the size, with text that is not ASCII.
  const std::wstring server = L"http=pr\u00F6xy.test:3128;https=" + std::wstring(600, L'h') + L":1";
  // The text has 629 characters, 1260 bytes with its closing zero, so a reader with a small fixed
  // buffer would fail or cut it.
  ASSERT_TRUE(set_text(L"ProxyServer", server));
  // Stored as REG_EXPAND_SZ to show that this type is read as well as REG_SZ. The text names no
  // environment variable, so expanding it changes nothing.
  ASSERT_TRUE(set_text(L"ProxyOverride", L"<local>;*.test", REG_EXPAND_SZ));
  auto on = win::read_internet_settings(HKEY_CURRENT_USER, key.c_str());
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(on->server, win::narrow(server));
  EXPECT_EQ(on->bypass, "<local>;*.test");

  ASSERT_TRUE(set_enable(0));
  auto off = win::read_internet_settings(HKEY_CURRENT_USER, key.c_str());
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  // Switching the proxy off changes the flag alone; the server text is still reported, and callers
  // have to look at enabled before using it.
  EXPECT_EQ(off->server, win::narrow(server));

  RegCloseKey(k);
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\ZelmioTest");
}

// The stand-in wintun.dll built beside this test (fake_wintun.cpp).
std::string fake_wintun_path() {
  auto exe = program_path();
  if (!exe) return {};
  // Replaces the program's own file name: C:\t\wintun_test.exe leads to
  // C:\t\fake_wintun\wintun.dll. The full path matters, as a relative one is refused by the
  // loader.
  return exe->substr(0, exe->find_last_of('\\')) + "\\fake_wintun\\wintun.dll";
}

// GetModuleHandleW does not raise the library's reference count, so asking does not keep it
// loaded. With a full path it looks for that very file, not for another library of the same name.
bool module_loaded(const std::string& path) { return GetModuleHandleW(win::widen(path).c_str()) != nullptr; }

TEST(Wintun, AdapterGuidFromTheFixedValue) {
  // The first number is cut from the top into 32, 16 and 16 bits: 0x8a3f5e2d, 0x1c0b and 0x9a8f.
  GUID g = win::guid_from({0x8a3f5e2d1c0b9a8full, 0x7e6d5c4b3a2918f7ull});
  EXPECT_EQ(g.Data1, 0x8A3F5E2Du);
  EXPECT_EQ(g.Data2, 0x1C0B);
  EXPECT_EQ(g.Data3, 0x9A8F);
  const std::array<std::uint8_t, 8> tail{0x7E, 0x6D, 0x5C, 0x4B, 0x3A, 0x29, 0x18, 0xF7};
  // The second number fills Data4 from its highest byte down. Copying the integer as it lies in
  // little-endian memory would put 0xF7 first.
  EXPECT_EQ(std::memcmp(g.Data4, tail.data(), 8), 0);
}

TEST(Wintun, LibraryThatFailsItsChecksIsNeverLoaded) {
  const std::string fake = fake_wintun_path();
  ASSERT_FALSE(fake.empty());
  // A text file where the library should be: no signature can be found in it.
  char tmp[MAX_PATH];
  ASSERT_NE(GetTempPathA(sizeof tmp, tmp), 0u);
  const std::string not_a_library = std::string(tmp) + "zelmio_not_wintun_" + std::to_string(GetCurrentProcessId()) + ".dll";
  HANDLE f = CreateFileA(not_a_library.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // Writes the 13 characters without a closing zero. They begin with MZ, as a real library does,
  // so looking at the first two bytes is not enough to turn the file away.
  ASSERT_TRUE(WriteFile(f, "MZ not really", 13, &written, nullptr));
  // The file was opened without sharing, so it has to be closed before the code under test can
  // open it.
  CloseHandle(f);

  struct Case {
    const char* name;
    std::string path;
    base::IoErrorKind kind;
    // Only the start of the message is compared, because the system's reason that follows can
    // differ from machine to machine.
    std::string text_start;
  };
  // The kinds show which step refused: a relative path is invalid input, a missing file is
  // reported as not found, and a file that opens but fails the signature check is a denied
  // permission.
  const Case cases[] = {
      {"unsigned library", fake, base::IoErrorKind::PermissionDenied,
       "wintun.dll refused: signature check of " + fake + " failed: "},
      {"not a library", not_a_library, base::IoErrorKind::PermissionDenied,
       "wintun.dll refused: signature check of " + not_a_library + " failed: "},
      {"missing file", fake + ".missing", base::IoErrorKind::NotFound, "wintun.dll not opened: " + fake + ".missing: "},
      {"relative path", "wintun.dll", base::IoErrorKind::InvalidInput,
       "wintun.dll refused: wintun.dll is not a full path"},
  };
  auto rt = std::move(*base::Runtime::create());
  for (const auto& c : cases) {
    TunDeviceConfig config;
    config.address = asio::ip::make_address("10.10.0.10");
    config.driver_path = c.path;
    // The path goes in through the public entry point, which has no parameter for skipping the
    // signature check.
    auto device = create_tun_device(rt->executor(), config);
    ASSERT_FALSE(device) << c.name;
    EXPECT_EQ(device.error().kind(), c.kind) << c.name << ": " << device.error().display();
    EXPECT_THAT(device.error().display(), ::testing::StartsWith(c.text_start)) << c.name;
  }
  // Has to come before the deliberate load below, after which the library would be found in any
  // case.
  EXPECT_FALSE(module_loaded(fake));
  DeleteFileA(not_a_library.c_str());

  // The stand-in itself is a working library: only the signature kept it out.
  auto lib = win::load_wintun(fake, win::SignatureCheck::SkippedForTests);
  ASSERT_TRUE(lib) << lib.error().display();
  EXPECT_TRUE(module_loaded(fake));
  // Dropping the owner unloads the library, so its functions must not be called after this.
  lib->reset();
  EXPECT_FALSE(module_loaded(fake));
}

TEST(Wintun, LibraryWithoutTheFunctionsIsRefused) {
  wchar_t system_dir[MAX_PATH];
  ASSERT_NE(GetSystemDirectoryW(system_dir, MAX_PATH), 0u);
  // A real library that loads without trouble but has none of the Wintun functions, so the refusal
  // comes from the function lookup, with InvalidData as its kind.
  const std::string kernel32 = win::narrow(system_dir) + "\\kernel32.dll";
  auto lib = win::load_wintun(kernel32, win::SignatureCheck::SkippedForTests);
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().kind(), base::IoErrorKind::InvalidData);
  EXPECT_EQ(lib.error().display(), "wintun.dll refused: " + kernel32 + " has no WintunCreateAdapter");
}

// A device over the stand-in library, whose session hands every packet
// written back as the next one read.
std::unique_ptr<TunDevice> loop_device(const base::Executor& ex) {
  auto lib = win::load_wintun(fake_wintun_path(), win::SignatureCheck::SkippedForTests);
  if (!lib) return nullptr;
  TunDeviceConfig config;
  config.guid = {0x8a3f5e2d1c0b9a8full, 0x7e6d5c4b3a2918f7ull};
  // Ownership moves along: the adapter takes the library and the device takes the adapter, so a
  // caller has just the device to keep. A failure at either stage gives null.
  auto adapter = win::create_wintun_adapter(std::move(*lib), config);
  if (!adapter) return nullptr;
  auto device = win::start_wintun_device(ex, std::move(*adapter), "zelmio");
  return device ? std::move(*device) : nullptr;
}

TEST(Wintun, PacketsPassInOrderAndALongOneIsCut) {
  auto rt = std::move(*base::Runtime::create());
  auto outcome = block_on(*rt, [](base::Executor ex) -> base::Task<std::string> {
    auto device = loop_device(ex);
    if (!device) co_return "no device";
    if (device->name() != "zelmio") co_return "name " + device->name();
    // A read that waits: the packet arrives after the read began.
    auto reader = [](TunDevice& d) -> base::Task<std::string> {
      std::array<std::uint8_t, 64> buf{};
      auto n = co_await d.read_packet(buf);
      // A failed read comes back as text too, so it differs from the expected packet and shows up
      // in the outcome.
      if (!n) co_return "read: " + n.error().display();
      co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    };
    auto waiting = base::spawn(ex, reader(*device));
    // Gives the spawned read time to start and find the ring empty before the packet is written.
    co_await base::sleep_for(std::chrono::milliseconds(50));
    const std::string first = "first packet";
    auto w = co_await device->write_packet(base::ByteView(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()));
    if (!w || *w != first.size()) co_return "write first";
    auto got = co_await waiting.join();
    if (!got || *got != first) co_return "the waiting read got " + (got ? *got : std::string("nothing"));

    // The long packet stands between two short ones on purpose: the 100 - 64 = 36 bytes that do
    // not fit must be dropped and not turn up in the read that expects "c".
    const std::vector<std::string> packets = {"a", std::string(100, 'b'), "c"};
    for (const auto& p : packets) {
      auto n = co_await device->write_packet(base::ByteView(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
      // The write reports all 100 bytes of the long packet; the cut happens on reading.
      if (!n || *n != p.size()) co_return "write " + p.substr(0, 1);
    }
    for (const auto& p : packets) {
      auto r = co_await reader(*device);
      // The read buffer holds 64 bytes: the 100-byte packet is cut there.
      if (r != p.substr(0, 64)) co_return "read " + r.substr(0, 8) + " for " + p.substr(0, 1);
    }
    // One byte over the limit. It must be refused as invalid input and not wait for room.
    std::vector<std::uint8_t> huge(win::kWintunMaxPacket + 1, 0x45);
    auto too_long = co_await device->write_packet(huge);
    if (too_long || too_long.error().kind() != base::IoErrorKind::InvalidInput) co_return "a 64 KiB packet was taken";
    co_return "ok";
  }(rt->executor()));
  EXPECT_EQ(outcome, "ok");
}

TEST(Wintun, WriteToAFullRingWaitsForRoom) {
  auto rt = std::move(*base::Runtime::create());
  auto outcome = block_on(*rt, [](base::Executor ex) -> base::Task<std::string> {
    auto device = loop_device(ex);
    if (!device) co_return "no device";
    // The filling packets carry 1 and the late one carries 2, so the reads below can tell which
    // arrived.
    const std::uint8_t one[] = {1};
    // The stand-in's ring holds four packets.
    for (int i = 0; i < 4; ++i) {
      if (!co_await device->write_packet(one)) co_return "fill";
    }
    auto writer = [](TunDevice& d) -> base::Task<bool> {
      const std::uint8_t two[] = {2};
      auto n = co_await d.write_packet(two);
      co_return n && *n == 1;
    };
    auto blocked = base::spawn(ex, writer(*device));
    co_await base::sleep_for(std::chrono::milliseconds(100));
    // After 100 ms the fifth write must still be pending. Had it finished, it would have failed,
    // dropped its packet or reported success without room.
    if (blocked.is_finished()) co_return "the write into a full ring did not wait";
    std::array<std::uint8_t, 8> buf{};
    // The first read makes room, so the waiting write may go through while this loop runs. Its
    // packet queues behind the remaining ones, so all four reads still see 1.
    for (int i = 0; i < 4; ++i) {
      auto n = co_await device->read_packet(buf);
      if (!n || *n != 1 || buf[0] != 1) co_return "drain";
    }
    // The join comes before the last read, so success of the write is settled first and the packet
    // with 2 must already be in the ring.
    auto written = co_await blocked.join();
    if (!written || !*written) co_return "the waiting write failed";
    auto last = co_await device->read_packet(buf);
    if (!last || *last != 1 || buf[0] != 2) co_return "the waiting packet was lost";
    co_return "ok";
  }(rt->executor()));
  EXPECT_EQ(outcome, "ok");
}

}  // namespace
}  // namespace zelmio::platform
