#pragma once
// A process-wide allocator for the allocation-failure sweep: it replaces the global operator
// new and delete (every form) and gives SQLite counting memory methods, so that the C++ heap and
// SQLite draw from one count. Once armed, the K-th counted allocation fails (operator new throws
// std::bad_alloc, its nothrow forms and SQLite's methods return null); in the pressure mode every
// allocation of at least a size fails from the K-th on, for a while, then none does.
//
// Allocations of a thread marked exempt (the test's own thread: provisioning, the producer, the
// checks) are neither counted nor failed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace alloc_sweep {

enum class Mode : int { Off = 0, Count = 1, FailOnce = 2, Pressure = 3 };

struct Arming {
  Mode mode = Mode::Count;
  std::uint64_t k = 0;  // the counted allocation that fails first (1-based)
  // FailOnce: when not 0, K counts only the allocations of exactly this many bytes.
  std::size_t only_size = 0;
  // Pressure: the smallest allocation that fails, and how long failures last from the K-th on.
  std::size_t pressure_min_bytes = 0;
  std::chrono::milliseconds pressure_for{0};
};

// Gives SQLite the counting methods; must run before sqlite3_initialize. Returns SQLite's code.
int install_sqlite_allocator();

void exempt_this_thread(bool exempt);
void arm(const Arming& a);
void disarm();
// Allocations counted since the last arm.
std::uint64_t counted();
// Allocations failed since the last arm.
std::uint64_t failures();
bool fired();
// The first frame of a symbolized backtrace ("  #12 name(args) at file:line" lines) that names the
// code that asked for memory, past the allocator, the standard library and SQLite; "" when none.
std::string first_asking_frame(std::string_view backtrace_text);
// The first failed allocation: its size, allocator, thread and a symbolized backtrace.
std::string describe_first_failure();

}  // namespace alloc_sweep
