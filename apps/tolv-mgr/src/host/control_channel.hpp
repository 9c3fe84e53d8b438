#pragma once
// The local control pipe: a stream socket file, named from the control socket setting, in the
// user's private runtime directory, through which programs of the host's own user send control
// requests without HTTP and without a token. One request line (path, TAB, body, line feed) per
// connection; one JSON reply line back.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <platform/env.hpp>
#include <platform/net.hpp>

#include "host/http_read_api.hpp"

namespace tolv_mgr {

inline constexpr std::size_t kPipeReadChunk = 16384;
inline constexpr std::size_t kPipeMaxLine = 65536;
// The pipe serves one client at a time on its own thread, so a client that sends nothing or
// trickles may hold it only this long, in all, before it is dropped.
inline constexpr std::chrono::seconds kPipeReadTimeout{10};
inline constexpr std::chrono::seconds kPipeWriteTimeout{10};

// "tolvane-mgr-" + the FNV-1a 64-bit hash of the path's bytes in 16 lower-case hex digits + ".sock".
std::string control_pipe_name(std::string_view socket_path);

// The pipe's socket file: control_pipe_name(socket_path) in the user's private runtime
// directory (XDG_RUNTIME_DIR, else "/tmp/tolvane-mgr-{uid}" made 0700). A directory that is
// not the user's own, or is open to others, is refused with a sentence saying so: another
// user could take the endpoint first and answer the user's programs in the host's name.
// Reads `env` when given, else the live environment.
std::expected<std::filesystem::path, std::string> control_pipe_path(std::string_view socket_path,
                                                                    const platform::EnvSnapshot* env = nullptr);

struct PipeRequest {
  std::string path;  // before the first TAB, trimmed of white space
  std::string body;  // after the first TAB, unchanged
};
// Splits a request line (without its line feed), decoded as lossy UTF-8.
PipeRequest parse_pipe_line(std::string_view line);

// Reads one request line from `conn`: the bytes before the first line feed, or everything
// sent before the end of the stream. None when nothing came, when more than 64 KiB arrived
// without a line feed, on a read error and when `deadline` passes.
std::optional<std::string> read_pipe_line(platform::Socket& conn, platform::Deadline deadline);

// True when a peer running as `peer_uid` may use the pipe of a host running as `host_uid`:
// the same user, or the system's administrator.
bool pipe_peer_allowed(std::uint32_t peer_uid, std::uint32_t host_uid);

class ControlChannel {
 public:
  // Creates the listening socket file at `endpoint` (a dead server's file there is replaced,
  // a live one fails the bind), sets `running` and starts the pipe thread. The error is the
  // system's text.
  static std::expected<std::unique_ptr<ControlChannel>, std::string> bind(
      std::filesystem::path endpoint, std::shared_ptr<HttpReadApi> api, std::shared_ptr<std::atomic<bool>> running);
  // Stops.
  ~ControlChannel();

  const std::filesystem::path& endpoint() const { return endpoint_; }

  // Ends the pipe thread (after the connection it is serving, if any, which its bounds keep
  // short), joins it and removes the socket file. The program itself never stops its channel;
  // tests and hosts of several channels do. Idempotent.
  void stop();

  // Serves one accepted connection start to end.
  static void serve_connection(HttpReadApi& api, platform::Socket conn,
                               std::chrono::milliseconds read_timeout = kPipeReadTimeout);

 private:
  ControlChannel(std::filesystem::path endpoint, std::shared_ptr<HttpReadApi> api,
                 std::shared_ptr<std::atomic<bool>> running)
      : endpoint_(std::move(endpoint)), api_(std::move(api)), running_(std::move(running)) {}
  static void serve_loop(platform::Listener listener, std::shared_ptr<HttpReadApi> api,
                         std::shared_ptr<std::atomic<bool>> running);

  std::filesystem::path endpoint_;
  std::shared_ptr<HttpReadApi> api_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::mutex thread_mutex_;
  std::optional<std::thread> thread_;
};

}  // namespace tolv_mgr
