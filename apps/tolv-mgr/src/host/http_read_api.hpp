#pragma once
// The resident host's HTTP/1.1 server on 127.0.0.1: one accept thread, one thread per
// connection up to a fixed number of connection permits, one request per connection. GET is
// answered from the read routes and the dashboard files, POST under /api/control/ from the
// control router after the Origin and bearer rules.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <platform/net.hpp>

#include "host/http_request.hpp"
#include "host/read_views.hpp"
#include "host/shared_state.hpp"

namespace tolv_mgr {

// The server listens on the loopback address only.
inline constexpr std::string_view kHttpAddress = "127.0.0.1";

// A client gets this long, in all, to send its head and body; one that trickles bytes cannot
// hold a permit for longer.
inline constexpr std::chrono::seconds kHttpReadTimeout{30};
// Bounds a reply to a client that stops reading, for the same reason.
inline constexpr std::chrono::seconds kHttpWriteTimeout{60};
// After a reply, input is drained this long (and this much) at most while the client reads the
// reply and closes: closing with unread input would reset the connection and cut the reply.
inline constexpr std::chrono::milliseconds kHttpLingerTimeout{2000};
inline constexpr std::size_t kHttpLingerMaxBytes = 1 << 20;

// Closes shed connections lingeringly off the accept thread: the accept thread writes the 503,
// shuts down writing and hands the socket over without waiting; one thread drains what the
// client still sends until it closes. Bounded in sockets and in time: a full closer refuses,
// and the accept thread then discards what is buffered and closes at once.
class LingeringCloser {
 public:
  static constexpr std::size_t kMaxSockets = 256;

  LingeringCloser() = default;
  ~LingeringCloser() { stop(); }
  LingeringCloser(const LingeringCloser&) = delete;
  LingeringCloser& operator=(const LingeringCloser&) = delete;

  // Starts the closer's thread. The error is the system's text.
  std::expected<void, std::string> start();
  // Takes over `conn` (its reply written, writing shut down) for at most `max_wait`; false,
  // leaving `conn` with the caller, when the closer is full or not running.
  bool hand(platform::Socket& conn, std::chrono::milliseconds max_wait = kHttpLingerTimeout);
  // Closes every socket held and joins the thread. Idempotent.
  void stop();
  std::size_t held() const;

 private:
  struct Held {
    platform::Socket conn;
    platform::Deadline until;
  };
  void run();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Held> incoming_;
  std::size_t count_ = 0;  // incoming and held by the thread
  bool running_ = false;
  std::optional<std::thread> thread_;
};

class ConnectionPermits;

// One held connection slot; given back exactly once, when dropped.
class ConnectionPermit {
 public:
  ConnectionPermit(ConnectionPermit&& o) noexcept : owner_(std::move(o.owner_)) {}
  ConnectionPermit& operator=(ConnectionPermit&&) = delete;
  ConnectionPermit(const ConnectionPermit&) = delete;
  ~ConnectionPermit();

 private:
  friend class ConnectionPermits;
  explicit ConnectionPermit(std::shared_ptr<ConnectionPermits> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<ConnectionPermits> owner_;
};

class ConnectionPermits : public std::enable_shared_from_this<ConnectionPermits> {
 public:
  static std::shared_ptr<ConnectionPermits> create(std::size_t max);
  std::optional<ConnectionPermit> try_acquire();
  std::size_t in_use() const;
  std::size_t max() const { return max_; }

 private:
  friend class ConnectionPermit;
  explicit ConnectionPermits(std::size_t max) : max_(max) {}
  void release();

  mutable std::mutex mutex_;
  std::size_t in_use_ = 0;
  const std::size_t max_;
};

// The dashboard file of a path (cut at a remaining "?"): its bytes and content type.
struct StaticAsset {
  std::string_view bytes;
  std::string_view content_type;
};
std::optional<StaticAsset> static_asset(std::string_view path);

class HttpReadApi : public std::enable_shared_from_this<HttpReadApi> {
 public:
  // Reads the connection limit from TOLV_MGR_HTTP_MAX_CONNECTIONS; not yet listening.
  static std::shared_ptr<HttpReadApi> create(SharedManager manager, SharedRegistry registry, std::uint16_t port,
                                             std::string control_token, double started_at,
                                             std::shared_ptr<ReadViews> views);
  ~HttpReadApi();

  // Binds 127.0.0.1:port, records the bound port and starts the accept thread. The error is
  // the system's text.
  std::expected<void, std::string> start();
  // Stops accepting, lets the connection threads finish what they serve (their bounds keep
  // that short), and joins the accept thread and waits for every connection thread to end.
  // The program itself never stops its server; tests and hosts of several servers do. Not to
  // be called from a connection thread. Idempotent.
  void stop();

  // Serves one request on `conn` and closes it.
  void handle_connection(platform::Socket conn);
  // Answers a parsed request; `now` is seconds since the Unix epoch.
  HttpReply dispatch(const HttpRequest& request, double now);

  std::uint16_t port() const { return port_; }
  std::uint16_t bound_port() const { return bound_port_->load(); }
  bool running() const { return running_->load(); }
  const SharedManager& manager() const { return manager_; }
  const SharedRegistry& registry() const { return registry_; }
  const ConnectionPermits& permits() const { return *permits_; }

  // The bounds of one connection's reading (in all) and writing; set before start.
  void set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
    read_timeout_ = read;
    write_timeout_ = write;
  }

 private:
  HttpReadApi(SharedManager manager, SharedRegistry registry, std::uint16_t port, std::string control_token,
              double started_at, std::shared_ptr<ReadViews> views, std::size_t max_connections);
  void accept_loop(platform::Listener listener);
  // Serves the 503 to a connection beyond the permits, else hands it to a worker.
  void take_connection(platform::Socket conn);
  void hand_to_worker(platform::Socket conn, ConnectionPermit permit);
  void worker_loop();
  HttpReply get(const HttpRequest& request, double now);

  std::string control_token_;
  SharedManager manager_;
  SharedRegistry registry_;
  std::uint16_t port_;
  double started_at_;
  std::shared_ptr<ReadViews> views_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<std::atomic<std::uint16_t>> bound_port_;
  std::shared_ptr<ConnectionPermits> permits_;
  std::chrono::milliseconds read_timeout_ = kHttpReadTimeout;
  std::chrono::milliseconds write_timeout_ = kHttpWriteTimeout;
  std::mutex accept_thread_mutex_;
  std::optional<std::thread> accept_thread_;

  // Connection threads are kept and reused: creating and tearing down a thread per request
  // costs more than serving it. Each accepted connection still holds its permit until its one
  // request is answered and the connection closed; there are never more threads than permits.
  struct Job {
    platform::Socket conn;
    ConnectionPermit permit;
  };
  std::mutex pool_mutex_;
  std::condition_variable pool_cv_;
  std::condition_variable workers_gone_cv_;
  std::deque<Job> jobs_;
  std::size_t idle_workers_ = 0;
  std::size_t workers_ = 0;
  bool stopping_ = false;

  LingeringCloser closer_;
};

// Seconds of uptime: now minus the start, at least 0, truncated; the largest value when it
// does not fit, 0 when undefined.
std::int64_t uptime_seconds(double now, double started_at);

}  // namespace tolv_mgr
