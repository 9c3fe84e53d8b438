/*
 * Reads the system's wall clock as Unix time in three units, and wraps thread sleep and the
 * process id.
 */
#include "platform/clock.hpp"

#include <unistd.h>

#include <thread>

namespace platform {

std::int64_t unix_now_nanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

double unix_now_seconds() {
  std::int64_t ns = unix_now_nanos();
  // A clock set before 1970 reads as 0.0. Whole seconds and the rest are converted apart:
  // 1'500'000'000 ns gives 1 + 0.5.
  if (ns < 0) return 0.0;
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace platform
