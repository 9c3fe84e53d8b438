#pragma once
// The client of the Ovra daemon, the sibling process that hosts estates for agents: one plain
// HTTP/1.0 GET per question on a new loopback connection, every failure turned into no answer.
//
// The daemon is found anew on each request: OVRA_MCP_API_BASE ("http://<host>:<port>", any
// path ignored), else the port in daemon.port in the data directory with 127.0.0.1, else
// 127.0.0.1:4242. Only numeric loopback hosts are taken from the setting, so no request ever
// leaves the machine.
//
// The manager's mutex is held around both calls, so each has one overall bound: the connect
// timeout, then one deadline for sending the request and reading the whole reply (a peer that
// trickles bytes cannot stretch it).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "payloads/api_payloads.hpp"

namespace tolv_mgr {

inline constexpr std::string_view kDaemonApiBaseVar = "OVRA_MCP_API_BASE";
inline constexpr std::string_view kDaemonPortFile = "daemon.port";
// A port file holds a number and a line feed; a larger one is not a port file.
inline constexpr std::uint64_t kPortFileMaxBytes = 32;
inline constexpr std::string_view kDaemonDefaultHost = "127.0.0.1";
inline constexpr std::uint16_t kDaemonDefaultPort = 4242;
inline constexpr std::chrono::milliseconds kDaemonConnectTimeout{3000};
// Sending the request and reading the whole reply, together.
inline constexpr std::chrono::milliseconds kDaemonExchangeTimeout{5000};
// A reply of this many bytes or more is refused.
inline constexpr std::size_t kDaemonReplyLimit = 10485760;

struct DaemonEndpoint {
  std::string host;  // "127.0.0.1", or an IPv6 address in brackets
  std::uint16_t port = 0;  // never 0

  bool operator==(const DaemonEndpoint&) const = default;
};

struct DaemonClientOptions {
  std::chrono::milliseconds connect_timeout = kDaemonConnectTimeout;
  std::chrono::milliseconds exchange_timeout = kDaemonExchangeTimeout;
  // The data directory holding daemon.port, asked on every request; without it the port file
  // is not consulted.
  std::function<std::filesystem::path()> data_dir;
  // Reads one variable of the live environment; the process environment when not set.
  std::function<std::optional<std::string>(std::string_view)> env;
};

class OvraDaemonClient {
 public:
  OvraDaemonClient() : OvraDaemonClient(DaemonClientOptions{}) {}
  explicit OvraDaemonClient(DaemonClientOptions options);

  // Where the daemon is now; never fails.
  DaemonEndpoint endpoint() const;
  // The body of a 200 reply to GET `path`, or nothing.
  std::optional<std::string> get(const DaemonEndpoint& endpoint, std::string_view path) const;
  // The daemon's listing of the estates it hosts, or nothing.
  std::optional<EstateAdminPayload> admin_estates() const;
  // The daemon's lattice counts with labels; `pending` and no addresses when it gives none.
  LatticeSnapshotPayload lattice_snapshot() const;

  const DaemonClientOptions& options() const noexcept { return options_; }

 private:
  DaemonClientOptions options_;
};

// Each address with the lattice classifier's label of its code, in the same order.
std::vector<LatticeAddressPayload> label_lattice_addresses(const std::vector<DaemonLatticeAddress>& addresses);

// "http://" then host ":" port, up to the first "/"; the host a numeric loopback address, the
// port 1..65535 (digits with an optional "+"). Anything else is none.
std::optional<DaemonEndpoint> parse_api_base(std::string_view base);
// Decimal digits with an optional leading "+", 1..65535.
std::optional<std::uint16_t> parse_daemon_port(std::string_view text);
// The body of a whole reply whose status is 200: everything after the first blank line (none
// there: empty). Nothing for any other status line.
std::optional<std::string> body_of_reply(std::string_view reply);

}  // namespace tolv_mgr
