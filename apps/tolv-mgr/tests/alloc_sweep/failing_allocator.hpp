#pragma once
// A process-wide allocator for the allocation-failure sweep: it replaces the global operator
// new and delete (every form) and gives SQLite counting memory methods, so that the C++ heap and
// SQLite draw from one count. Once armed, the K-th counted allocation fails (operator new throws
// std::bad_alloc, its nothrow forms and SQLite's methods return null); in the under-lock mode the
// K-th of those made while the thread's innermost poisonable lock is of one kind (the type it
// guards); in the pressure mode every allocation of at least a size fails from the K-th on, for a
// while, then none does.
//
// Allocations of a thread marked exempt (the test's own thread: provisioning, the producer, the
// checks) are neither counted nor failed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace alloc_sweep {

// An allocation this large is rare and usually the one a holder most needs (a whole file's
// buffer, an index's table): the under-lock mode can fail these one by one.
inline constexpr std::size_t kLargeBytes = 64 * 1024;

enum class Mode : int { Off = 0, Count = 1, FailOnce = 2, Pressure = 3, UnderLock = 4 };

struct Arming {
  Mode mode = Mode::Count;
  std::uint64_t k = 0;  // the counted allocation that fails first (1-based)
  // FailOnce: when not 0, K counts only the allocations of exactly this many bytes.
  std::size_t only_size = 0;
  // Pressure: the smallest allocation that fails, and how long failures last from the K-th on.
  std::size_t pressure_min_bytes = 0;
  std::chrono::milliseconds pressure_for{0};
  // UnderLock: the kind of lock (the mangled name of the type it guards); K counts the allocations
  // made under it, or only those of at least kLargeBytes. With `pressure_for`, from the K-th on
  // every allocation under that kind fails, for that long (a spell on that lock's holders alone).
  std::string lock_kind{};
  bool large_only = false;
};

// Gives SQLite the counting methods; must run before sqlite3_initialize. Returns SQLite's code.
int install_sqlite_allocator();

void exempt_this_thread(bool exempt);
void arm(const Arming& a);
void disarm();
// Allocations counted since the last arm.
std::uint64_t counted();
// Of those, the ones made under a poisonable lock, by its kind (the mangled name of the type it
// guards), in the order the kinds were first seen; or only those of at least kLargeBytes.
std::vector<std::pair<std::string, std::uint64_t>> counted_under_locks(bool large_only = false);
// Allocations failed since the last arm.
std::uint64_t failures();
bool fired();
// The first frame of a symbolized backtrace ("  #12 name(args) at file:line" lines) that names the
// code that asked for memory, past the allocator, the standard library and SQLite; "" when none.
std::string first_asking_frame(std::string_view backtrace_text);
// The first failed allocation: its size, allocator, thread and a symbolized backtrace.
std::string describe_first_failure();

}  // namespace alloc_sweep
