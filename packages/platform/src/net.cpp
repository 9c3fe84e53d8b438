/*
 * Stream sockets over TCP and Unix socket files, with waits done by poll against a deadline. Reads
 * and writes try the call first and wait only when it would block, so a single deadline covers a
 * whole transfer however many rounds it takes. A connect is started without blocking, and its
 * outcome is fetched once the wait ends. Each descriptor is handed to an owning Socket right after
 * it is created, so the early error returns close it.
 */
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/files.hpp"

namespace platform {
using namespace std::chrono;

namespace {

// Time left in the form poll takes. A passed deadline gives 0, which makes poll look once and
// return, where a negative number would wait for ever. The upper cap, about 11 days, keeps the
// value inside an int.
int ms_until(Deadline d) {
  auto left = duration_cast<milliseconds>(d - steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits for `events` on `fd` until `deadline`; "timed out" when nothing came.
std::expected<void, std::string> wait_fd(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew each round, so repeated signals do not stretch the wait.
    int rc = ::poll(&p, 1, ms_until(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (rc == 0) return std::unexpected(std::string("timed out"));
    // poll also returns for a hang-up or an error on the descriptor; the caller's next socket call
    // brings that to light.
    return {};
  }
}

// Connects a non-blocking socket within `timeout`, then leaves it non-blocking: every
// later read and write waits through poll with its own deadline.
std::expected<Socket, std::string> connect_with_timeout(int family, const sockaddr* addr, socklen_t len,
                                                        milliseconds timeout) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  Socket s(fd);
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error_text(errno));
    if (auto w = wait_fd(fd, POLLOUT, deadline_in(timeout)); !w) return std::unexpected(w.error());
    // Becoming writable only says that the connect has finished. SO_ERROR holds its result, for
    // instance ECONNREFUSED.
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) return std::unexpected(os_error_text(err));
  }
  return s;
}

// The address of a socket file; a path that does not fit (or holds a NUL) is an error, never
// silently cut to another name.
std::expected<socklen_t, std::string> path_addr(const std::filesystem::path& path, sockaddr_un& sa) {
  const std::string& p = path.native();
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  // One byte of sun_path is kept for the closing NUL: with Linux's 108 bytes, the longest path is
  // 107.
  if (p.empty() || p.size() >= sizeof(sa.sun_path) || p.find('\0') != std::string::npos) {
    return std::unexpected("socket path " + p + " is empty or longer than " +
                           std::to_string(sizeof(sa.sun_path) - 1) + " bytes");
  }
  std::memcpy(sa.sun_path, p.data(), p.size());
  // The length covers the family field, the path and its NUL: "/tmp/s" gives 2 + 6 + 1 = 9 on
  // Linux.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
}

}  // namespace

Socket::Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
Socket::~Socket() { close(); }
void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 stored, a second close or the destructor does nothing. The old number could by then
  // belong to another open file.
  fd_ = -1;
}

// A result of 0 means that the peer has ended its sending side (or that `cap` was 0). Since recv
// comes before the wait, data already there is returned even after the deadline.
std::expected<std::size_t, std::string> Socket::read_some(char* buf, std::size_t cap, Deadline deadline) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf, cap, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error_text(errno));
    if (auto w = wait_fd(fd_, POLLIN, deadline); !w) return std::unexpected(w.error());
  }
}

std::expected<void, std::string> Socket::write_all(std::string_view bytes, Deadline deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE.
    // When this method fails, part of the bytes may have been sent, and the result does not say
    // how many.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error_text(errno));
    if (auto w = wait_fd(fd_, POLLOUT, deadline); !w) return std::unexpected(w.error());
  }
  return {};
}

void Socket::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Drops whatever input is waiting. True means the connection is finished, by the peer's end of
// stream or by an error; false means it is still open with nothing more to read now.
bool Socket::discard_available() {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

void Socket::close_lingering(milliseconds max_wait, std::size_t max_bytes) {
  if (fd_ < 0) return;
  // Ending the sending side first lets the peer see the end of the reply. Its remaining input is
  // then read and dropped, because closing a TCP socket with unread input sends a reset, which can
  // cost the peer a reply it has not read yet. The loop stops at end of stream, error, deadline or
  // byte limit; the last read may pass that limit by up to one buffer.
  shutdown_write();
  const Deadline deadline = deadline_in(max_wait);
  std::size_t dropped = 0;
  char buf[16384];
  while (dropped < max_bytes) {
    auto n = read_some(buf, sizeof buf, deadline);
    if (!n || *n == 0) break;
    dropped += *n;
  }
  close();
}

std::expected<std::optional<Socket>, std::string> Listener::accept_for(milliseconds timeout) {
  if (auto w = wait_fd(sock_.fd(), POLLIN, deadline_in(timeout)); !w) {
    // Compares with wait_fd's exact wording, so the two must change together. No caller in time is
    // an empty optional, not an error.
    if (w.error() == "timed out") return std::optional<Socket>();
    return std::unexpected(w.error());
  }
  int fd = ::accept4(sock_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // These say that this one connection fell through or the call was interrupted, not that the
    // listener is broken, so the caller can simply ask again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
      return std::optional<Socket>();
    return std::unexpected(os_error_text(errno));
  }
  return std::optional<Socket>(Socket(fd));
}

// Tells which port the kernel chose when tcp_listen was given port 0. A Unix socket, or a failed
// query, gives 0.
std::uint16_t Listener::local_port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(sock_.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::expected<Listener, BindError> tcp_listen(std::string_view host, std::uint16_t port, int backlog) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, std::string(host).c_str(), &sa.sin_addr) != 1)
    return std::unexpected(BindError{"invalid IPv4 address", false});
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(BindError{os_error_text(errno), false});
  Socket s(fd);
  // Lets a restarted server bind while connections of the previous one are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    return std::unexpected(BindError{os_error_text(e), e == EADDRINUSE});
  }
  if (::listen(fd, backlog) != 0) {
    int e = errno;
    return std::unexpected(BindError{os_error_text(e), e == EADDRINUSE});
  }
  return Listener(std::move(s));
}

std::expected<Socket, std::string> tcp_connect(std::string_view host, std::uint16_t port, milliseconds timeout) {
  std::string h(host);
  sockaddr_in sa4{};
  sockaddr_in6 sa6{};
  if (::inet_pton(AF_INET, h.c_str(), &sa4.sin_addr) == 1) {
    sa4.sin_family = AF_INET;
    sa4.sin_port = htons(port);
    return connect_with_timeout(AF_INET, reinterpret_cast<sockaddr*>(&sa4), sizeof sa4, timeout);
  }
  if (::inet_pton(AF_INET6, h.c_str(), &sa6.sin6_addr) == 1) {
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(port);
    return connect_with_timeout(AF_INET6, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6, timeout);
  }
  return std::unexpected(std::string("invalid IP address"));
}

std::expected<Listener, std::string> local_listen(const std::filesystem::path& path, int backlog) {
  sockaddr_un sa;
  auto len = path_addr(path, sa);
  if (!len) return std::unexpected(len.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  Socket s(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), *len) != 0) {
    // A socket file outlives its server, so the name can be taken with nobody listening. The file
    // is removed only if it is a socket and a trial connect fails; then bind is tried once more.
    if (errno != EADDRINUSE) return std::unexpected(os_error_text(errno));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(path.native() + " exists and is not a socket");
    auto probe = local_connect(path, std::chrono::milliseconds(1000));
    if (probe) return std::unexpected("another server answers on " + path.native());
    // Nothing answers: the socket of a server that is gone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), *len) != 0) return std::unexpected(os_error_text(errno));
  }
  // The mode is narrowed before listen: until then connects are refused, so nobody gets in under
  // the wider mode bind may have left.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return std::unexpected(os_error_text(e));
  }
  return Listener(std::move(s));
}

std::expected<Socket, std::string> local_connect(const std::filesystem::path& path, milliseconds timeout) {
  sockaddr_un sa;
  auto len = path_addr(path, sa);
  if (!len) return std::unexpected(len.error());
  return connect_with_timeout(AF_UNIX, reinterpret_cast<sockaddr*>(&sa), *len, timeout);
}

std::expected<std::uint32_t, std::string> peer_uid(const Socket& s) {
  // The kernel recorded these credentials when the connection was made; the peer does not send
  // them itself.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(os_error_text(errno));
  return static_cast<std::uint32_t>(cred.uid);
}

std::uint32_t current_uid() { return static_cast<std::uint32_t>(::getuid()); }

// Applies to the whole process: writing to a closed pipe or socket then fails with EPIPE instead
// of ending the program.
void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
