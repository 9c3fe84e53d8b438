// What the process reserves of its address space for the threads it starts.
#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "platform/memory.hpp"
#include "platform/thread.hpp"

namespace {

std::size_t own_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  (void)pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

// Threads started the plain way once the bound is set (std::thread and std::jthread, as the
// embedding pools start theirs, and named threads) reserve the bounded stack, not the 8 MiB of
// the stack limit that glibc gives them by default.
TEST(Reservations, ThreadsStartedAfterTheBoundReserveTheBoundedStack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer starts every thread with attributes of its own (the stack limit)";
#endif
  platform::bound_reservations();
  std::size_t plain = 0;
  std::size_t scoped = 0;
  std::size_t named = 0;
  std::thread([&] { plain = own_stack_size(); }).join();
  std::jthread([&] { scoped = own_stack_size(); }).join();
  platform::spawn_named("tolv-mgr.Test.stack", [&] { named = own_stack_size(); }).join();
  EXPECT_EQ(plain, platform::kThreadStackBytes);
  EXPECT_EQ(scoped, platform::kThreadStackBytes);
  EXPECT_EQ(named, platform::kThreadStackBytes);
}

// A name longer than what a thread keeps is cut, never an allocation in the new thread.
TEST(ThreadNames, ALongNameIsKeptToItsFirst64Bytes) {
  const std::string longer(100, 'n');
  std::string seen;
  platform::spawn_named(longer, [&] { seen = platform::thread_name(); }).join();
  EXPECT_EQ(seen, longer.substr(0, 64));
}

}  // namespace
