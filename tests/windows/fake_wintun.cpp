// A stand-in wintun.dll for the tests: the library's functions over an
// in-memory loop, where every packet sent into "the system" comes back as
// the next packet received. Its send side holds at most kRingPackets packets
// that were sent and not yet received, so a full ring can be shown. It is
// unsigned, as a tampered or foreign library would be.

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

namespace {

constexpr std::size_t kRingPackets = 4;

struct Adapter {
  NET_LUID luid{};
};

struct Session {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::mutex m;
  std::deque<std::vector<BYTE>> queued;
  std::vector<std::vector<BYTE>> allocated;
  std::vector<std::vector<BYTE>> received;
  ~Session() { CloseHandle(event); }
};

// Moves the buffer that holds p from one list to the back of another.
template <class From, class To>
void move_buffer(From& from, To& to, const BYTE* p) {
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (it->data() == p) {
      to.push_back(std::move(*it));
      from.erase(it);
      return;
    }
  }
}

}  // namespace

extern "C" {

__declspec(dllexport) Adapter* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR, const GUID*) {
  if (name == nullptr || name[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* a = new Adapter;
  a->luid.Value = 0x0123'4567'89ab'cdefull;
  return a;
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(Adapter* a) { delete a; }

__declspec(dllexport) void WINAPI WintunGetAdapterLUID(Adapter* a, NET_LUID* luid) { *luid = a->luid; }

__declspec(dllexport) Session* WINAPI WintunStartSession(Adapter*, DWORD capacity) {
  if (capacity < 0x20000 || capacity > 0x4000000 || (capacity & (capacity - 1)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return new Session;
}

__declspec(dllexport) void WINAPI WintunEndSession(Session* s) { delete s; }

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(Session* s) { return s->event; }

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(Session* s, DWORD* size) {
  std::lock_guard lock(s->m);
  if (s->queued.empty()) {
    ResetEvent(s->event);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  s->received.push_back(std::move(s->queued.front()));
  s->queued.pop_front();
  *size = static_cast<DWORD>(s->received.back().size());
  return s->received.back().data();
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(Session* s, const BYTE* p) {
  std::lock_guard lock(s->m);
  for (auto it = s->received.begin(); it != s->received.end(); ++it) {
    if (it->data() == p) {
      s->received.erase(it);
      return;
    }
  }
}

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(Session* s, DWORD size) {
  std::lock_guard lock(s->m);
  if (s->queued.size() + s->allocated.size() >= kRingPackets) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  // Never empty, so that every buffer has its own address.
  s->allocated.emplace_back(size == 0 ? 1 : size);
  s->allocated.back().resize(size);
  return s->allocated.back().data();
}

__declspec(dllexport) void WINAPI WintunSendPacket(Session* s, const BYTE* p) {
  std::lock_guard lock(s->m);
  move_buffer(s->allocated, s->queued, p);
  SetEvent(s->event);
}

}  // extern "C"
