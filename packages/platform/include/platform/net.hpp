#pragma once
// Sockets: TCP on the loopback address and local stream sockets bound to a file. Every blocking read and write takes a deadline, so no peer can hold a
// thread for ever.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using Deadline = std::chrono::steady_clock::time_point;
inline Deadline deadline_in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// An owned socket descriptor; closed on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void close();

  // Reads up to `cap` bytes into `buf`; 0 means the peer closed. Fails with "timed out"
  // when nothing arrives before `deadline`.
  std::expected<std::size_t, std::string> read_some(char* buf, std::size_t cap, Deadline deadline);
  // Writes everything before `deadline` (MSG_NOSIGNAL: a vanished peer is an error, not a signal).
  std::expected<void, std::string> write_all(std::string_view bytes, Deadline deadline);
  // Half-closes the write side.
  void shutdown_write();
  // Reads and drops what has already arrived, without waiting. True when the peer has closed
  // its side (or the socket failed): nothing more will come.
  bool discard_available();
  // Closes without losing the reply just written: a close with unread input makes the kernel
  // send a reset, and the peer then loses whatever of the reply it had not read yet. So the
  // write side is shut down first and input drained until the peer closes, `max_wait` has
  // passed or `max_bytes` were dropped, whichever comes first; then the socket is closed.
  void close_lingering(std::chrono::milliseconds max_wait, std::size_t max_bytes);

 private:
  int fd_ = -1;
};

// A listening socket.
class Listener {
 public:
  Listener() = default;
  explicit Listener(Socket s) : sock_(std::move(s)) {}
  bool valid() const { return sock_.valid(); }
  int fd() const { return sock_.fd(); }
  // Waits at most `timeout` for a connection; nothing on timeout.
  std::expected<std::optional<Socket>, std::string> accept_for(std::chrono::milliseconds timeout);
  // The bound TCP port (0 for non-TCP listeners).
  std::uint16_t local_port() const;

 private:
  Socket sock_;
};

// Binds and listens on IPv4 `host` (dotted quad) at `port` (0: any free port).
// The error text is the OS error text; `addr_in_use` is set when the port was taken.
struct BindError {
  std::string text;
  bool addr_in_use = false;
};
std::expected<Listener, BindError> tcp_listen(std::string_view host, std::uint16_t port, int backlog = 128);

// Connects to `host`:`port` (IPv4 dotted quad or IPv6 literal) within `timeout`.
std::expected<Socket, std::string> tcp_connect(std::string_view host, std::uint16_t port,
                                               std::chrono::milliseconds timeout);

// Local stream sockets bound to a file path (never the abstract namespace, where any user may
// take a name first). Put the file in a directory only its user can enter; servers still
// check the peer's user id. A socket file already at `path` is removed only when nothing
// answers on it (left by a server that died); a live one, or anything that is not a socket,
// fails the listen. The socket file gets mode 0600.
std::expected<Listener, std::string> local_listen(const std::filesystem::path& path, int backlog = 64);
std::expected<Socket, std::string> local_connect(const std::filesystem::path& path, std::chrono::milliseconds timeout);
// The user id of the peer process of a local socket.
std::expected<std::uint32_t, std::string> peer_uid(const Socket& s);
// The user id this process runs as.
std::uint32_t current_uid();

// Ignores SIGPIPE for the whole process, so a peer that hangs up mid-write is an error value.
void ignore_sigpipe();

}  // namespace platform
