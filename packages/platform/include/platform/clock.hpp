#pragma once
// Wall-clock and monotonic time.
#include <chrono>
#include <cstdint>

namespace platform {

// Seconds since the Unix epoch as a 64-bit float; 0 when the clock reads before 1970.
double unix_now_seconds();
// Milliseconds since the Unix epoch (negative before 1970).
std::int64_t unix_now_millis();
// Nanoseconds since the Unix epoch.
std::int64_t unix_now_nanos();

using MonoClock = std::chrono::steady_clock;

void sleep_for(std::chrono::milliseconds d);

// The current process id.
std::uint32_t process_id();

}  // namespace platform
