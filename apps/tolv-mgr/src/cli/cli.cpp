/*
 * Turns the program arguments into one command, carries it out and maps the outcome to an exit
 * code. run_cli settles help, serve and unrecognised input itself; for the other commands it
 * builds a Manager from the environment, opens its store, calls run_command and closes the store
 * again. Those commands hand back a result line or a ResidentError, which run_cli then prints.
 * serve takes its own path through run_serve, which blocks for as long as the process lives.
 */
#include "cli/cli.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <platform/clock.hpp>

#include "host/resident_host.hpp"

namespace tolv_mgr {

namespace {

constexpr std::string_view kUsage =
    "tolv-mgr - the observer/manager of Tolvane\n"
    "\n"
    "USAGE:\n"
    "  tolv-mgr <command>\n"
    "\n"
    "COMMANDS:\n"
    "  monitoring on        Enable monitoring fleet-wide (broadcast to consumers)\n"
    "  monitoring off       Disable monitoring fleet-wide\n"
    "  monitoring status    Print the current monitoring state (ON/OFF)\n"
    "  retention run        Run one retention pass now (roll off old samples)\n"
    "  status               Print the full status surface\n"
    "  serve                Run the resident host: loopback HTTP read-API +\n"
    "                      gated UDS control channel + retention loop (blocks)\n"
    "  help                 Print this message\n"
    "\n"
    "ENVIRONMENT:\n"
    "  TOLV_MGR_STORE                      Override the stats-store path\n"
    "  TOLV_MGR_RETENTION_SECONDS          Retention window in seconds (default 604800 = 7d)\n"
    "  TOLV_MGR_RETENTION_CADENCE_SECONDS  Resident retention-loop cadence (default 3600 = 1h)\n"
    "  TOLV_MGR_HTTP_PORT                  Loopback HTTP read-API port (serve; default 4200)\n"
    "  TOLV_MGR_CONTROL_TOKEN              Bearer token gating HTTP control (serve; required, >=16 chars)\n"
    "  TOLV_MGR_CONTROL_SOCKET             UDS path for the gated control channel (serve)\n"
    "  TOLV_MGR_ESTATES_DIR                Admin-plane estates directory (serve)";

constexpr std::size_t kStatusRecentEvents = 20;

// Writes the whole text and a line feed, and flushes, so that nothing is lost should the
// process end abruptly afterwards (serve is ended by a signal).
void print_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Moves the store out of what the manager returned, and turns an absent store into not_started, so
// that the monitoring commands all report that case alike.
ResidentResult<StatsStore> open_store_of(Manager& manager) {
  auto store = manager.store();
  if (!store) return std::unexpected(ResidentError::not_started());
  return std::move(*store);
}

// run_cli has no break after its call to this function, so it must stay without a return.
[[noreturn]] void run_serve() {
  ResidentHostConfig settings = ResidentHostConfig::from_env();
  // Read before settings is moved into the host. The floor of 1 matters: with a cadence of 0 the
  // sleeping loop below would be skipped and the retention passes would run back to back.
  const std::int64_t pause_secs = std::max<std::int64_t>(settings.stats.retention_cadence_secs, 1);
  std::unique_ptr<ResidentHost> host = ResidentHost::create(std::move(settings), platform::unix_now_seconds());
  if (auto started = host->start(); !started) {
    print_line(stderr, fmt::format("tolv-mgr: cannot start resident host: {}", started.error().structural()));
    // std::exit does not destroy local variables, so the host has to be released by hand first.
    host.reset();
    std::exit(kExitFailure);
  }
  print_line(stderr, fmt::format("tolv-mgr: resident host serving (HTTP :{})", host->http_port()));
  // The process has no orderly end: it runs until it is killed. A failed pass is retried at
  // the next tick.
  for (;;) {
    // In slices of a day, so that any cadence the settings allow converts without overflow.
    for (std::int64_t left = pause_secs; left > 0;) {
      // A cadence of 200000 seconds sleeps 86400, 86400 and then 27200 seconds before the next
      // pass.
      const std::int64_t slice = std::min<std::int64_t>(left, 86400);
      platform::sleep_for(std::chrono::seconds(slice));
      left -= slice;
    }
    (void)host->retention_tick(platform::unix_now_seconds());
  }
}

}  // namespace

std::string_view usage_text() { return kUsage; }

// No words at all mean Help and so exit code 0, whereas an unknown word ends in kExitUsage. The
// help spellings count only as the first word: "status --help" runs status.
Command parse_command(std::span<const std::string_view> words) {
  if (words.empty()) return Command::Help;
  const std::string_view first = words[0];
  if (first == "-h" || first == "help" || first == "--help") return Command::Help;
  if (first == "serve") return Command::Serve;
  if (first == "status") return Command::Status;
  if (first == "retention") {
    // The size is tested before words[1] is read, so a bare "retention" is unrecognised rather
    // than an access past the end.
    return words.size() >= 2 && words[1] == "run" ? Command::RetentionRun : Command::Unrecognised;
  }
  if (first == "monitoring") {
    if (words.size() < 2) return Command::Unrecognised;
    if (words[1] == "on") return Command::MonitoringOn;
    if (words[1] == "off") return Command::MonitoringOff;
    if (words[1] == "status") return Command::MonitoringStatus;
  }
  return Command::Unrecognised;
}

// Brings errors from the store and from the manager into the one type ResidentError. `now` matters
// only to the retention and status commands.
ResidentResult<std::string> run_command(Command command, Manager& manager, double now) {
  switch (command) {
    case Command::MonitoringOn:
    case Command::MonitoringOff: {
      auto store = open_store_of(manager);
      if (!store) return std::unexpected(std::move(store.error()));
      const bool on = command == Command::MonitoringOn;
      if (auto s = store->set_monitoring(on); !s) return std::unexpected(ResidentError::from_storage(s.error()));
      // Names the state that was asked for, once the store has accepted it; it is not read back.
      return std::string(on ? "monitoring: ON" : "monitoring: OFF");
    }
    case Command::MonitoringStatus: {
      auto store = open_store_of(manager);
      if (!store) return std::unexpected(std::move(store.error()));
      auto on = store->monitoring_enabled();
      if (!on) return std::unexpected(ResidentError::from_storage(on.error()));
      return fmt::format("monitoring: {}", *on ? "ON" : "OFF");
    }
    case Command::RetentionRun: {
      auto removed = manager.retention_pass(now);
      if (!removed) return std::unexpected(std::move(removed.error()));
      return fmt::format("retention: rolled off {} rows", *removed);
    }
    case Command::Status: {
      auto surface = manager.status_surface(now, kStatusRecentEvents);
      if (!surface) return std::unexpected(std::move(surface.error()));
      return render_status_report(*surface);
    }
    case Command::Serve:
    case Command::Help:
    case Command::Unrecognised:
      break;
  }
  // Only the store commands reach a manager; the others are settled by run_cli.
  return std::unexpected(ResidentError::not_started());
}

int run_cli(int argc, char** argv) {
  std::vector<std::string_view> words;
  // Starts at 1 to leave out the program name. The words are views into argv, so nothing is
  // copied.
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  const Command command = parse_command(words);

  // Nothing below reads the environment or touches a file before the command is known.
  switch (command) {
    case Command::Help:
      print_line(stdout, usage_text());
      return kExitOk;
    case Command::Unrecognised:
      print_line(stderr, usage_text());
      return kExitUsage;
    case Command::Serve:
      run_serve();
    default:
      break;
  }

  // Only the monitoring, retention and status commands get this far; the switch above has dealt
  // with the rest.
  Manager manager(StatsConfig::from_process_env());
  if (auto opened = manager.open_store(); !opened) {
    print_line(stderr, fmt::format("tolv-mgr: cannot open store: {}", opened.error().structural()));
    return kExitFailure;
  }
  auto result = run_command(command, manager, platform::unix_now_seconds());
  // Closed before the result is examined, so that success and failure both pass through here. The
  // result owns its string and does not need the store any more.
  manager.close_store();
  if (!result) {
    print_line(stderr, fmt::format("tolv-mgr: {}", result.error().structural()));
    return kExitFailure;
  }
  print_line(stdout, *result);
  return kExitOk;
}

}  // namespace tolv_mgr
