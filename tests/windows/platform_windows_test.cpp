// The Win32 side of the platform layer, run under Wine in CI.

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/clock.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "platform/bind.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/pipe.h"
#include "platform/system_roots.h"
#include "platform/windows/adapters_list.h"
#include "platform/windows/pipe_security.h"
#include "platform/windows/wide.h"
#include "service/interface.h"
#include "tests/support/block_on.h"
#include "tests/support/temp_dir.h"

namespace zelmio::platform {
namespace {

namespace asio = boost::asio;
using ::zelmio::testing::block_on;

// Copies the integer as it lies in memory, so the result shows the bytes in the order a socket
// option call would be handed them. On a little-endian machine the value 0x05000000 comes out as
// 0, 0, 0, 5.
std::array<std::uint8_t, 4> bytes_of(std::uint32_t v) {
  std::array<std::uint8_t, 4> b{};
  std::memcpy(b.data(), &v, 4);
  return b;
}

TEST(UnicastIf, ByteOrderPerFamily) {
  struct Case {
    bool ipv6;
    std::uint32_t index;
    std::array<std::uint8_t, 4> bytes;
  };
  // IP_UNICAST_IF wants the index in network order, IPV6_UNICAST_IF in host
  // order (little-endian on every Windows machine).
  const Case cases[] = {
      {false, 5, {0, 0, 0, 5}},
      {true, 5, {5, 0, 0, 0}},
      {false, 0x01020304, {1, 2, 3, 4}},
      {true, 0x01020304, {4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    // The index 0x01020304 has four different bytes, so a swap that is missing, partial or done
    // twice shows up; with 5 alone the other three bytes are zero and could change places
    // unnoticed.
    EXPECT_EQ(bytes_of(unicast_if_value(c.ipv6, c.index)), c.bytes) << c.ipv6 << " " << c.index;
  }
}

TEST(UnicastIf, UnknownLuidIsRefusedBeforeAnyOption) {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  // The handle is a real IPv4 datagram socket, so the refusal has to come from the LUID and not
  // from a bad handle.
  auto r = bind_to_interface(static_cast<SocketHandle>(s), false, 0x7fff'0000'0000'0001ull);
  ::closesocket(s);
  // The socket is closed before the result is looked at, because a failing ASSERT returns from the
  // test body at once.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::IoErrorKind::InvalidInput);
  EXPECT_EQ(r.error().text(), "invalid interface luid");
}

// A recorded GetAdaptersAddresses list: nodes, their unicast entries and
// socket addresses all owned here.
class RecordedAdapters {
 public:
  struct Spec {
    IFTYPE type;
    IF_OPER_STATUS status;
    std::vector<std::uint8_t> mac;
    const char* ipv4;  // nullptr: none
    std::uint64_t luid;
  };

  // The three vectors get their final size before the loop, since the nodes store raw pointers
  // into them. Growing one later could move its elements and leave those pointers dangling.
  explicit RecordedAdapters(const std::vector<Spec>& specs) {
    nodes_.resize(specs.size());
    unicast_.resize(specs.size());
    addrs_.resize(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
      auto& n = nodes_[i];
      // Zeroing gives the defaults the list relies on: Next stays null on the last node, and
      // FirstUnicastAddress stays null when the spec has no address.
      std::memset(&n, 0, sizeof n);
      n.IfType = specs[i].type;
      n.OperStatus = specs[i].status;
      // The length is recorded uncut while the copy below stops at the 8 bytes the array holds. A
      // 20-byte address therefore gives a node that claims 20 bytes, and the reader under test has
      // to clamp it.
      n.PhysicalAddressLength = static_cast<ULONG>(specs[i].mac.size());
      std::memcpy(n.PhysicalAddress, specs[i].mac.data(), std::min<std::size_t>(specs[i].mac.size(), 8));
      n.Luid.Value = specs[i].luid;
      if (specs[i].ipv4) {
        auto& sa = addrs_[i];
        std::memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, specs[i].ipv4, &sa.sin_addr);
        auto& u = unicast_[i];
        std::memset(&u, 0, sizeof u);
        u.Address.lpSockaddr = reinterpret_cast<SOCKADDR*>(&sa);
        u.Address.iSockaddrLength = sizeof sa;
        n.FirstUnicastAddress = &u;
      }
      // Links the nodes in the order of the specs, so a test can place an adapter early or late on
      // purpose.
      if (i > 0) nodes_[i - 1].Next = &n;
    }
  }
  // The pointer leads into this object's vectors and is good only while the object lives. An empty
  // list is a null pointer, not a node without content.
  const IP_ADAPTER_ADDRESSES* first() const { return nodes_.empty() ? nullptr : nodes_.data(); }

 private:
  // Nodes point at each other and into the two vectors below, so the object is used in place: the
  // pointers in a copy would still lead into the source.
  std::vector<IP_ADAPTER_ADDRESSES> nodes_;
  std::vector<IP_ADAPTER_UNICAST_ADDRESS> unicast_;
  std::vector<sockaddr_in> addrs_;
};

const std::vector<std::uint8_t> kMac{0x00, 0x1b, 0x21, 0x3a, 0x4b, 0x5c};
const std::vector<std::uint8_t> kWifiMac{0x3c, 0x22, 0xfb, 0x10, 0x20, 0x30};
// The 0x02 bit of the first byte marks a locally administered address. It is set here and clear in
// 0x00 and 0x3c, the first bytes of the other two.
const std::vector<std::uint8_t> kLocalMac{0x02, 0x50, 0x41, 0x00, 0x00, 0x01};

TEST(AdapterList, RecordsKeepWhatTheChoiceNeeds) {
  std::vector<std::uint8_t> long_mac(20, 0xaa);
  RecordedAdapters list({{IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, kMac, "192.168.1.10", 0x0006'0000'0100'0000ull},
                         {53 /* propVirtual */, IfOperStatusDown, long_mac, nullptr, 42}});
  auto adapters = win::adapters_from_list(list.first());
  // The second adapter is down and of a type without a mapping, yet it still gets a record.
  // Leaving adapters out is the work of the choice, not of this conversion.
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].type, AdapterType::Ethernet);
  EXPECT_TRUE(adapters[0].up);
  EXPECT_EQ(adapters[0].physical_address, kMac);
  EXPECT_EQ(adapters[0].id, 0x0006'0000'0100'0000ull);
  ASSERT_EQ(adapters[0].unicast.size(), 1u);
  EXPECT_EQ(adapters[0].unicast[0].to_string(), "192.168.1.10");
  EXPECT_EQ(adapters[1].type, AdapterType::Unsupported);
  EXPECT_FALSE(adapters[1].up);
  // The node claims 20 bytes but stores 8, so 8 is the most that can be read without running into
  // the fields behind the array.
  EXPECT_EQ(adapters[1].physical_address.size(), 8u);
}

TEST(AdapterList, ChoiceFromRecordedLists) {
  using Spec = RecordedAdapters::Spec;
  // The last number is the LUID. Each spec has its own, so the value returned by the choice tells
  // which adapter was taken.
  const Spec wired{IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, kMac, "192.168.1.10", 11};
  const Spec wifi{IF_TYPE_IEEE80211, IfOperStatusUp, kWifiMac, "10.0.0.5", 22};
  const Spec ppp{IF_TYPE_PPP, IfOperStatusUp, {}, "100.64.0.2", 33};
  const Spec local_admin{IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, kLocalMac, "172.20.0.2", 44};
  const Spec tunnel{IF_TYPE_TUNNEL, IfOperStatusUp, {}, "10.10.0.10", 55};
  const Spec loopback{IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp, {}, "127.0.0.1", 66};
  const Spec wired_down{IF_TYPE_ETHERNET_CSMACD, IfOperStatusDown, kMac, "192.168.9.9", 77};
  struct Case {
    const char* name;
    std::vector<Spec> list;
    const char* probe;
    std::optional<std::uint64_t> want;
  };
  // The list order is set against the expected answer. In the first case wireless comes first, but
  // the probe address belongs to the wired adapter, so 11 wins; without a probe 22 wins although
  // wired is listed first. Where the probe's owner is unsuitable, as with PPP, the match is
  // dropped and the choice goes on as if there were no probe.
  const Case cases[] = {
      {"wired holds the probe address", {wifi, wired}, "192.168.1.10", 11},
      {"no route: wireless before wired", {wired, wifi}, nullptr, 22},
      {"probe on PPP: fallback", {ppp, wired, wifi}, "100.64.0.2", 22},
      {"probe on a locally administered MAC", {local_admin, wired}, "172.20.0.2", 11},
      {"tunnel and loopback never", {tunnel, loopback, wired}, "10.10.0.10", 11},
      {"down adapter never", {wired_down}, "192.168.9.9", std::nullopt},
      {"nothing usable", {tunnel, loopback, ppp}, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    RecordedAdapters list(c.list);
    std::optional<boost::asio::ip::address> probe;
    // A null probe leaves the optional empty, which is how the choice is told that no local
    // address is known.
    if (c.probe) probe = boost::asio::ip::make_address(c.probe);
    auto got = service::choose_outbound_interface(win::adapters_from_list(list.first()), probe);
    if (c.want) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().display(), "no found match iface") << c.name;
    }
  }
}

TEST(AdapterList, SystemListReads) {
  auto adapters = list_adapters();
  ASSERT_TRUE(adapters) << adapters.error().display();
  // Every machine, Wine's included, has its loopback adapter.
  bool loopback = false;
  for (const auto& a : *adapters) loopback |= a.type == AdapterType::SoftwareLoopback;
  EXPECT_TRUE(loopback);
}

// Gives an empty string when the conversion fails, which then matches no expected SID. The system
// allocates the text, so it is copied out before LocalFree.
std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = win::narrow(text);
  LocalFree(text);
  return out;
}

TEST(PipeSecurity, OnlyLocalSystemAndAdministrators) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(win::kPipeSddl, SDDL_REVISION_1, &sd, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherited entries could widen the list";
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  // A descriptor without a DACL gives full access just as a null one does, so both have to be
  // ruled out before the entries mean anything.
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr) << "a null list would grant everyone everything";
  ACL_SIZE_INFORMATION info{};
  ASSERT_TRUE(GetAclInformation(dacl, &info, sizeof info, AclSizeInformation));
  ASSERT_EQ(info.AceCount, 2u);
  std::vector<std::string> sids;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<LPVOID*>(&ace)));
    // This has to be an ASSERT: the cast below is right only for this entry type, as others can
    // lay out their fields differently.
    ASSERT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE);
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The mask is still the generic bit, because the descriptor has not been applied to an object
    // that would map it to specific rights.
    EXPECT_EQ(allowed->Mask, static_cast<ACCESS_MASK>(GENERIC_ALL));
    // SidStart is the first word of a SID of variable length stored inside the entry itself, so
    // its address is the address of the SID.
    sids.push_back(sid_text(&allowed->SidStart));
  }
  // These are the well-known SIDs of Local System and the built-in Administrators group. Their
  // order in the list does not matter, as both entries allow.
  EXPECT_THAT(sids, ::testing::UnorderedElementsAre("S-1-5-18", "S-1-5-32-544"));
  LPWSTR back = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &back, nullptr));
  // Turning the descriptor back into text also covers what the loop does not look at, such as the
  // inheritance flags, whose field between the semicolons must be empty.
  EXPECT_EQ(win::narrow(back), "D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  LocalFree(back);
  LocalFree(sd);
}

TEST(PipeSecurity, InstanceFlags) {
  EXPECT_EQ(win::kPipeOpenMode & 0x40000003u, 0x40000003u);  // duplex, overlapped
  // The byte and wait constants are zero, so the equality comes down to this: the bit that rejects
  // remote clients is set and no other bit is.
  EXPECT_EQ(win::kPipeMode, static_cast<std::uint32_t>(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                                        PIPE_REJECT_REMOTE_CLIENTS));
  // The pipe test below depends on this limit: with one instance, a second client is refused while
  // a session runs.
  EXPECT_EQ(win::kPipeInstances, 1u);
  EXPECT_EQ(win::kPipeBufferSize, 65536u);
}

// The process id keeps runs side by side apart and the tick count keeps later runs apart. Two
// calls within one tick would give the same name.
std::string unique_pipe_name() {
  return "\\\\.\\pipe\\zelmio_test_" + std::to_string(GetCurrentProcessId()) + "_" +
         std::to_string(GetTickCount64());
}

TEST(Pipe, OneClientAtATimeThenTheNext) {
  auto rt = std::move(*base::Runtime::create());
  const std::string name = unique_pipe_name();
  // The coroutine reports each failure as text, because the ASSERT macros use a plain return,
  // which a coroutine does not allow. The name is a parameter so that the coroutine frame owns its
  // copy.
  auto outcome = block_on(*rt, [](std::string name) -> base::Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = PipeListener::create(ex, name);
    if (!listener) co_return "create: " + listener.error().display();
    // The name is ours alone while we hold it.
    if (PipeListener::create(ex, name)) co_return "a second server took the same name";

    // The client connects before accept is called, so create must already have made an instance.
    // The accept that follows picks up a client that is already there.
    auto client = co_await connect_pipe(ex, name);
    if (!client) co_return "connect: " + client.error().display();
    auto server = co_await listener->accept();
    if (!server) co_return "accept: " + server.error().display();

    // While the session holds the instance, another client is refused.
    auto second = co_await connect_pipe(ex, name);
    if (second) co_return "a second client was let in";
    // With the single instance in use, accept has to come back with an error instead of waiting
    // for the session to end.
    auto refused_accept = co_await listener->accept();
    if (refused_accept) co_return "a second instance was made during the session";

    const std::string hello = "\x00\x00\x00\x01\x04";
    auto [wec, wn] = co_await asio::async_write(*client, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return "write: " + wec.message();
    std::string got(hello.size(), '\0');
    auto [rec, rn] = co_await asio::async_read(*server, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    if (rec || got != hello) co_return "read: " + rec.message();

    close_pipe(*server);
    close_pipe(*client);
    // Ending a session does not open a new instance by itself. That is left to accept, so a client
    // that comes in between gets an error.
    auto next = co_await connect_pipe(ex, name);
    if (next) co_return "the name was served before the next accept";
    // The next accept makes a fresh instance for the next client.
    auto accept_next = [](PipeListener& l) -> base::Task<base::Result<PipeStream>> { co_return co_await l.accept(); };
    // The accept runs as its own task because it finishes only once a client connects; awaiting it
    // here would keep the connect below from ever starting.
    auto pending = base::spawn(ex, accept_next(*listener));
    base::Result<PipeStream> again = base::fail_other("never connected");
    // The spawned accept may not have made its instance at the first try, so the connect is
    // repeated up to 100 times with 20 ms between, about two seconds in all.
    for (int i = 0; i < 100 && !again; ++i) {
      again = co_await connect_pipe(ex, name);
      if (!again) co_await base::sleep_for(std::chrono::milliseconds(20));
    }
    if (!again) co_return "next client: " + again.error().display();
    auto joined = co_await pending.join();
    // Two results are nested: the outer one says whether the task finished, the inner one whether
    // its accept succeeded.
    if (!joined || !*joined) co_return "next accept failed";
    co_return "ok";
  }(name));
  EXPECT_EQ(outcome, "ok");
}

TEST(Text, Utf16ConversionKeepsInvalidTextInvalid) {
  EXPECT_EQ(win::narrow(L"zelmio_service"), "zelmio_service");
  std::wstring pair = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};  // U+1F600
  // The pair has to become one four-byte sequence. 0xD83D gives the upper ten bits 0x3D and 0xDE00
  // the lower ten 0x200, and 0xF400 + 0x200 + 0x10000 is 0x1F600.
  EXPECT_EQ(win::narrow(pair), "\xF0\x9F\x98\x80");
  std::wstring lone = {L'a', static_cast<wchar_t>(0xD800), L'b'};
  // A lone surrogate must stay visible as an error: dropping it or putting U+FFFD in its place
  // would give valid UTF-8 and hide that the source was broken.
  EXPECT_FALSE(base::is_valid_utf8(win::narrow(lone)));
  EXPECT_EQ(win::narrow(win::widen("h\xC3\xA9llo")), "h\xC3\xA9llo");
}

TEST(SmallFunctions, PathsRandomAndRoots) {
  // A separator is added only where the folder does not end in one, and an empty folder adds none,
  // as a leading backslash would point at the root of the drive.
  EXPECT_EQ(join_path("C:\\dir", "f.txt"), "C:\\dir\\f.txt");
  EXPECT_EQ(join_path("C:\\dir\\", "f.txt"), "C:\\dir\\f.txt");
  EXPECT_EQ(join_path("", "f.txt"), "f.txt");
  EXPECT_EQ(folder_of("C:\\Program Files\\Zelmio\\zelmio_service.exe"), "C:\\Program Files\\Zelmio");
  EXPECT_EQ(folder_of("Z:/tmp/x/zelmio_service.exe"), "Z:/tmp/x");
  // A bare file name has no folder, and the empty string given for it is what join_path takes to
  // mean no folder.
  EXPECT_EQ(folder_of("zelmio_service.exe"), "");
  auto exe = program_path();
  ASSERT_TRUE(exe);
  EXPECT_THAT(*exe, ::testing::EndsWith("platform_windows_test.exe"));
  SetEnvironmentVariableW(L"TEMP", L"C:\\zelmio-temp");
  EXPECT_EQ(temp_dir(), std::optional<std::string>("C:\\zelmio-temp"));

  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(base::fill_random(a));
  ASSERT_TRUE(base::fill_random(b));
  // Both arrays start as zeros, so a fill that reports success without writing would leave them
  // equal. Two random 64-byte values match with a chance of 1 in 2^512.
  EXPECT_NE(a, b);

  // Wine fills its ROOT store from the host's bundle; Windows ships its own.
  auto roots = system_roots();
  ASSERT_FALSE(roots.empty());
  for (const auto& der : roots) {
    ASSERT_GE(der.size(), 2u);
    // 0x30 is the DER tag of a SEQUENCE, which opens every certificate; PEM text would start with
    // a dash, 0x2d. The size check above keeps the index in range.
    EXPECT_EQ(der[0], 0x30) << "not a DER certificate";
  }
}

// The service log: appended to, created private, a second line after the first.
TEST(PrivateFile, AppendsAndCreatesOwnerOnly) {
  ::zelmio::testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = (dir.path() / "zelmio.log").string();
  ASSERT_TRUE(append_private_file(path, "one\n"));
  // The second call finds the file already there and must add to it; opening it with truncation
  // would leave just the second line.
  ASSERT_TRUE(append_private_file(path, "two\n"));
  std::ifstream in(dir.path() / "zelmio.log", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\ntwo\n");
  // The parent folder does not exist. The call has to report failure instead of creating it.
  EXPECT_FALSE(append_private_file((dir.path() / "absent" / "zelmio.log").string(), "x"));
}

}  // namespace
}  // namespace zelmio::platform
