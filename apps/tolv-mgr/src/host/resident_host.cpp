#include <platform/utf8.hpp>

#include <platform/decimal.hpp>

#include "host/resident_host.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <vector>

#include <DovizidirizOdi/error.hpp>
#include <DovizidirizOdi/install_key.hpp>
#include <fmt/format.h>
#include <platform/files.hpp>
#include <platform/net.hpp>

#include "host/control_channel.hpp"
#include "host/http_read_api.hpp"
#include "host/read_views.hpp"
#include "host/text.hpp"

namespace tolv_mgr {
namespace fs = std::filesystem;

namespace {

void print_stderr(const std::string& line) { std::fputs(line.c_str(), stderr); }

const std::string* lookup(const platform::EnvSnapshot& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

// A token file holds one line; anything larger (or a FIFO, a device) is not one.
constexpr std::uint64_t kTokenFileMaxBytes = 64 * 1024;

// The token file's content without surrounding white space; empty when the file is missing,
// unreadable, not a small regular file, not UTF-8 or blank.
std::string read_token_file(const fs::path& path) {
  auto text = platform::read_small_file(path, kTokenFileMaxBytes);
  if (!text || !platform::utf8::valid(*text)) return {};
  return std::string(host_text::trim(*text));
}

}  // namespace

std::uint16_t parse_http_port(std::string_view text) {
  return static_cast<std::uint16_t>(platform::parse_unsigned_decimal(text, 65535).value_or(kDefaultHttpPort));
}

fs::path store_dir(const std::string& store_path) {
  if (store_path.empty()) return ".";
  fs::path p(store_path);
  // A trailing separator names the same entry as without it.
  while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  if (!p.has_relative_path()) return ".";  // a root has no parent
  return p.parent_path();
}

ResidentHostConfig ResidentHostConfig::from_env() { return from_env(platform::env_snapshot()); }

ResidentHostConfig ResidentHostConfig::from_env(const platform::EnvSnapshot& env) {
  ResidentHostConfig c;
  c.stats = StatsConfig::from_env(env);
  const fs::path dir = store_dir(c.stats.store_path);

  const std::string* port = lookup(env, "TOLV_MGR_HTTP_PORT");
  c.port_explicit = port && !port->empty();
  c.http_port = c.port_explicit ? parse_http_port(*port) : kDefaultHttpPort;

  const std::string* token = lookup(env, "TOLV_MGR_CONTROL_TOKEN");
  c.control_token = token && !token->empty() ? *token : read_token_file(dir / "control.token");

  const std::string* socket = lookup(env, "TOLV_MGR_CONTROL_SOCKET");
  c.control_socket = socket ? *socket : (dir / "control.sock").string();

  const std::string* estates = lookup(env, "TOLV_MGR_ESTATES_DIR");
  c.estates_dir = estates ? fs::path(*estates) : dir / "estates";
  return c;
}

fs::path data_dir() {
  if (auto v = platform::env_get("TOLVANE_DATA_DIR"); v && !v->empty() && platform::utf8::valid(*v)) return *v;
  if (auto v = platform::env_get("LOCALAPPDATA"); v && platform::utf8::valid(*v)) return fs::path(*v) / "Tolvane";
  return platform::local_app_data_dir() / "Tolvane";
}

fs::path port_file_path() { return data_dir() / "mgr.port"; }

// ---- host ---------------------------------------------------------------------------------------

ResidentHost::ResidentHost(ResidentHostConfig config, double started_at)
    : config_(std::move(config)),
      manager_(std::make_shared<platform::PoisonableMutex<Manager>>(Manager(config_.stats))),
      registry_(std::make_shared<platform::PoisonableMutex<EstateRegistry>>(
          EstateRegistry::create(config_.estates_dir))),
      started_at_(started_at),
      views_(default_read_views()) {}

ResidentHost::~ResidentHost() = default;

std::unique_ptr<ResidentHost> ResidentHost::create(ResidentHostConfig config, double started_at) {
  return std::unique_ptr<ResidentHost>(new ResidentHost(std::move(config), started_at));
}

void ResidentHost::set_read_views(std::shared_ptr<ReadViews> views) { views_ = std::move(views); }

ResidentResult<void> ResidentHost::start() {
  // A client that hangs up in the middle of a reply must not end the process.
  platform::ignore_sigpipe();

  // The estates directory is the owner's alone, like every file in it.
  if (auto made = platform::create_private_directories(config_.estates_dir); !made) {
    return std::unexpected(ResidentError::storage(fmt::format(
        "create estates directory {} failed: {}", dovizidiriz_odi::quote_text(config_.estates_dir.string()), made.error())));
  }
  // The key is only made sure of: the storage kit finds db.key beside each estate database.
  if (auto key = dovizidiriz_odi::load_or_create_install_key(config_.estates_dir); !key)
    // The key error reaches the user as its display text ("backend error: install key at ...").
    return std::unexpected(ResidentError::storage(key.error().message()));
  // Estates are not opened again after a restart; one whose destroy a kill cut short would
  // keep its texts without anyone knowing, so the start says so (naming files, opening none).
  for (const auto& line : cut_short_destroy_reports(config_.estates_dir)) print_stderr(line + "\n");

  {
    if (auto opened = holding(*manager_, [](Manager& m) { return m.open_store(); }); !opened)
      return std::unexpected(opened.error());
    // A process killed between writing the prefs under a temporary name and renaming it over
    // leaves the temporary behind; a minute is far longer than any write takes.
    platform::remove_stale_temporaries(prefs_path(config_.stats.store_path), std::chrono::seconds(60));
  }

  std::vector<std::uint16_t> candidates;
  if (config_.port_explicit) {
    candidates.push_back(config_.http_port);
  } else {
    for (unsigned i = 0; i <= 100; ++i)
      candidates.push_back(static_cast<std::uint16_t>(std::min<unsigned>(config_.http_port + i, 65535)));
  }
  std::shared_ptr<HttpReadApi> api;
  std::string last_error = "no bindable port";
  for (std::uint16_t candidate : candidates) {
    auto server = HttpReadApi::create(manager_, registry_, candidate, config_.control_token, started_at_, views_);
    if (auto started = server->start(); !started) {
      // The system's text names no port; a user needs the address, the port and the setting
      // that chose it to know what to change.
      const std::string chosen_by =
          config_.port_explicit
              ? std::string("TOLV_MGR_HTTP_PORT")
              : fmt::format("the last of ports {} to {}, TOLV_MGR_HTTP_PORT unset", candidates.front(), candidates.back());
      last_error = fmt::format("{}:{} ({}): {}", kHttpAddress, candidate, chosen_by, started.error());
      continue;
    }
    if (candidate != config_.http_port)
      print_stderr(fmt::format("tolv-mgr: port {} busy; hunted to {}\n", config_.http_port, candidate));
    config_.http_port = candidate;
    api = std::move(server);
    break;
  }
  if (!api) return std::unexpected(ResidentError::storage(fmt::format("HTTP read-API bind failed: {}", last_error)));

  // The pipe's file lives in the user's private runtime directory; one that others could enter
  // refuses the start rather than let another user take the endpoint.
  auto endpoint = control_pipe_path(config_.control_socket);
  if (!endpoint) {
    api->stop();
    return std::unexpected(ResidentError::storage(fmt::format("control channel: {}", endpoint.error())));
  }
  auto channel = ControlChannel::bind(*endpoint, api, std::make_shared<std::atomic<bool>>(false));
  if (!channel) {
    api->stop();
    return std::unexpected(ResidentError::storage(
        fmt::format("control channel bind failed at {}: {}", endpoint->string(), channel.error())));
  }

  const std::uint16_t bound = api->bound_port() != 0 ? api->bound_port() : api->port();
  const fs::path port_file = port_file_path();
  // The data directory is the owner's alone whatever the umask: another local user who could
  // replace mgr.port, or plant daemon.port (which the read views trust to find the daemon),
  // would point this host's clients, or this host, at a port of their choosing. A failure here
  // shows in the port file's write below.
  if (port_file.has_parent_path()) (void)platform::create_private_directories(port_file.parent_path());
  if (auto w = platform::replace_file(port_file, fmt::format("{}\n", bound), 0600); !w)
    print_stderr(fmt::format("tolv-mgr: cannot write port file {}: {} (continuing)\n", port_file.string(), w.error()));

  http_ = std::move(api);
  control_channel_ = std::move(*channel);
  return {};
}

std::uint16_t ResidentHost::http_port() const {
  if (!http_) return config_.http_port;
  return http_->bound_port() != 0 ? http_->bound_port() : http_->port();
}

ResidentResult<std::uint64_t> ResidentHost::retention_tick(double now) {
  return run_retention_pass(*manager_, now);
}

}  // namespace tolv_mgr
