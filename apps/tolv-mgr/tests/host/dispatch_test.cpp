// The server object without its listener: dispatch of parsed requests to the read routes, the
// dashboard files and the control router, and the bounds of a connection's reading.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <platform/clock.hpp>
#include <platform/temp_dir.hpp>

#include "host/control_channel.hpp"
#include "host/http_read_api.hpp"
#include "host_fixture.hpp"

namespace {
using namespace tolv_mgr;
using namespace std::chrono_literals;
using host_test::SharedState;

// Stands in for the manager's views: each call returns a small fixed payload, and those that take
// arguments besides the manager keep them in the seen_ fields, so a test can check both what
// dispatch passed down and what it made of the result. Setting `fail` turns five of the routes
// into errors; lexicon and lattice ignore it and succeed regardless.
class FakeViews final : public ReadViews {
 public:
  bool fail = false;
  double seen_now = 0;
  // Starts at -1, because a clock behind the start time gives 0: a view that was not called can be
  // told from one called with no uptime.
  std::int64_t seen_uptime = -1;
  std::size_t seen_limit = 0;
  std::optional<GraphRequest> seen_graph;

  ResidentResult<ServerPayload> server(Manager&, double now, std::int64_t uptime) override {
    seen_now = now;
    seen_uptime = uptime;
    // The arguments are recorded before this check, so they can be read after a failure too. The
    // error's text is a marker that must not reach the client; the test of failing views compares
    // the whole reply body.
    if (fail) return std::unexpected(ResidentError::storage("secret detail"));
    ServerPayload p;
    p.uptime_seconds = uptime;
    return p;
  }
  ResidentResult<ConfigPayload> config(Manager&) override {
    if (fail) return std::unexpected(ResidentError::not_started());
    return ConfigPayload{true, 42, "1970-01-01T00:00:00.000Z"};
  }
  ResidentResult<EventsPayload> events(Manager&, std::size_t limit) override {
    seen_limit = limit;
    if (fail) return std::unexpected(ResidentError::not_started());
    return EventsPayload{};
  }
  ResidentResult<EstatesPayload> estates(Manager&) override {
    if (fail) return std::unexpected(ResidentError::not_started());
    EstatesPayload p;
    p.estates.push_back(EstatePayload{"e-1", 3, std::nullopt, std::nullopt});
    // An estate planted where the daemon's own listing would stand. The estates route must replace
    // it with what the registry hosts, so this name must not turn up in a reply.
    p.admin = EstateAdminPayload{{EstateAdminEntry{"d-1", "daemon's", "GLK", "SQLite", "mounted"}}};
    return p;
  }
  ResidentResult<LexiconPayload> lexicon(Manager&) override { return LexiconPayload{}; }
  ResidentResult<LatticeSnapshotPayload> lattice(Manager&) override { return LatticeSnapshotPayload{{}, true}; }
  ResidentResult<GraphPayload> graph(Manager&, const GraphRequest& request) override {
    // Each call overwrites the last request, so a test that sends several has to check one before
    // it sends the next.
    seen_graph = request;
    if (fail) return std::unexpected(ResidentError::not_started());
    GraphPayload p;
    p.view_level = "community";
    return p;
  }
};

// A server that is not started: tests call dispatch or hand it one end of a socket pair. `api` is
// built from `state` and `views`, so it must stay declared after them. The start time of 1000.0 is
// what uptimes are counted from.
struct Server {
  SharedState state;
  std::shared_ptr<FakeViews> views = std::make_shared<FakeViews>();
  std::shared_ptr<HttpReadApi> api =
      HttpReadApi::create(state.manager, state.registry, 0, "0123456789abcdef", 1000.0, views);

  // Dispatches a GET at the fixed time 1010.75. `extra` is put straight after the version, so
  // header lines passed in it must bring their own leading line break. The parse result is
  // dereferenced unchecked: the target must make a head that parses.
  HttpReply get(std::string target, std::string extra = "") {
    auto req = parse_request_head("GET " + target + " HTTP/1.1" + extra);
    return api->dispatch(*req, 1010.75);
  }
};

TEST(Dispatch, ReadRoutesCallTheirViews) {
  Server s;
  HttpReply r = s.get("/api/server");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(s.views->seen_now, 1010.75);
  // 1010.75 less the start of 1000.0 is 10.75 seconds, cut to 10 whole ones.
  EXPECT_EQ(s.views->seen_uptime, 10);

  EXPECT_EQ(s.get("/api/config").body, R"({"monitoringEnabled":true,"retentionCutoff":"1970-01-01T00:00:00.000Z","retentionSeconds":42})");
  EXPECT_EQ(s.get("/api/events?stream=1&limit=5").body, R"({"events":[]})");
  // The query asked for 5, yet the view gets 100: the route passes its own limit and takes none
  // from the client.
  EXPECT_EQ(s.views->seen_limit, 100u);
  EXPECT_EQ(s.get("/api/lexicon").status, 200);
  EXPECT_EQ(s.get("/api/lattice").status, 200);
}

TEST(Dispatch, EstatesListTheRegistrysEstatesNotTheDaemons) {
  Server s;
  HttpReply r = s.get("/api/estates");
  EXPECT_EQ(r.status, 200);
  // The registry of this fixture hosts nothing, so the admin part is empty although the view
  // supplied an entry; the view's ordinary estates still come through.
  EXPECT_NE(r.body.find(R"("admin":{"hosted":[]})"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("id":"e-1")"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("daemon's"), std::string::npos);
}

TEST(Dispatch, GraphQueryParameters) {
  Server s;
  // Covers two rules at once. Of a repeated parameter the first counts, so estate is "all" and not
  // "second"; and values are decoded, %2F to a slash and + to a space, which makes the focus "a/b
  // c".
  HttpReply r = s.get("/api/graph?estate=all&level=community&focus=a%2Fb+c&estate=second");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(s.views->seen_graph);
  EXPECT_EQ(s.views->seen_graph->estate, "all");
  EXPECT_EQ(s.views->seen_graph->level, "community");
  EXPECT_EQ(s.views->seen_graph->focus, "a/b c");
  EXPECT_EQ(s.views->seen_graph->now, 1010.75);

  // Parameters left out must arrive as absent, not as empty strings. This request also replaces
  // the one recorded above, so none of the earlier values can linger.
  s.get("/api/graph");
  EXPECT_EQ(s.views->seen_graph->estate, std::nullopt);
  EXPECT_EQ(s.views->seen_graph->level, std::nullopt);
  EXPECT_EQ(s.views->seen_graph->focus, std::nullopt);
  // Only values are decoded, not names: %74 is the letter t, but the encoded spelling does not
  // count as the parameter "estate".
  s.get("/api/graph?es%74ate=x");
  EXPECT_EQ(s.views->seen_graph->estate, std::nullopt);
}

TEST(Dispatch, FailingViewsGiveTheFixedInternalError) {
  Server s;
  s.views->fail = true;
  // Lexicon and lattice are missing here because the fake does not fail for them.
  for (const char* path : {"/api/server", "/api/config", "/api/events", "/api/estates", "/api/graph"}) {
    SCOPED_TRACE(path);
    HttpReply r = s.get(path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, R"({"error":"internal"})");
  }
}

TEST(Dispatch, DefaultViewsServeTheManagersViews) {
  // The routes that ask the Ovra daemon are served by the black-box tests, where the daemon's
  // whereabouts are under the test's control.
  SharedState state;
  auto api = HttpReadApi::create(state.manager, state.registry, 0, "", 0.0, default_read_views());
  struct Case {
    const char* path;
    const char* open_body_prefix;  // of the reply over an open store
    int closed_status;             // over a store that is not open
  } cases[] = {
      {"/api/config", R"({"monitoringEnabled":true,"retentionCutoff":"1970-01-01T00:00:00.000Z","retentionSeconds":604800})", 500},
      {"/api/server", R"({"byDropbox":[],"capabilities":["hybridRecall",)", 500},
      {"/api/events", R"({"events":[]})", 500},
      {"/api/lexicon", R"({"acceptance":{"association":)", 200},
      {"/api/graph", R"({"activityIds":[],"activityKeys":[],"analytics":[],)", 500},
  };
  // A second server over a store that was not opened, so each path is asked of both and the two
  // replies are compared with the same row.
  SharedState closed(/*open=*/false);
  auto api_closed = HttpReadApi::create(closed.manager, closed.registry, 0, "", 0.0, default_read_views());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The head has no HTTP version; the parser has to accept that, since its result is
    // dereferenced without a check.
    HttpReply r = api->dispatch(*parse_request_head(std::string("GET ") + c.path), 1.0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_TRUE(r.body.starts_with(c.open_body_prefix)) << r.body.substr(0, 200);

    HttpReply rc = api_closed->dispatch(*parse_request_head(std::string("GET ") + c.path), 1.0);
    EXPECT_EQ(rc.status, c.closed_status);
    // The lexicon answers 200 without an open store, so its body is not the fixed error and is
    // left unchecked.
    if (c.closed_status == 500) {
      EXPECT_EQ(rc.body, R"({"error":"internal"})");
    }
  }
}

TEST(Dispatch, StaticFiles) {
  Server s;
  // The path is matched exactly once its query is dropped: "/app.css?v=2" is found, while another
  // letter case or a trailing slash gives 404. A 404 is plain text whatever the extension asked
  // for.
  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/app.js", 200, "text/javascript; charset=utf-8"},
      {"/app.css?v=2", 200, "text/css; charset=utf-8"},
      {"/three.min.js", 200, "text/javascript; charset=utf-8"},
      {"/OrbitControls.js", 200, "text/javascript; charset=utf-8"},
      {"/semantic-zoom.mjs", 200, "text/javascript; charset=utf-8"},
      {"/INDEX.HTML", 404, "text/plain; charset=utf-8"},
      {"/app.js/", 404, "text/plain; charset=utf-8"},
      {"/favicon.ico", 404, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpReply r = s.get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.type);
  }
  EXPECT_EQ(s.get("/").body, s.get("/index.html").body);
  // Called without dispatch in between, so the lookup itself drops the query.
  EXPECT_EQ(static_asset("/app.css?v=1")->content_type, "text/css; charset=utf-8");
}

TEST(Dispatch, UptimeRule) {
  // Fractions are cut, not rounded: 50.9 seconds count as 50.
  EXPECT_EQ(uptime_seconds(100.9, 50.0), 50);
  // A clock set back to before the start gives 0, not -40.
  EXPECT_EQ(uptime_seconds(10.0, 50.0), 0);
  EXPECT_EQ(uptime_seconds(std::nan(""), 0.0), 0);
  // 1e300 does not fit in 64 bits, and converting such a double to an integer is undefined in C++,
  // so the result is held at the largest value.
  EXPECT_EQ(uptime_seconds(1e300, 0.0), std::numeric_limits<std::int64_t>::max());
}

TEST(Permits, AcquireReleaseExactlyOnce) {
  auto permits = ConnectionPermits::create(2);
  auto a = permits->try_acquire();
  auto b = permits->try_acquire();
  ASSERT_TRUE(a && b);
  // With both permits out the attempt comes back empty at once, without waiting, and must leave
  // the count at 2.
  EXPECT_FALSE(permits->try_acquire());
  EXPECT_EQ(permits->in_use(), 2u);
  {
    // The optional `a` still holds a permit object after the move, only an empty one. Resetting it
    // must not lower the count; that happens once, when `moved` goes out of scope, and takes the
    // count from 2 to 1.
    ConnectionPermit moved = std::move(*a);
    a.reset();  // the moved-from permit gives nothing back
    EXPECT_EQ(permits->in_use(), 2u);
  }
  EXPECT_EQ(permits->in_use(), 1u);
  EXPECT_TRUE(permits->try_acquire());  // taken and dropped at once
  EXPECT_EQ(permits->in_use(), 1u);
}

// A connected pair of local sockets: the client end and the server's accepted end.
struct SocketPair {
  platform::Socket client, server;
};
SocketPair socket_pair() {
  int fds[2] = {-1, -1};
  // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return SocketPair{platform::Socket(fds[0]), platform::Socket(fds[1])};
}

// A loopback TCP pair: only TCP resets a connection closed with unread input.
SocketPair tcp_pair() {
  // Port 0 lets the system choose a free port, which is then read back for the client. The
  // connection completes in the listener's queue, so one thread can connect first and accept
  // afterwards.
  auto listener = platform::tcp_listen("127.0.0.1", 0);
  EXPECT_TRUE(listener);
  auto client = platform::tcp_connect("127.0.0.1", listener->local_port(), 5s);
  EXPECT_TRUE(client);
  auto accepted = listener->accept_for(5s);
  // Checked twice because accept_for can fail or can end its wait without a connection; the double
  // dereference below follows from that.
  EXPECT_TRUE(accepted && *accepted);
  return SocketPair{std::move(*client), std::move(**accepted)};
}

TEST(Timeouts, TricklingHttpClientIsCutOffInAll) {
  Server s;
  s.api->set_timeouts(400ms, 1s);
  SocketPair pair = socket_pair();
  std::atomic<bool> done{false};
  std::thread server([&] {
    s.api->handle_connection(std::move(pair.server));
    done = true;
  });
  // One byte every 100 ms never completes a head; each read alone would be in time.
  const auto start = std::chrono::steady_clock::now();
  // Ends early once the server has given up. Were the limit only per read, all 100 bytes would be
  // sent, taking about 10 s, which the bound of 5 s below would catch.
  for (int i = 0; i < 100 && !done; ++i) {
    (void)pair.client.write_all("G", platform::deadline_in(1s));
    std::this_thread::sleep_for(100ms);
  }
  server.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(host_test::read_to_end(pair.client, 2s), "");  // no reply
}

TEST(Timeouts, SilentPipeClientReleasesThePipe) {
  Server s;
  SocketPair pair = socket_pair();
  const auto start = std::chrono::steady_clock::now();
  // Runs on the test's own thread and returns only when the 300 ms are over: the client end stays
  // open, so the server sees no end of input that could finish the call sooner.
  ControlChannel::serve_connection(*s.api, std::move(pair.server), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(host_test::read_to_end(pair.client, 2s), "");
}

TEST(Timeouts, PipeConnectionAnswersOneLine) {
  Server s;
  SocketPair pair = socket_pair();
  (void)pair.client.write_all("/api/control/monitoring/off\t{}\n", platform::deadline_in(1s));
  // The line is already in the socket's buffer, so no second thread is needed. It holds the path,
  // a tab, the JSON body and a line break; the reply is one line of JSON.
  ControlChannel::serve_connection(*s.api, std::move(pair.server));
  EXPECT_EQ(host_test::read_to_end(pair.client, 2s), "{\"detail\":\"monitoring: OFF\",\"ok\":true}\n");
}

}  // namespace

namespace {

TEST(Limits, BodyIsCutAtOneMebibyte) {
  Server s;
  SocketPair pair = socket_pair();
  // The server needs its own thread here: the body is larger than a socket buffer is likely to
  // hold, so the client's write can finish only while the other end reads.
  std::thread server([&] { s.api->handle_connection(std::move(pair.server)); });
  // The reader's error names where the body ended: the cap, not the announced length.
  std::string body = R"({"estateUUID":")" + std::string(kHttpMaxBody + 100, 'a');
  std::string request = "POST /api/control/estate/drain HTTP/1.1\r\nAuthorization: Bearer 0123456789abcdef\r\n"
                        "Content-Length: 5000000\r\n\r\n" + body;
  (void)pair.client.write_all(request, platform::deadline_in(10s));
  const std::string reply = host_test::read_to_end(pair.client, 10s);
  server.join();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply.substr(0, 200);
  // The opening of the body is 15 bytes and the run of letters is the cap plus 100, so 115 bytes
  // lie beyond the cap. The JSON reader meets the end inside the string, at a column equal to the
  // cap. Waiting for the announced 5000000 bytes would have given no such reply.
  EXPECT_NE(reply.find("column " + std::to_string(kHttpMaxBody) + "\""), std::string::npos) << reply.substr(0, 400);
}

}  // namespace

namespace {

// Only config throws; the others return empty payloads. A failure seen on another route therefore
// comes from the state the throw left behind, not from that route's view.
class ThrowingViews final : public ReadViews {
 public:
  ResidentResult<ServerPayload> server(Manager&, double, std::int64_t) override { return ServerPayload{}; }
  ResidentResult<ConfigPayload> config(Manager&) override { throw std::runtime_error("view broke"); }
  ResidentResult<EventsPayload> events(Manager&, std::size_t) override { return EventsPayload{}; }
  ResidentResult<EstatesPayload> estates(Manager&) override { return EstatesPayload{}; }
  ResidentResult<LexiconPayload> lexicon(Manager&) override { return LexiconPayload{}; }
  ResidentResult<LatticeSnapshotPayload> lattice(Manager&) override { return LatticeSnapshotPayload{}; }
  ResidentResult<GraphPayload> graph(Manager&, const GraphRequest&) override { return GraphPayload{}; }
};

TEST(Workers, APoisonedManagerFailsOnlyTheConnectionsThatNeedIt) {
  SharedState state;
  auto api = HttpReadApi::create(state.manager, state.registry, 0, "", 0.0, std::make_shared<ThrowingViews>());
  ASSERT_TRUE(api->start());
  const std::uint16_t port = api->bound_port();
  auto get = [port](std::string_view path) {
    return host_test::http_exchange(port, host_test::request_text("GET", path));
  };
  // Repeated to show that the poisoning lasts and that the workers outlive it: a thread or permit
  // lost to the exception would show in a later round or in the count at the end.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(get("/api/config").raw, "");  // closed without a reply
    EXPECT_EQ(get("/api/server").raw, "");  // the manager's lock is poisoned now
    // Static files and the refusal of a control request are answered without the manager, so they
    // must go on working while its lock is poisoned.
    EXPECT_EQ(get("/favicon.ico").status, 404);
    EXPECT_EQ(host_test::http_exchange(port, host_test::control_post("/api/control/estate/drain", "{}", "")).status,
              401);
  }
  EXPECT_TRUE(state.manager->is_poisoned());
  // Every permit comes back once the connections are closed.
  for (int i = 0; i < 100 && api->permits().in_use() != 0; ++i) std::this_thread::sleep_for(20ms);
  // The client sees the end of a connection slightly before its permit is returned, hence the
  // polling above, for up to 2 s.
  EXPECT_EQ(api->permits().in_use(), 0u);
}

}  // namespace

namespace {

// A client that sent more than the server reads (here a second, pipelined request with a body)
// still gets the whole of a large reply: the server does not close on unread input.
TEST(Linger, ALargeReplyIsNotCutByUnreadInput) {
  Server s;
  const auto asset = static_asset("/three.min.js");
  ASSERT_TRUE(asset);
  SocketPair pair = tcp_pair();
  std::thread server([&] { s.api->handle_connection(std::move(pair.server)); });
  // The second request is left unread by the server. Closing a TCP socket with unread input sends
  // a reset, which can discard reply bytes the client has not read yet.
  const std::string extra = "POST /x HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'p');
  (void)pair.client.write_all("GET /three.min.js HTTP/1.1\r\n\r\n" + extra, platform::deadline_in(10s));
  std::this_thread::sleep_for(300ms);  // the server has written all it will and closes meanwhile
  const std::string reply = host_test::read_to_end(pair.client, 10s);
  // Closed before the join, so that a server still waiting for the client's remaining input gets
  // its end and the thread can finish.
  pair.client.close();
  server.join();
  const auto head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << reply.size();
  // The 4 is the blank line that ends the head; what follows it must be the asset to the last
  // byte.
  EXPECT_EQ(reply.size() - head_end - 4, asset->bytes.size()) << "the reply was cut";
}

// Shed connections whose clients sent a request get the whole 503, not a reset; the accept
// thread hands them to the lingering closer and goes on.
TEST(Linger, ShedClientsGetTheWhole503) {
  ::setenv("TOLV_MGR_HTTP_MAX_CONNECTIONS", "1", 1);
  SharedState state;
  // The connection limit has to be read during this call: the variable is removed right after it,
  // before the server starts.
  auto api = HttpReadApi::create(state.manager, state.registry, 0, "", 0.0, std::make_shared<FakeViews>());
  ::unsetenv("TOLV_MGR_HTTP_MAX_CONNECTIONS");
  ASSERT_TRUE(api->start());
  const std::uint16_t port = api->bound_port();
  auto holder = platform::tcp_connect("127.0.0.1", port, 5s);  // takes the one permit, sends nothing
  ASSERT_TRUE(holder);
  // Gives the accept thread time to hand the only permit to the silent client. Otherwise one of
  // the clients below could take it and be answered instead of shed.
  std::this_thread::sleep_for(100ms);
  std::vector<platform::Socket> shed;
  for (int i = 0; i < 20; ++i) {
    auto c = platform::tcp_connect("127.0.0.1", port, 5s);
    ASSERT_TRUE(c);
    (void)c->write_all("GET /api/config HTTP/1.1\r\nX-Pad: " + std::string(20000, 'x') + "\r\n\r\n",
                       platform::deadline_in(5s));
    // The sockets are kept open until all 20 are connected, so the server has many shed clients at
    // once, each with some 20 KB of input pending.
    shed.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(200ms);
  for (std::size_t i = 0; i < shed.size(); ++i) {
    EXPECT_EQ(host_test::parse_raw(host_test::read_to_end(shed[i], 5s)).status, 503) << i;
  }
  // Frees the worker that is still waiting for the silent client's request before the server is
  // asked to stop.
  holder->close();
  api->stop();
}

TEST(Stop, TheServerEndsItsThreadsAndStopsListening) {
  SharedState state;
  auto api = HttpReadApi::create(state.manager, state.registry, 0, "", 0.0, std::make_shared<FakeViews>());
  ASSERT_TRUE(api->start());
  const std::uint16_t port = api->bound_port();
  EXPECT_EQ(host_test::http_exchange(port, host_test::request_text("GET", "/api/config")).status, 200);
  const auto start = std::chrono::steady_clock::now();
  api->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(api->running());
  // A refused connection shows that the listening socket is closed, not merely that nobody accepts
  // from it.
  EXPECT_FALSE(platform::tcp_connect("127.0.0.1", port, 1s)) << "still listening";
  api->stop();  // idempotent
}

// The pipe is a socket file in a private directory; stopping removes it, and a second channel
// cannot take the endpoint of a live one.
TEST(ControlPipe, ServesFromItsFileAndStops) {
  Server s;
  platform::TempDir dir;
  const std::filesystem::path endpoint = dir.path() / "tolvane-mgr-0000000000000000.sock";
  auto channel = ControlChannel::bind(endpoint, s.api, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(channel) << channel.error();
  EXPECT_EQ(host_test::pipe_exchange(endpoint.string(), "/api/control/monitoring/on\n").value_or("<no reply>"),
            "{\"detail\":\"monitoring: ON\",\"ok\":true}\n");
  // The file exists both here and in the last case below; what decides is whether a server answers
  // on it. This one does, so the endpoint is refused and the first channel keeps it.
  auto second = ControlChannel::bind(endpoint, s.api, std::make_shared<std::atomic<bool>>(false));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("another server answers"), std::string::npos) << second.error();
  (*channel)->stop();
  EXPECT_FALSE(std::filesystem::exists(endpoint));
  // A file left by a server that died is taken over.
  { auto dead = platform::local_listen(endpoint); ASSERT_TRUE(dead); }
  auto again = ControlChannel::bind(endpoint, s.api, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(again) << again.error();
}

TEST(ControlPipe, PathIsInThePrivateRuntimeDirectory) {
  platform::TempDir dir;
  // The environment is passed in as a snapshot, so the test need not change the variables of its
  // own process.
  const platform::EnvSnapshot good{{"XDG_RUNTIME_DIR", dir.path().string()}};
  auto p = control_pipe_path("/s/control.sock", &good);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, dir.path() / control_pipe_name("/s/control.sock"));
  ::chmod(dir.path().c_str(), 0777);
  // Same path and environment as before; only the directory's mode differs. With 0777 other users
  // could put their own socket at the name, so no path is given.
  auto open = control_pipe_path("/s/control.sock", &good);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().find("open to other users"), std::string::npos) << open.error();
  ::chmod(dir.path().c_str(), 0700);
}

// With no descriptor left, accept fails at once while the listener stays readable: the pipe
// thread must back off, not spin.
TEST(ControlPipe, AcceptBacksOffWhenDescriptorsRunOut) {
  Server s;
  platform::TempDir dir;
  const std::filesystem::path endpoint = dir.path() / "p.sock";
  auto channel = ControlChannel::bind(endpoint, s.api, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(channel);
  auto waiting = platform::local_connect(endpoint, 5s);  // queued; the server cannot take it
  ASSERT_TRUE(waiting);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> filler;
  rlimit low = old;
  // Only the soft limit is lowered. The hard one stays, so the old value can be put back without
  // privilege, and 256 keeps the number of filler descriptors small.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Opens descriptors until the first failure, which means the process has none left for accept
  // either.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  // The usage figures cover the whole process, but this thread sleeps, so what they gain is mostly
  // the pipe thread's. Spinning would cost close to 400 ms of processor time, twice the bound;
  // backing off costs almost nothing.
  std::this_thread::sleep_for(400ms);
  ::getrusage(RUSAGE_SELF, &after);
  // The descriptors are given back before any check that could end the test early, so later tests
  // in the process do not run short.
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  auto cpu_ms = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
  };
  EXPECT_LT(cpu_ms(after) - cpu_ms(before), 200.0) << "the pipe thread spun";
  (*channel)->stop();
}

}  // namespace
