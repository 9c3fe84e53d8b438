#include <platform/utf8.hpp>

#include "host/control_channel.hpp"

#include <array>
#include <new>
#include <system_error>

#include <DezaradudIrodo/simhash.hpp>
#include <fmt/format.h>
#include <platform/clock.hpp>
#include <platform/thread.hpp>

#include "host/control_router.hpp"
#include "host/text.hpp"

namespace tolv_mgr {

std::string control_pipe_name(std::string_view socket_path) {
  return fmt::format("tolvane-mgr-{:016x}.sock", dezaradud_irodo::fnv1a64(socket_path));
}

std::expected<std::filesystem::path, std::string> control_pipe_path(std::string_view socket_path,
                                                                    const platform::EnvSnapshot* env) {
  auto dir = platform::private_runtime_dir("tolvane-mgr-", env);
  if (!dir) return std::unexpected(dir.error());
  return *dir / control_pipe_name(socket_path);
}

PipeRequest parse_pipe_line(std::string_view line) {
  const std::string text = platform::utf8::lossy(line);
  const std::size_t tab = text.find('\t');
  PipeRequest req;
  req.path = std::string(host_text::trim(std::string_view(text).substr(0, tab)));
  if (tab != std::string::npos) req.body = text.substr(tab + 1);
  return req;
}

std::optional<std::string> read_pipe_line(platform::Socket& conn, platform::Deadline deadline) {
  std::string buf;
  std::array<char, kPipeReadChunk> chunk;
  for (;;) {
    auto n = conn.read_some(chunk.data(), chunk.size(), deadline);
    if (!n) return std::nullopt;
    if (*n == 0) {
      if (buf.empty()) return std::nullopt;
      return buf;
    }
    const std::size_t searched = buf.size();
    buf.append(chunk.data(), *n);
    const std::size_t lf = buf.find('\n', searched);
    if (lf != std::string::npos) {
      buf.resize(lf);
      return buf;
    }
    if (buf.size() > kPipeMaxLine) return std::nullopt;
  }
}

bool pipe_peer_allowed(std::uint32_t peer_uid, std::uint32_t host_uid) {
  return peer_uid == host_uid || peer_uid == 0;
}

std::expected<std::unique_ptr<ControlChannel>, std::string> ControlChannel::bind(
    std::filesystem::path endpoint, std::shared_ptr<HttpReadApi> api, std::shared_ptr<std::atomic<bool>> running) {
  auto listener = platform::local_listen(endpoint);
  if (!listener) return std::unexpected(listener.error());
  running->store(true);
  std::unique_ptr<ControlChannel> channel(new ControlChannel(endpoint, api, running));
  auto owned = std::make_shared<platform::Listener>(std::move(*listener));
  try {
    std::thread t = platform::spawn_named("tolv-mgr.ControlChannel.accept", [owned, api, running]() {
      serve_loop(std::move(*owned), api, running);
    });
    std::lock_guard lock(channel->thread_mutex_);
    channel->thread_ = std::move(t);
  } catch (const std::system_error& e) {
    running->store(false);
    std::error_code ec;
    std::filesystem::remove(endpoint, ec);
    return std::unexpected(std::string(e.what()));
  }
  return channel;
}

ControlChannel::~ControlChannel() { stop(); }

void ControlChannel::stop() {
  running_->store(false);
  std::optional<std::thread> t;
  {
    std::lock_guard lock(thread_mutex_);
    t.swap(thread_);
  }
  if (!t) return;
  if (t->joinable()) t->join();
  // The file is this channel's own: its directory is private to the user.
  std::error_code ec;
  std::filesystem::remove(endpoint_, ec);
}

void ControlChannel::serve_loop(platform::Listener listener, std::shared_ptr<HttpReadApi> api,
                                std::shared_ptr<std::atomic<bool>> running) {
  for (;;) {
    // Waits up to the polling interval; a client that arrives meanwhile is taken at once.
    auto accepted = listener.accept_for(std::chrono::milliseconds(20));
    if (!running->load()) return;
    if (!accepted) {
      // Descriptor exhaustion keeps the listener readable: back off instead of spinning.
      platform::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!*accepted) continue;
    // Memory running out while a request is served closes that connection without a reply;
    // the pipe goes on serving the next one.
    try {
      serve_connection(*api, std::move(**accepted));
    } catch (const std::bad_alloc&) {
    }
  }
}

void ControlChannel::serve_connection(HttpReadApi& api, platform::Socket conn,
                                      std::chrono::milliseconds read_timeout) {
  // The socket file sits in a directory only this user may enter; the peer's user is checked
  // still, so a file descriptor passed on to another user's process is no way in.
  auto uid = platform::peer_uid(conn);
  if (!uid || !pipe_peer_allowed(*uid, platform::current_uid())) return;
  auto line = read_pipe_line(conn, platform::deadline_in(read_timeout));
  if (!line) return;
  const PipeRequest req = parse_pipe_line(*line);
  ControlReply reply = route_control(api.manager(), api.registry(), req.path, req.body);
  reply.body.push_back('\n');
  (void)conn.write_all(reply.body, platform::deadline_in(kPipeWriteTimeout));
}

}  // namespace tolv_mgr
