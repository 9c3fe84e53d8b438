#pragma once
// The command line of tolv-mgr: one command per invocation, its result on standard output or
// one failure line on standard error, and the exit code.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "manager/manager.hpp"
#include "manager/settings.hpp"

namespace tolv_mgr {

enum class Command : std::uint8_t {
  MonitoringOn,
  MonitoringOff,
  MonitoringStatus,
  RetentionRun,
  Status,
  Serve,
  Help,
  Unrecognised,
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Exact byte comparisons; words after the deciding ones are ignored.
Command parse_command(std::span<const std::string_view> words);

// Runs one of the store commands against a manager whose store is open; the result line.
ResidentResult<std::string> run_command(Command command, Manager& manager, double now);

// The usage text, without a line feed after its last line.
std::string_view usage_text();

// The process entry: parses, runs, prints and returns the exit code. `serve` never returns.
int run_cli(int argc, char** argv);

}  // namespace tolv_mgr
