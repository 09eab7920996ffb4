// Memory that held keys and secrets holds only zeros when it is given back.
//
// Freed memory is never read. Heap buffers are watched by an allocator that
// checks their bytes as they are handed back; fixed-size holders are built
// inside a std::optional, destroyed by reset(), and the optional's own bytes
// (an object still alive) are read through a volatile pointer.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/secret.h"
#include "tls/crypto/crypto.h"
#include "tls/crypto/mlkem/mlkem768.h"
#include "tls/crypto/secrets.h"

namespace zelmio::tls {
namespace {

// What the watching allocator saw handed back on this thread.
struct Ledger {
  int released = 0;
  int released_with_data = 0;
};
thread_local Ledger ledger;

// Hands out zero-filled memory, so every byte it later checks is one that was
// written or left zero, and counts buffers handed back with a byte not zero.
template <class T>
struct WatchingAllocator {
  using value_type = T;
  WatchingAllocator() = default;
  template <class U>
  WatchingAllocator(const WatchingAllocator<U>&) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    std::memset(static_cast<void*>(p), 0, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    bool clean = true;
    for (std::size_t i = 0; i < n * sizeof(T); ++i) clean = clean && bytes[i] == 0;
    ++ledger.released;
    if (!clean) ++ledger.released_with_data;
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WatchingAllocator<U>&) const {
    return true;
  }
};

using WatchedBytes = std::vector<std::uint8_t, WatchingAllocator<std::uint8_t>>;
using WatchedString = std::basic_string<char, std::char_traits<char>, WatchingAllocator<char>>;

// The secret holders of the TLS code are these same templates over the
// standard allocator.
static_assert(std::is_same_v<base::SecretBytes, base::Zeroizing<base::Bytes>>);
static_assert(std::is_same_v<decltype(KxSecret::buf), base::SecretBytes>);
static_assert(std::is_same_v<decltype(PrivateKeyDocument::der), base::SecretBytes>);

WatchedBytes secret_bytes(std::size_t n, std::uint8_t first) {
  WatchedBytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i) | 1;
  return b;
}
// Long enough to live on the heap rather than inside the string object.
WatchedString secret_text(char c) { return WatchedString(64, c); }

template <class Container>
struct Scenario {
  const char* name;
  void (*run)(Container (*make)(char));
};

template <class Container>
void check_scenarios(Container (*make)(char)) {
  using Secret = base::Zeroizing<Container>;
  const Scenario<Container> scenarios[] = {
      {"destroyed holding a secret", [](Container (*m)(char)) { Secret s(m('a')); }},
      {"moved from, then both destroyed",
       [](Container (*m)(char)) {
         Secret a(m('a'));
         Secret b(std::move(a));
       }},
      {"move-assigned over an older secret",
       [](Container (*m)(char)) {
         Secret a(m('a'));
         Secret b(m('b'));
         b = std::move(a);
       }},
      {"copy-assigned over an older secret",
       [](Container (*m)(char)) {
         Secret a(m('a'));
         Secret b(m('b'));
         b = a;
       }},
      {"wiped, then destroyed",
       [](Container (*m)(char)) {
         Secret a(m('a'));
         a.wipe();
       }},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    ledger = {};
    s.run(make);
    EXPECT_GT(ledger.released, 0);
    EXPECT_EQ(ledger.released_with_data, 0);
  }
}

TEST(SecretMemory, HeapBuffersAreZeroWhenReleased) {
  check_scenarios<WatchedBytes>([](char c) { return secret_bytes(48, static_cast<std::uint8_t>(c)); });
  check_scenarios<WatchedString>(secret_text);

  // The allocator does see a secret left behind by a plain container.
  ledger = {};
  { WatchedBytes plain = secret_bytes(48, 1); }
  EXPECT_EQ(ledger.released, 1);
  EXPECT_EQ(ledger.released_with_data, 1);
}

// Builds T in an optional, lets `use` fill it, destroys it with reset() and
// returns the bytes T occupied.
template <class T, class Use>
std::vector<unsigned char> bytes_left_after_reset(Use use) {
  std::optional<T> holder(std::in_place);
  use(*holder);
  const auto offset = reinterpret_cast<const unsigned char*>(&*holder) - reinterpret_cast<const unsigned char*>(&holder);
  holder.reset();
  const volatile unsigned char* base = reinterpret_cast<const volatile unsigned char*>(&holder) + offset;
  std::vector<unsigned char> left(sizeof(T));
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = base[i];
  return left;
}

bool all_zero(const std::vector<unsigned char>& bytes) {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

TEST(SecretMemory, FixedHoldersAreZeroWhenDestroyed) {
  const base::Bytes key32(32, 0x5a);
  const base::Bytes key16(16, 0xa5);
  struct Case {
    const char* name;
    std::vector<unsigned char> left;
  };
  const Case cases[] = {
      {"hash block", bytes_left_after_reset<HashBlock>([&](HashBlock& b) { b.assign(base::Bytes(48, 0x77)); })},
      {"AEAD key", bytes_left_after_reset<AeadKey>([&](AeadKey& k) { k.assign(key32); })},
      // A shorter key in a holder that had a longer one: the bytes past the
      // new length are gone too.
      {"AEAD key replaced by a shorter one",
       bytes_left_after_reset<AeadKey>([&](AeadKey& k) {
         k.assign(key32);
         k = AeadKey(key16);
       })},
      {"IV", bytes_left_after_reset<Iv>([](Iv& iv) { iv = Iv(base::Bytes(kIvLen, 0x33)); })},
      {"ML-KEM decapsulation key",
       bytes_left_after_reset<mlkem::DecapsulationKey>([](mlkem::DecapsulationKey& dk) { dk.bytes.fill(0x42); })},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(all_zero(c.left)) << c.name;
  }

  // The check does see bytes that nothing wiped. The bytes are written
  // through volatile: an optimising build drops plain stores into an object
  // whose life ends right after them.
  auto plain = bytes_left_after_reset<std::array<std::uint8_t, 32>>([](auto& a) {
    for (auto& b : a) *static_cast<volatile std::uint8_t*>(&b) = 0x5a;
  });
  EXPECT_FALSE(all_zero(plain));
}

TEST(SecretMemory, WipedAndReplacedHoldersKeepNoOldBytes) {
  // Read while alive: the whole object, length included, is zero after wipe.
  AeadKey key(base::Bytes(32, 0x5a));
  key.wipe();
  EXPECT_EQ(key.size(), 0u);
  std::array<unsigned char, sizeof(AeadKey)> raw{};
  std::memcpy(raw.data(), static_cast<const void*>(&key), raw.size());
  for (auto b : raw) ASSERT_EQ(b, 0);

  // Assigning a shorter key leaves nothing of the longer one past its end.
  HashBlock block(base::Bytes(48, 0x77));
  block = HashBlock(base::Bytes(32, 0x11));
  std::array<unsigned char, sizeof(HashBlock)> after{};
  std::memcpy(after.data(), static_cast<const void*>(&block), after.size());
  for (std::size_t i = 0; i < after.size(); ++i) ASSERT_NE(after[i], 0x77) << i;
}

}  // namespace
}  // namespace zelmio::tls
