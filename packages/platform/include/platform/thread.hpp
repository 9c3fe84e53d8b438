#pragma once
// Named threads. Linux keeps 15 bytes of a thread's kernel name, so the kernel gets a
// shortened form while the full name stays available for messages.
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace platform {

// Names the calling thread: the kernel name is the last 15 bytes that still read well
// (the full name's tail, e.g. "HttpReadApi.acc"), the full name is kept per thread.
void set_thread_name(std::string_view full_name);

// The full name given to set_thread_name on this thread (its first 64 bytes), or "" when none
// was given.
std::string_view thread_name();

// The kernel form of a full name (at most 15 bytes).
std::string kernel_thread_name(std::string_view full_name);

// Starts a thread that names itself and runs `body`. An exception escaping `body` is
// reported on standard error with the thread's name; it never reaches std::terminate. A thread
// that cannot start throws std::system_error (see thread_start_failed) or std::bad_alloc.
std::thread spawn_named(std::string name, std::function<void()> body);

// A failure to start a thread that says memory (or the process's thread allowance) ran out:
// glibc reports a stack it cannot map as EAGAIN, as it does for the thread limit.
bool thread_start_failed(const std::system_error& e);

// The number of CPUs the calling process may run on (its affinity mask; at least 1). Pools
// are sized from this, never from the machine's count.
unsigned available_parallelism();

}  // namespace platform
