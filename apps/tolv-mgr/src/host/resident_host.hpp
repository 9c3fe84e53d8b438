#pragma once
// The resident host of `tolv-mgr serve`: the serve settings, the shared state (manager and
// estate registry), the start sequence (installation key, stats store, loopback HTTP server
// with port hunting, control pipe, port file) and the retention tick of the serve loop.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <platform/env.hpp>

#include "host/shared_state.hpp"
#include "manager/settings.hpp"

namespace tolv_mgr {

class HttpReadApi;
class ControlChannel;
class ReadViews;

inline constexpr std::uint16_t kDefaultHttpPort = 4200;

struct ResidentHostConfig {
  StatsConfig stats;
  std::uint16_t http_port = kDefaultHttpPort;  // the port to bind, or the first of the hunt
  bool port_explicit = false;                  // TOLV_MGR_HTTP_PORT was non-empty: no hunting
  std::string control_token;                   // empty: every HTTP control request is refused
  std::string control_socket;                  // names the control pipe's file in the runtime directory
  std::filesystem::path estates_dir;

  // Takes its own snapshot of the process environment. Never fails.
  static ResidentHostConfig from_env();
  // Builds the settings from `env`; reads control.token beside the store when no token is set.
  static ResidentHostConfig from_env(const platform::EnvSnapshot& env);
};

// The port rule of TOLV_MGR_HTTP_PORT: an optional "+" and decimal digits up to 65535;
// anything else gives 4200.
std::uint16_t parse_http_port(std::string_view text);

// The directory holding the store's side files: the parent of the store path, "." when the
// path has none.
std::filesystem::path store_dir(const std::string& store_path);

// The data directory of the port files, read from the live environment on every call:
// TOLVANE_DATA_DIR when set and non-empty, else the local application-data directory joined
// with "Tolvane".
std::filesystem::path data_dir();
// data_dir() joined with "mgr.port".
std::filesystem::path port_file_path();

class ResidentHost {
 public:
  // Builds the host over `config` with no store open and nothing started. `started_at` is
  // seconds since the Unix epoch (0 before 1970). Never fails; opens nothing.
  static std::unique_ptr<ResidentHost> create(ResidentHostConfig config, double started_at);

  ~ResidentHost();
  ResidentHost(const ResidentHost&) = delete;
  ResidentHost& operator=(const ResidentHost&) = delete;

  // Installation key, stats store (removing stale prefs temporaries), HTTP server (hunting a
  // free port unless one was given), control pipe, port file. The first failure ends the
  // start; the store opened before it stays open, a server started before it is stopped.
  ResidentResult<void> start();

  // The port clients must use: the bound port once started, else the configured one.
  std::uint16_t http_port() const;

  // One retention pass, the manager's lock held for one bounded step at a time so that the
  // read routes and the pipe are served meanwhile. A poisoned lock throws (ends the thread).
  ResidentResult<std::uint64_t> retention_tick(double now);

  const ResidentHostConfig& config() const { return config_; }
  double started_at() const { return started_at_; }
  const SharedManager& manager() const { return manager_; }
  const SharedRegistry& registry() const { return registry_; }

  // Replaces the views behind the read routes; takes effect at start.
  void set_read_views(std::shared_ptr<ReadViews> views);
  // The started HTTP server and control pipe; null before a successful start.
  const std::shared_ptr<HttpReadApi>& http() const { return http_; }
  const ControlChannel* control_channel() const { return control_channel_.get(); }

 private:
  ResidentHost(ResidentHostConfig config, double started_at);

  ResidentHostConfig config_;
  SharedManager manager_;
  SharedRegistry registry_;
  double started_at_ = 0.0;
  std::shared_ptr<ReadViews> views_;
  std::shared_ptr<HttpReadApi> http_;
  std::unique_ptr<ControlChannel> control_channel_;
};

}  // namespace tolv_mgr
