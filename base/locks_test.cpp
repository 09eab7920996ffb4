/*
 * Checks that an exception poisons the lock when a mutex holder or a writer throws, but not when a
 * reader does, each guard being destroyed by the unwinding itself.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/locks.h"

namespace zelmio::base {
namespace {

TEST(PoisonLocks, HolderThatFailsPoisonsTheLock) {
  PoisonMutex<int> m(1);
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 2;
  }
  // The temporary guard is released when this statement ends, so the next lock() does not block on
  // it.
  EXPECT_TRUE(m.lock().has_value());
  try {
    auto g = m.lock();
    throw std::runtime_error("fails while holding");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(m.lock().has_value());

  PoisonRwLock<int> rw(5);
  {
    auto r1 = rw.read();
    auto r2 = rw.read();  // readers share
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(**r1 + **r2, 10);
  }
  try {
    auto r = rw.read();
    throw std::runtime_error("a failing reader changes nothing");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(rw.write().has_value());
  try {
    auto w = rw.write();
    throw std::runtime_error("a failing writer poisons");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(rw.read().has_value());
  EXPECT_FALSE(rw.write().has_value());
}

}  // namespace
}  // namespace zelmio::base
