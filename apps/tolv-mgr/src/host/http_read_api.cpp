#include "host/http_read_api.hpp"

#include <poll.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <system_error>

#include <fmt/format.h>
#include <platform/clock.hpp>
#include <platform/env.hpp>
#include <platform/thread.hpp>

#include "host/control_router.hpp"

namespace tolv_mgr {

namespace dashboard_files {
// Generated at build time from the dashboard's files.
std::optional<std::string_view> embedded_file(std::string_view name);
}  // namespace dashboard_files

// ---- connection permits -------------------------------------------------------------------------

ConnectionPermit::~ConnectionPermit() {
  if (owner_) owner_->release();
}

std::shared_ptr<ConnectionPermits> ConnectionPermits::create(std::size_t max) {
  return std::shared_ptr<ConnectionPermits>(new ConnectionPermits(max));
}

std::optional<ConnectionPermit> ConnectionPermits::try_acquire() {
  std::lock_guard lock(mutex_);
  if (in_use_ >= max_) return std::nullopt;
  ++in_use_;
  return ConnectionPermit(shared_from_this());
}

std::size_t ConnectionPermits::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

void ConnectionPermits::release() {
  std::lock_guard lock(mutex_);
  if (in_use_ > 0) --in_use_;
}

// ---- lingering closer --------------------------------------------------------------------------

std::expected<void, std::string> LingeringCloser::start() {
  std::lock_guard lock(mutex_);
  if (thread_) return {};
  running_ = true;  // the thread looks only once this lock is released
  try {
    thread_ = platform::spawn_named("tolv-mgr.HttpReadApi.linger", [this] { run(); });
  } catch (const std::system_error& e) {
    running_ = false;
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

bool LingeringCloser::hand(platform::Socket& conn, std::chrono::milliseconds max_wait) {
  {
    std::lock_guard lock(mutex_);
    if (!running_ || count_ >= kMaxSockets) return false;
    incoming_.push_back(Held{std::move(conn), platform::deadline_in(max_wait)});
    ++count_;
  }
  cv_.notify_one();
  return true;
}

std::size_t LingeringCloser::held() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void LingeringCloser::stop() {
  std::optional<std::thread> t;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    t.swap(thread_);
  }
  cv_.notify_all();
  if (t && t->joinable()) t->join();
  std::lock_guard lock(mutex_);
  incoming_.clear();
  count_ = 0;
}

void LingeringCloser::run() {
  std::vector<Held> held;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !running_ || !incoming_.empty() || !held.empty(); });
      if (!running_) return;  // `held` closes its sockets on the way out
      for (Held& h : incoming_) held.push_back(std::move(h));
      incoming_.clear();
    }
    fds.clear();
    for (const Held& h : held) fds.push_back(pollfd{h.conn.fd(), POLLIN, 0});
    // A short poll: new sockets and the stop request are looked at between rounds.
    (void)::poll(fds.data(), fds.size(), 50);
    const auto now = std::chrono::steady_clock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
      bool done = now >= held[i].until;
      if (!done && fds[i].revents != 0) done = held[i].conn.discard_available();
      if (!done) {
        if (kept != i) held[kept] = std::move(held[i]);
        ++kept;
      }
    }
    const std::size_t closed = held.size() - kept;
    held.resize(kept);  // closes the sockets that are done
    if (closed != 0) {
      std::lock_guard lock(mutex_);
      count_ -= std::min(count_, closed);
    }
  }
}

// ---- dashboard files ----------------------------------------------------------------------------

std::optional<StaticAsset> static_asset(std::string_view path) {
  struct Entry {
    std::string_view path, file, content_type;
  };
  static constexpr std::string_view kHtml = "text/html; charset=utf-8";
  static constexpr std::string_view kJs = "text/javascript; charset=utf-8";
  static constexpr std::array<Entry, 7> kFiles = {{
      {"/", "index.html", kHtml},
      {"/index.html", "index.html", kHtml},
      {"/app.js", "app.js", kJs},
      {"/app.css", "app.css", "text/css; charset=utf-8"},
      {"/three.min.js", "three.min.js", kJs},
      {"/OrbitControls.js", "OrbitControls.js", kJs},
      {"/semantic-zoom.mjs", "semantic-zoom.mjs", kJs},
  }};
  path = path.substr(0, path.find('?'));
  for (const Entry& e : kFiles) {
    if (e.path != path) continue;
    auto bytes = dashboard_files::embedded_file(e.file);
    if (!bytes) return std::nullopt;
    return StaticAsset{*bytes, e.content_type};
  }
  return std::nullopt;
}

// ---- server object ------------------------------------------------------------------------------

std::int64_t uptime_seconds(double now, double started_at) {
  const double up = now - started_at;
  if (std::isnan(up)) return 0;
  if (up <= 0) return 0;
  if (up >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(up);
}

HttpReadApi::HttpReadApi(SharedManager manager, SharedRegistry registry, std::uint16_t port, std::string control_token,
                         double started_at, std::shared_ptr<ReadViews> views, std::size_t max_connections)
    : control_token_(std::move(control_token)),
      manager_(std::move(manager)),
      registry_(std::move(registry)),
      port_(port),
      started_at_(started_at),
      views_(std::move(views)),
      running_(std::make_shared<std::atomic<bool>>(false)),
      bound_port_(std::make_shared<std::atomic<std::uint16_t>>(0)),
      permits_(ConnectionPermits::create(max_connections)) {}

namespace {
// Written without allocating: memory is what a thread start most often lacks.
void report_spawn_failure(const std::exception& e) {
  std::fputs("tolv-mgr: worker thread spawn failed: ", stderr);
  std::fputs(e.what(), stderr);
  std::fputc('\n', stderr);
}
}  // namespace

std::shared_ptr<HttpReadApi> HttpReadApi::create(SharedManager manager, SharedRegistry registry, std::uint16_t port,
                                                 std::string control_token, double started_at,
                                                 std::shared_ptr<ReadViews> views) {
  const std::size_t max = parse_max_connections(platform::env_get("TOLV_MGR_HTTP_MAX_CONNECTIONS"));
  return std::shared_ptr<HttpReadApi>(new HttpReadApi(std::move(manager), std::move(registry), port,
                                                      std::move(control_token), started_at, std::move(views), max));
}

void HttpReadApi::stop() {
  running_->store(false);
  std::optional<std::thread> accept;
  {
    std::lock_guard lock(accept_thread_mutex_);
    accept.swap(accept_thread_);
  }
  if (accept && accept->joinable()) accept->join();  // within one accept poll
  closer_.stop();
  std::unique_lock lock(pool_mutex_);
  stopping_ = true;
  pool_cv_.notify_all();
  workers_gone_cv_.wait(lock, [this] { return workers_ == 0; });
}

HttpReadApi::~HttpReadApi() {
  // The accept thread keeps this object alive, so the last owner may be that thread itself.
  std::lock_guard lock(accept_thread_mutex_);
  if (accept_thread_ && accept_thread_->joinable()) accept_thread_->detach();
}

std::expected<void, std::string> HttpReadApi::start() {
  auto listener = platform::tcp_listen(kHttpAddress, port_);
  if (!listener) return std::unexpected(listener.error().text);
  const std::uint16_t bound = listener->local_port();
  if (bound == 0) return std::unexpected(std::string("cannot read the bound port"));
  bound_port_->store(bound);
  if (auto closer = closer_.start(); !closer) return std::unexpected(closer.error());
  running_->store(true);
  auto self = shared_from_this();
  auto owned = std::make_shared<platform::Listener>(std::move(*listener));
  try {
    std::thread t = platform::spawn_named("tolv-mgr.HttpReadApi.accept",
                                          [self, owned]() { self->accept_loop(std::move(*owned)); });
    std::lock_guard lock(accept_thread_mutex_);
    accept_thread_ = std::move(t);
  } catch (const std::system_error& e) {
    running_->store(false);
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void HttpReadApi::accept_loop(platform::Listener listener) {
  for (;;) {
    auto accepted = listener.accept_for(std::chrono::milliseconds(1000));
    if (!running_->load()) return;
    if (!accepted) {
      // Descriptor exhaustion keeps the listener readable; do not spin on it.
      platform::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!*accepted) continue;
    // Memory running out while a connection is handed on closes that connection (its socket
    // and permit go as the exception unwinds); the accept thread goes on with the next one.
    try {
      take_connection(std::move(**accepted));
    } catch (const std::bad_alloc&) {
    }
  }
}

void HttpReadApi::take_connection(platform::Socket conn) {
  auto permit = permits_->try_acquire();
  if (!permit) {
    // Nothing is read: an overloaded server sheds the connection as cheaply as it can. The
    // 503 fits a fresh socket's buffer, so the write does not wait; the close is lingering
    // (off this thread) so that what the client sent meanwhile does not reset the reply.
    (void)conn.write_all(service_unavailable_reply(), platform::deadline_in(std::chrono::milliseconds(0)));
    conn.shutdown_write();
    if (!closer_.hand(conn)) (void)conn.discard_available();
    return;
  }
  hand_to_worker(std::move(conn), std::move(*permit));
}

void HttpReadApi::hand_to_worker(platform::Socket conn, ConnectionPermit permit) {
  std::unique_lock lock(pool_mutex_);
  jobs_.push_back(Job{std::move(conn), std::move(permit)});
  // A job without an idle thread gets a new one; at the thread limit it waits for one of the
  // threads that are just finishing their connections.
  if (jobs_.size() <= idle_workers_ || workers_ >= permits_->max()) {
    pool_cv_.notify_one();
    return;
  }
  ++workers_;
  lock.unlock();
  try {
    auto self = shared_from_this();
    platform::spawn_named("tolv-mgr.HttpReadApi.conn", [self]() { self->worker_loop(); }).detach();
  } catch (const std::exception& e) {  // no stack (std::system_error) or no memory for the start
    report_spawn_failure(e);
    lock.lock();
    --workers_;
    if (!jobs_.empty()) {
      // Closes the newest connection and gives its permit back, outside the lock.
      Job dropped = std::move(jobs_.back());
      jobs_.pop_back();
      lock.unlock();
    }
  }
}

void HttpReadApi::worker_loop() {
  // A connection that fails (a poisoned lock) ends its thread, as the failure of a thread of
  // its own would; its connection is closed and its permit returned while unwinding.
  struct Leaving {
    HttpReadApi& api;
    ~Leaving() {
      std::unique_lock lock(api.pool_mutex_);
      --api.workers_;
      if (api.stopping_) {
        api.workers_gone_cv_.notify_all();
        if (api.jobs_.empty() || api.idle_workers_ != 0) return;
      }
      // A connection that was waiting for this thread must not wait for ever.
      if (api.jobs_.size() <= api.idle_workers_) return;
      ++api.workers_;
      lock.unlock();
      try {
        auto self = api.shared_from_this();
        platform::spawn_named("tolv-mgr.HttpReadApi.conn", [self]() { self->worker_loop(); }).detach();
      } catch (const std::exception& e) {  // in a destructor: nothing may leave it
        report_spawn_failure(e);
        lock.lock();
        --api.workers_;
        api.workers_gone_cv_.notify_all();
      }
    }
  } leaving{*this};
  for (;;) {
    std::optional<Job> job;
    {
      std::unique_lock lock(pool_mutex_);
      ++idle_workers_;
      pool_cv_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
      --idle_workers_;
      if (jobs_.empty()) return;  // stopping, and nothing left to serve
      job.emplace(std::move(jobs_.front()));
      jobs_.pop_front();
    }
    handle_connection(std::move(job->conn));
    job.reset();  // the connection is closed; the permit goes back
  }
}

void HttpReadApi::handle_connection(platform::Socket conn) {
  const platform::Deadline read_deadline = platform::deadline_in(read_timeout_);
  std::string buf;
  std::array<char, kHttpReadChunk> chunk;
  std::size_t head_end = std::string::npos;
  std::size_t scan_from = 0;
  for (;;) {
    auto n = conn.read_some(chunk.data(), chunk.size(), read_deadline);
    if (!n || *n == 0) return;
    buf.append(chunk.data(), *n);
    if (buf.size() < 4) continue;
    head_end = buf.find("\r\n\r\n", scan_from);
    if (head_end != std::string::npos) break;
    if (buf.size() > kHttpMaxHead) return;
    scan_from = buf.size() - 3;
  }

  auto parsed = parse_request_head(std::string_view(buf).substr(0, head_end));
  if (!parsed) return;
  HttpRequest& req = *parsed;

  const std::size_t wanted = std::min(req.content_length, kHttpMaxBody);
  std::string body = buf.substr(head_end + 4);
  while (body.size() < wanted) {
    auto n = conn.read_some(chunk.data(), chunk.size(), read_deadline);
    if (!n) return;
    if (*n == 0) break;
    body.append(chunk.data(), *n);
  }
  if (body.size() > wanted) body.resize(wanted);
  req.body = std::move(body);

  const HttpReply reply = dispatch(req, platform::unix_now_seconds());
  if (!conn.write_all(serialize_reply(reply), platform::deadline_in(write_timeout_))) return;
  // A client that sent more than was read (a longer body, pipelined requests) would get a
  // reset on a plain close, and lose the part of the reply it had not read yet.
  conn.close_lingering(kHttpLingerTimeout, kHttpLingerMaxBytes);
}

HttpReply HttpReadApi::dispatch(const HttpRequest& req, double now) {
  if (req.method == "POST") {
    if (!req.path.starts_with("/api/control/")) return not_found_reply();
    if (!origin_allowed(req.origin)) return json_reply(403, R"({"error":"forbidden_origin"})");
    if (!bearer_allowed(req.bearer, control_token_)) return json_reply(401, R"({"error":"unauthorized"})");
    ControlReply r = route_control(manager_, registry_, req.path, req.body);
    return json_reply(r.ok ? 200 : 400, std::move(r.body));
  }
  if (req.method == "GET") {
    if (!host_allowed(req.host)) return json_reply(421, R"({"error":"misdirected_request"})");
    return get(req, now);
  }
  return not_found_reply();
}

namespace {

template <class Payload>
HttpReply payload_reply(const ResidentResult<Payload>& view) {
  if (!view) return internal_error_reply();
  return json_reply(200, view->to_json());
}

}  // namespace

HttpReply HttpReadApi::get(const HttpRequest& req, double now) {
  const std::string& path = req.path;
  if (path == "/api/server") {
    const std::int64_t uptime = uptime_seconds(now, started_at_);
    ResidentResult<ServerPayload> view = [&] {
      return holding(*manager_, [&](Manager& m) { return views_->server(m, now, uptime); });
    }();
    return payload_reply(view);
  }
  if (path == "/api/config") {
    ResidentResult<ConfigPayload> view = [&] {
      return holding(*manager_, [&](Manager& m) { return views_->config(m); });
    }();
    return payload_reply(view);
  }
  if (path == "/api/events") {
    // The query (stream=1 from the dashboard included) is not read: one JSON document.
    ResidentResult<EventsPayload> view = [&] {
      return holding(*manager_, [&](Manager& m) { return views_->events(m, 100); });
    }();
    return payload_reply(view);
  }
  if (path == "/api/estates") {
    ResidentResult<EstatesPayload> view = [&] {
      return holding(*manager_, [&](Manager& m) { return views_->estates(m); });
    }();
    if (!view) return internal_error_reply();
    std::vector<EstateAdminEntry> hosted = [&] {
      return holding(*registry_, [](EstateRegistry& r) { return r.admin_entries(); });
    }();
    view->admin = EstateAdminPayload{std::move(hosted)};
    return json_reply(200, view->to_json());
  }
  if (path == "/api/lexicon") {
    ResidentResult<LexiconPayload> view = [&] {
      return holding(*manager_, [&](Manager& m) { return views_->lexicon(m); });
    }();
    return payload_reply(view);
  }
  if (path == "/api/lattice") {
    ResidentResult<LatticeSnapshotPayload> view = [&] {
      return holding(*manager_, [&](Manager& m) { return views_->lattice(m); });
    }();
    return payload_reply(view);
  }
  if (path == "/api/graph") {
    GraphRequest request{now, query_param(req.query, "estate"), query_param(req.query, "level"),
                         query_param(req.query, "focus")};
    ResidentResult<GraphPayload> view = [&] {
      return holding(*manager_, [&](Manager& m) { return views_->graph(m, request); });
    }();
    if (!view) return internal_error_reply();
    auto encoded = view->to_json();
    if (!encoded) return internal_error_reply();
    return json_reply(200, std::move(*encoded));
  }
  if (auto asset = static_asset(path)) {
    return HttpReply{200, std::string(asset->content_type), std::string(asset->bytes)};
  }
  return not_found_reply();
}

}  // namespace tolv_mgr
