// What the process reserves of its address space for the threads it starts.
#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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

// The address-space reserve: with the process's limit set just over what it maps (as its
// mappings fill an operator's `prlimit --as`), a new mapping fails, except inside a scope that
// releases the reserve; after the scope the reserve holds its address space again.
TEST(Reservations, TheAddressSpaceReserveMakesRoomForAMappingOnlyWhileReleased) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::AddressSpaceReserve reserve(std::size_t{16} << 20);
    if (reserve.held() != std::size_t{16} << 20) _exit(10);
    std::uint64_t vm_kib = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmSize:")) vm_kib = std::strtoull(line.c_str() + 7, nullptr, 10);
    }
    if (vm_kib == 0) _exit(11);
    const rlimit lim{(vm_kib << 10) + (std::size_t{2} << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(12);
    const auto maps = [] {
      void* p = mmap(nullptr, std::size_t{8} << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return false;
      munmap(p, std::size_t{8} << 20);
      return true;
    };
    if (maps()) _exit(13);  // the limit leaves no room
    {
      const platform::AddressSpaceReserve::Released released(reserve);
      if (reserve.held() != 0) _exit(14);
      if (!maps()) _exit(15);
    }
    if (reserve.held() != std::size_t{16} << 20) _exit(16);
    if (maps()) _exit(17);  // taken again
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The operator's arena settings as read: a positive count stands instead of the bound; an empty
// value or anything else is named in a line, and the bound stays unless another setting is valid.
TEST(Reservations, ArenaSettingsThatAreNotPositiveCountsAreNamedAndIgnored) {
  struct Case {
    const char* arena_max;
    const char* tunables;
    bool kept;
    std::vector<std::string> ignored;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, {}},
      {"4", nullptr, true, {}},
      {"+4", nullptr, true, {}},
      {"", nullptr, false, {"MALLOC_ARENA_MAX=''"}},
      {"0", nullptr, false, {"MALLOC_ARENA_MAX='0'"}},
      {"x", nullptr, false, {"MALLOC_ARENA_MAX='x'"}},
      {"-1", nullptr, false, {"MALLOC_ARENA_MAX='-1'"}},
      {"2x", nullptr, false, {"MALLOC_ARENA_MAX='2x'"}},
      {"99999999999999999999999", nullptr, false, {"MALLOC_ARENA_MAX='99999999999999999999999'"}},
      {nullptr, "glibc.malloc.arena_max=3", true, {}},
      {nullptr, "glibc.malloc.tcache_count=3:glibc.malloc.arena_max=3", true, {}},
      {nullptr, "glibc.malloc.tcache_count=3", false, {}},
      {nullptr, "glibc.malloc.arena_max=", false, {"GLIBC_TUNABLES glibc.malloc.arena_max=''"}},
      {nullptr, "glibc.malloc.arena_max", false, {"GLIBC_TUNABLES glibc.malloc.arena_max=''"}},
      {"x", "glibc.malloc.arena_max=3", true, {"MALLOC_ARENA_MAX='x'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arena_max ? c.arena_max : "(unset)") + " / " + (c.tunables ? c.tunables : "(unset)"));
    const auto got = platform::arena_settings(c.arena_max, c.tunables);
    EXPECT_EQ(got.kept, c.kept);
    EXPECT_EQ(got.ignored, c.ignored);
  }
}

// Run as a child with the settings under test in its environment: bounds the reservations as the
// program does, has 16 threads allocate at once and exits with the number of arenas malloc made.
TEST(Reservations, ChildCountsArenas) {
  if (!std::getenv("TOLV_TEST_ARENA_CHILD")) GTEST_SKIP() << "run by ArenaBoundHoldsUnlessACountIsSet";
  (void)platform::bound_reservations();
  std::barrier all(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      all.arrive_and_wait();
      void* volatile p = std::malloc(64);
      all.arrive_and_wait();
      std::free(p);
    });
  for (auto& t : threads) t.join();
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&text, &size);
  malloc_info(0, f);
  std::fclose(f);
  int arenas = 0;
  for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++arenas;
  std::free(text);
  std::_Exit(arenas);
}

// Checked against the allocator itself: glibc ignores a setting that is empty or not a positive
// number and would give each thread an arena of its own; the bound holds instead.
TEST(Reservations, ArenaBoundHoldsUnlessACountIsSet) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer has an allocator of its own";
#endif
  struct Case {
    const char* name;
    const char* value;
    int most;
    int least;
  };
  const Case cases[] = {{"MALLOC_ARENA_MAX", "", 2, 1},
                        {"MALLOC_ARENA_MAX", "0", 2, 1},
                        {"MALLOC_ARENA_MAX", "x", 2, 1},
                        {"GLIBC_TUNABLES", "glibc.malloc.arena_max=", 2, 1},
                        {"MALLOC_ARENA_MAX", "4", 4, 3},
                        {"GLIBC_TUNABLES", "glibc.malloc.arena_max=3", 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "='" + c.value + "'");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv(c.name, c.value, 1);
      ::setenv("TOLV_TEST_ARENA_CHILD", "1", 1);
      ::execl("/proc/self/exe", "reservations-child", "--gtest_filter=Reservations.ChildCountsArenas", nullptr);
      std::_Exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_LE(WEXITSTATUS(status), c.most);
    EXPECT_GE(WEXITSTATUS(status), c.least);
  }
}

// A name longer than what a thread keeps is cut, never an allocation in the new thread.
TEST(ThreadNames, ALongNameIsKeptToItsFirst64Bytes) {
  const std::string longer(100, 'n');
  std::string seen;
  platform::spawn_named(longer, [&] { seen = platform::thread_name(); }).join();
  EXPECT_EQ(seen, longer.substr(0, 64));
}

}  // namespace
