#include "views/daemon_client.hpp"

#include <array>

#include <RazozuzAre/lattice.hpp>
#include <fmt/format.h>
#include <platform/decimal.hpp>
#include <platform/env.hpp>
#include <platform/files.hpp>
#include <platform/net.hpp>
#include <platform/utf8.hpp>

#include "views/loopback_address.hpp"

namespace tolv_mgr {

namespace {

constexpr std::string_view kHttpPrefix = "http://";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Not platform::utf8::trim_white_space: the port file is read as bytes, with no UTF-8 check, and
// only ASCII white space around the digits is dropped; a no-break or ideographic space there
// leaves the file unusable, while the Unicode trim (control token, lease, request headers)
// would take it.
std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::uint16_t> parse_daemon_port(std::string_view text) {
  auto v = platform::parse_unsigned_decimal(text, 65535);
  if (!v || *v == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<DaemonEndpoint> parse_api_base(std::string_view base) {
  if (!base.starts_with(kHttpPrefix)) return std::nullopt;
  std::string_view authority = base.substr(kHttpPrefix.size());
  authority = authority.substr(0, authority.find('/'));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = authority.substr(0, colon);
  auto port = parse_daemon_port(authority.substr(colon + 1));
  if (host.empty() || !port) return std::nullopt;
  // The daemon is a sibling on this machine: any other host would send the manager's
  // requests elsewhere, so it is treated like any other unusable value.
  if (!is_loopback_host(host)) return std::nullopt;
  return DaemonEndpoint{std::string(host), *port};
}

std::optional<std::string> body_of_reply(std::string_view reply) {
  const auto head_end = reply.find(kHeadEnd);
  const std::string_view head = head_end == std::string_view::npos ? reply : reply.substr(0, head_end);
  std::string_view status_line = head.substr(0, head.find('\n'));
  if (status_line.ends_with('\r')) status_line.remove_suffix(1);
  // Fields are split at every single space, so a doubled space leaves an empty field.
  const auto first_space = status_line.find(' ');
  if (first_space == std::string_view::npos) return std::nullopt;
  std::string_view code = status_line.substr(first_space + 1);
  code = code.substr(0, code.find(' '));
  auto status = platform::parse_unsigned_decimal(code, 65535);
  if (!status || *status != 200) return std::nullopt;
  if (head_end == std::string_view::npos) return std::string();
  return std::string(reply.substr(head_end + kHeadEnd.size()));
}

OvraDaemonClient::OvraDaemonClient(DaemonClientOptions options) : options_(std::move(options)) {
  if (!options_.env) options_.env = [](std::string_view name) { return platform::env_get(name); };
}

DaemonEndpoint OvraDaemonClient::endpoint() const {
  if (auto base = options_.env(kDaemonApiBaseVar); base && platform::utf8::valid(*base)) {
    if (auto ep = parse_api_base(*base)) return *ep;
  }
  if (options_.data_dir) {
    // Bounded and never blocking: the file is read on every request, under the manager's lock,
    // and a FIFO or a device planted there must neither hang nor fill the host.
    if (auto text = platform::read_small_file(options_.data_dir() / kDaemonPortFile, kPortFileMaxBytes)) {
      if (auto port = parse_daemon_port(trim_ascii_space(*text))) {
        return DaemonEndpoint{std::string(kDaemonDefaultHost), *port};
      }
    }
  }
  return DaemonEndpoint{std::string(kDaemonDefaultHost), kDaemonDefaultPort};
}

std::optional<std::string> OvraDaemonClient::get(const DaemonEndpoint& endpoint, std::string_view path) const {
  if (endpoint.port == 0 || !is_loopback_host(endpoint.host)) return std::nullopt;
  auto sock = platform::tcp_connect(socket_host(endpoint.host), endpoint.port, options_.connect_timeout);
  if (!sock) return std::nullopt;

  const platform::Deadline deadline = platform::deadline_in(options_.exchange_timeout);
  const std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: {}:{}\r\nConnection: close\r\n\r\n", path,
                                          endpoint.host, endpoint.port);
  if (!sock->write_all(request, deadline)) return std::nullopt;

  std::string reply;
  std::array<char, 65536> buf;
  for (;;) {
    auto n = sock->read_some(buf.data(), buf.size(), deadline);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    reply.append(buf.data(), *n);
    if (reply.size() >= kDaemonReplyLimit) return std::nullopt;
  }
  return body_of_reply(reply);
}

std::optional<EstateAdminPayload> OvraDaemonClient::admin_estates() const {
  auto body = get(endpoint(), "/api/admin/estates");
  if (!body) return std::nullopt;
  auto listing = EstateAdminPayload::from_json(*body);
  if (!listing) return std::nullopt;
  return std::move(*listing);
}

LatticeSnapshotPayload OvraDaemonClient::lattice_snapshot() const {
  LatticeSnapshotPayload snapshot;
  snapshot.pending = true;
  auto body = get(endpoint(), "/api/lattice");
  if (!body) return snapshot;
  auto answer = DaemonLatticePayload::from_json(*body);
  if (!answer) return snapshot;
  snapshot.pending = false;
  snapshot.addresses = label_lattice_addresses(answer->addresses);
  return snapshot;
}

std::vector<LatticeAddressPayload> label_lattice_addresses(const std::vector<DaemonLatticeAddress>& addresses) {
  std::vector<LatticeAddressPayload> out;
  out.reserve(addresses.size());
  for (const DaemonLatticeAddress& a : addresses) {
    out.push_back(LatticeAddressPayload{a.code, lattice::fdc_label(a.code), a.count});
  }
  return out;
}

}  // namespace tolv_mgr
