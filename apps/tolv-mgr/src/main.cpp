#include <execinfo.h>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "platform/memory.hpp"

int main(int argc, char** argv) {
  // glibc loads the unwinder's entry points lazily, with a dlopen, the first time an exception
  // crosses one of its own frames (std::call_once, a thread's cleanup) or a backtrace is
  // taken; that load needs memory, and when memory has run out it ends the process ("libgcc_s.so.1
  // must be installed for unwinding to work") instead of letting the exception through. Taken
  // once here, before memory can run out, the load is done and kept.
  void* frame[1];
  (void)backtrace(frame, 1);
  for (const auto& line : platform::bound_reservations()) fmt::print(stderr, "tolv-mgr: {}\n", line);
  return tolv_mgr::run_cli(argc, argv);
}
