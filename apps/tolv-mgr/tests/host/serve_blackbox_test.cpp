// Black-box tests: the built `tolv-mgr serve` on temporary directories, over real sockets.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include <platform/files.hpp>
#include <platform/thread.hpp>

#include "manager/stats_store.hpp"
#include "serve_harness.hpp"

namespace {
using namespace host_test;

// Fixture for one host process per test on its own temporary directory. A test takes base_env(),
// changes a copy, and calls start(), which fills port_; get() needs that port, so it comes after
// start(). Tests that expect the start to fail skip start(), spawn into proc_ or a local handle
// and wait for the exit code.
class ServeTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so without the binary's path no test
  // gets as far as spawning.
  void SetUp() override { ASSERT_FALSE(tolv_mgr_bin().empty()) << "TOLV_MGR_BIN is not set"; }

  // The path is only computed. Tests that place files beside the store before the start must
  // create the parent directory themselves.
  fs::path store_path() const { return dir_.path() / "store" / "stats.sqlite"; }
  fs::path data_path() const { return dir_.path() / "data"; }
  // base_env() does not pass this path on: the host has to arrive at the same control.sock beside
  // the store by itself, or endpoint() would name a pipe that nobody serves.
  std::string socket_path() const { return (dir_.path() / "store" / "control.sock").string(); }
  // The private runtime directory the host puts its pipe in (TempDir makes it 0700).
  fs::path runtime_dir() const { return dir_.path(); }
  // Depends on two settings, the runtime directory and the control socket path. A test that
  // changes either in the environment cannot use this and builds the pipe's path itself.
  std::string endpoint() const { return (runtime_dir() / pipe_name_of(socket_path())).string(); }

  // Returns a new map on each call, so a test can edit it freely. Port "0" lets the system pick a
  // free port, which keeps tests from colliding; start() learns the number from the serving line.
  std::map<std::string, std::string> base_env() const {
    return {{"TOLV_MGR_STORE", store_path().string()},
            {"TOLVANE_DATA_DIR", data_path().string()},
            {"TOLV_MGR_HTTP_PORT", "0"},
            {"TOLV_MGR_CONTROL_TOKEN", kToken},
            {"XDG_RUNTIME_DIR", runtime_dir().string()},
            {"HOME", dir_.path().string()}};
  }

  // Starts the host and waits for its serving line.
  void start(std::map<std::string, std::string> env) {
    // The new process is spawned before the old handle in proc_ is replaced, so a test that
    // restarts on the same store resets proc_ first. An ASSERT here leaves start() but not the
    // calling test, which then goes on with port_ unchanged.
    proc_ = ServeProcess::spawn(std::move(env));
    ASSERT_TRUE(proc_) << "cannot spawn " << tolv_mgr_bin();
    auto port = proc_->wait_serving();
    ASSERT_TRUE(port) << "no serving line; stderr: " << proc_->stderr_text();
    port_ = *port;
  }
  void start() { start(base_env()); }

  RawReply get(std::string_view target, std::vector<std::string> headers = {}) {
    return http_exchange(port_, request_text("GET", target, headers));
  }

  // Opens the database a second time, from the test process, while the host runs. It therefore
  // shows what was persisted and not what the host believes. It uses EXPECT because gtest's ASSERT
  // macros need a function returning void.
  bool monitoring_in_store() {
    auto store = tolv_mgr::StatsStore::open(store_path().string());
    EXPECT_TRUE(store.has_value());
    if (!store) return false;
    auto on = store->monitoring_enabled();
    EXPECT_TRUE(on.has_value());
    // A failed read also yields false, but the EXPECT above has already marked the test as failed,
    // so it cannot pass for "monitoring off".
    return on && *on;
  }

  // Declared before proc_ on purpose of order: members are destroyed in reverse, so the process
  // handle goes before the directory its host works in.
  TempDir dir_;
  std::unique_ptr<ServeProcess> proc_;
  std::uint16_t port_ = 0;
};

// A failed read gives a visible marker instead of an empty string, so a comparison tells a missing
// file from an empty one and the failure message shows which it was.
std::string slurp(const fs::path& p) {
  auto text = platform::read_file(p);
  return text ? *text : std::string("<unreadable>");
}

TEST_F(ServeTest, StartWritesPortFileKeyAndNamesItsThreads) {
  start();
  EXPECT_NE(port_, 0);
  // The file holds the port that was really bound, not the configured "0", followed by one line
  // feed.
  EXPECT_EQ(slurp(data_path() / "mgr.port"), std::to_string(port_) + "\n");
  // No hunting with an explicit port, so no hunt line.
  EXPECT_EQ(proc_->stderr_text().find("busy; hunted"), std::string::npos);

  // No estates directory is set here, so the key is expected in the default place, "estates"
  // beside the store, made by this first start.
  const fs::path key = store_path().parent_path() / "estates" / "db.key";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::file_size(key), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Each thread names itself once running, which may come just after the serving line.
  const std::string http_accept = platform::kernel_thread_name("tolv-mgr.HttpReadApi.accept");
  // Linux keeps at most 15 bytes of a thread name, so the full string would not be found in comm;
  // the expected value has to go through kernel_thread_name.
  const std::string pipe_accept = platform::kernel_thread_name("tolv-mgr.ControlChannel.accept");
  std::set<std::string> names;
  // Up to 250 looks with 20 ms between them, about five seconds in all. The loop ends as soon as
  // one listing holds both names.
  for (int attempt = 0; attempt < 250 && !(names.count(http_accept) && names.count(pipe_accept)); ++attempt) {
    if (attempt) std::this_thread::sleep_for(20ms);
    // Starting afresh each round means both names must be present in the same listing, so both
    // threads are alive together.
    names.clear();
    for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(proc_->pid()) / "task")) {
      std::string name = slurp(t.path() / "comm");
      // The kernel ends comm with a line feed. A thread that exits between the listing and the
      // read only adds the "<unreadable>" marker, which matches neither name.
      if (!name.empty() && name.back() == '\n') name.pop_back();
      names.insert(name);
    }
  }
  EXPECT_TRUE(names.count(http_accept));
  EXPECT_TRUE(names.count(pipe_accept));
}

TEST_F(ServeTest, ReplyFormatIsExact) {
  start();
  RawReply r = get("/api/config");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.reason, "OK");
  // ASSERT, because the next lines index the first three headers. The order is part of what is
  // checked, and a fourth header would fail too.
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Content-Length", std::to_string(r.body.size())}));
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Connection", "close"}));
  EXPECT_EQ(r.body.front(), '{');

  RawReply nf = get("/favicon.ico");
  // Compares the whole reply byte for byte, so a changed header order, an extra header or a
  // trailing line feed after the nine bytes of "not found" shows up.
  EXPECT_EQ(nf.raw, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
                    "Connection: close\r\n\r\nnot found");
}

// One row of the table: a complete request as raw text and the answer expected. The request is
// owned by the row, while body is a bare pointer, so a string it points into has to outlive the
// table.
struct AccessCase {
  const char* name;
  std::string request;
  int status;
  const char* body;  // null: not checked
};

// One host serves the whole table, with a new connection per row. The rows cover the Host check,
// then Origin, then the token, then routing. The row with both a bad origin and a wrong token
// expects 403, which pins the origin check before the token check.
TEST_F(ServeTest, AccessRulesTable) {
  start();
  // This is 16 bytes long, the number that the rows with a handwritten Content-Length repeat.
  // Changing the text means changing those headers too.
  const std::string retention = R"({"seconds":3600})";
  const std::string ok_body = R"({"detail":"retention: 3600s","ok":true})";
  // Same length as the real token and equal up to the last byte, so neither a length check nor a
  // prefix comparison is enough to refuse it. This needs a kToken that does not itself end in X.
  const std::string wrong_last = std::string(kToken).substr(0, std::string(kToken).size() - 1) + "X";
  const AccessCase cases[] = {
      {"get without host", request_text("GET", "/api/config"), 200, nullptr},
      {"host localhost with other port", request_text("GET", "/api/config", {"Host: localhost:9999"}), 200, nullptr},
      {"host 127.0.0.1", request_text("GET", "/api/config", {"Host: 127.0.0.1"}), 200, nullptr},
      {"host upper case", request_text("GET", "/api/config", {"Host: LOCALHOST"}), 200, nullptr},
      {"host bracketed v6", request_text("GET", "/api/config", {"Host: [::1]:4200"}), 200, nullptr},
      {"host empty", request_text("GET", "/api/config", {"Host: "}), 200, nullptr},
      {"host v6 without brackets", request_text("GET", "/api/config", {"Host: ::1"}), 421,
       R"({"error":"misdirected_request"})"},
      {"host elsewhere", request_text("GET", "/api/config", {"Host: evil.example:4200"}), 421,
       R"({"error":"misdirected_request"})"},
      {"host suffix trick", request_text("GET", "/api/config", {"Host: localhost.evil.example"}), 421, nullptr},
      {"host later header wins", request_text("GET", "/api/config", {"Host: localhost", "Host: evil.example"}), 421,
       nullptr},
      {"post right token", control_post("/api/control/retention", retention), 200, ok_body.c_str()},
      {"origin loopback with port",
       control_post("/api/control/retention", retention, kToken, {"Origin: http://localhost:4200"}), 200, nullptr},
      {"origin v6 https", control_post("/api/control/retention", retention, kToken, {"Origin: https://[::1]"}), 200,
       nullptr},
      {"origin trailing slash",
       control_post("/api/control/retention", retention, kToken, {"Origin: http://localhost:4200/"}), 403,
       R"({"error":"forbidden_origin"})"},
      {"origin null", control_post("/api/control/retention", retention, kToken, {"Origin: null"}), 403,
       R"({"error":"forbidden_origin"})"},
      {"origin other host", control_post("/api/control/retention", retention, kToken, {"Origin: http://evil.example"}),
       403, nullptr},
      {"origin port with letter",
       control_post("/api/control/retention", retention, kToken, {"Origin: http://127.0.0.1:42a"}), 403, nullptr},
      {"origin checked before token",
       control_post("/api/control/retention", retention, "wrong", {"Origin: null"}), 403, nullptr},
      {"token last byte differs", control_post("/api/control/retention", retention, wrong_last), 401,
       R"({"error":"unauthorized"})"},
      {"token prefix only", control_post("/api/control/retention", retention, std::string(kToken).substr(0, 16)),
       401, nullptr},
      {"no authorization",
       request_text("POST", "/api/control/retention", {"Content-Length: 16"}, retention), 401,
       R"({"error":"unauthorized"})"},
      {"scheme in capitals",
       request_text("POST", "/api/control/retention",
                    {"Authorization: BEARER " + std::string(kToken), "Content-Length: 16"}, retention),
       401, nullptr},
      {"scheme lower case",
       request_text("POST", "/api/control/retention",
                    {"Authorization: bearer " + std::string(kToken), "Content-Length: 16"}, retention),
       200, nullptr},
      {"put", request_text("PUT", "/api/config"), 404, "not found"},
      {"head", request_text("HEAD", "/"), 404, "not found"},
      {"post to read route", control_post("/api/config", "{}"), 404, "not found"},
      {"get of control path", request_text("GET", "/api/control/retention"), 404, "not found"},
      {"lower-case get", request_text("get", "/api/config"), 404, "not found"},
      {"upper-case file", request_text("GET", "/INDEX.HTML"), 404, "not found"},
      {"file with trailing slash", request_text("GET", "/app.js/"), 404, "not found"},
      {"route with trailing slash", request_text("GET", "/api/config/"), 404, "not found"},
  };
  // The checks are EXPECTs under a named trace, so a failing row is identified and the rows after
  // it still run.
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply r = http_exchange(port_, c.request);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(ServeTest, ShortServerTokenRefusesEveryControlRequest) {
  auto env = base_env();
  env["TOLV_MGR_CONTROL_TOKEN"] = "0123456789abcde";  // 15 bytes
  start(env);
  // The client sends exactly the configured value, so the 401 comes from the token's length of 15
  // bytes and not from a mismatch.
  RawReply r = http_exchange(port_, control_post("/api/control/monitoring/on", "", "0123456789abcde"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
}

TEST_F(ServeTest, TokenFileBesideTheStoreIsTrimmed) {
  auto env = base_env();
  // With the variable gone, the file beside the store is the source of the token. It has to be
  // written before the start.
  env.erase("TOLV_MGR_CONTROL_TOKEN");
  fs::create_directories(store_path().parent_path());
  // Whitespace of several kinds on both sides, including a CRLF, as an editor might leave it. The
  // request below sends the bare token and must match.
  std::ofstream(store_path().parent_path() / "control.token") << " \n\t" << kToken << "\r\n  \n";
  start(env);
  EXPECT_EQ(http_exchange(port_, control_post("/api/control/monitoring/on", "")).status, 200);
  // One extra byte is refused, so trimming the file has not loosened the comparison into a prefix
  // match.
  EXPECT_EQ(http_exchange(port_, control_post("/api/control/monitoring/on", "", std::string(kToken) + "x")).status, 401);
}

TEST_F(ServeTest, DashboardFilesAndQueries) {
  start();
  RawReply root = get("/");
  RawReply index = get("/index.html");
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(root.header("Content-Type"), "text/html; charset=utf-8");
  // The root and index.html give the same bytes; the check for a non-empty body below keeps two
  // empty replies from passing as equal.
  EXPECT_EQ(root.body, index.body);
  EXPECT_FALSE(root.body.empty());

  RawReply css = get("/app.css");
  RawReply css_q = get("/app.css?v=2");
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  // The query does not take part in finding the file: "/app.css?v=2" gives the same body as
  // "/app.css".
  EXPECT_EQ(css.body, css_q.body);
  for (const char* js : {"/app.js", "/three.min.js", "/OrbitControls.js", "/semantic-zoom.mjs"}) {
    SCOPED_TRACE(js);
    RawReply r = get(js);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  }
  // The three.js build is served as published.
  const char* src = std::getenv("TOLV_SOURCE_DIR");
  // Without TOLV_SOURCE_DIR, or without the installed package under it, this comparison is left
  // out and the test still passes.
  if (src) {
    const fs::path three = fs::path(src) / "node_modules/three/build/three.module.min.js";
    if (fs::exists(three)) {
      EXPECT_EQ(get("/three.min.js").body, slurp(three));
    }
  }

  // One JSON reply for the event stream query too, then the connection closes.
  RawReply events = get("/api/events?stream=1");
  EXPECT_EQ(events.status, 200) << events.raw;
  // The store is new, so the event list is empty and the exact body can be compared.
  EXPECT_EQ(events.body, R"({"events":[]})");
  EXPECT_EQ(events.header("Content-Type"), "application/json");
  EXPECT_EQ(events.header("Content-Length"), std::to_string(events.body.size()));
}

TEST_F(ServeTest, PermitLimitAnswers503AndRecovers) {
  start();
  // Keeps the sixteen sockets open. They send nothing, yet each one holds a permit from the moment
  // it is accepted; letting one go out of scope would free its permit too early.
  std::vector<platform::Socket> held;
  for (int i = 0; i < 16; ++i) {
    auto s = connect_http(port_);
    ASSERT_TRUE(s);
    held.push_back(std::move(*s));
  }
  // The seventeenth connection, one more than the limit in force when the environment sets none.
  auto extra = connect_http(port_);
  ASSERT_TRUE(extra);
  // Nothing sent: the accept thread answers without reading.
  EXPECT_EQ(read_to_end(*extra, 10s),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
            "Content-Length: 47\r\nConnection: close\r\n\r\n"
            R"({"error":"service_unavailable","retry_after":1})");

  // One of the sixteen hangs up; its permit comes back and a new connection is served.
  held.front().close();
  // The host notices the hang-up in its own time, so early attempts may still be refused. A
  // hundred tries 50 ms apart allow about five seconds.
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    served = get("/api/config").status == 200;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(ServeTest, ConnectionLimitFromEnvironment) {
  auto env = base_env();
  env["TOLV_MGR_HTTP_MAX_CONNECTIONS"] = "0";  // raised to one permit
  start(env);
  // Takes the single permit by staying open in silence. Had "0" been taken literally, no
  // connection could be served; had it meant no limit, the second one below would not get its 503.
  auto first = connect_http(port_);
  ASSERT_TRUE(first);
  auto second = connect_http(port_);
  ASSERT_TRUE(second);
  // The refusal arrives without a request being sent, so it is enough to read until the host
  // closes.
  const RawReply r = parse_raw(read_to_end(*second, 10s));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("Retry-After"), "1");
  // The first socket must stay open until the second one's reply has been read, or its permit
  // could pass to the second.
  first->close();
}

TEST_F(ServeTest, HeadAndBodyLimits) {
  start();
  {
    // 70,000 bytes and no blank line: closed without a reply.
    auto s = connect_http(port_);
    ASSERT_TRUE(s);
    // The result of the write is ignored, because the host may close before it has taken all the
    // bytes and the write then fails. What counts is the empty read that follows.
    std::string head = "GET /api/config HTTP/1.1\r\nX-Pad: " + std::string(70000, 'a');
    (void)s->write_all(head, platform::deadline_in(10s));
    EXPECT_EQ(read_to_end(*s), "");
  }
  {
    // A head of about 60,000 bytes whose terminator arrives in time is served.
    std::string pad(60000, 'b');
    // Counterpart of the block above: a long head is accepted when it stays under the limit and is
    // complete. The test leaves the exact limit open.
    RawReply r = http_exchange(port_, request_text("GET", "/api/config", {"X-Pad: " + pad}));
    EXPECT_EQ(r.status, 200);
  }
  {
    // No Content-Length: the router sees an empty body.
    RawReply r = http_exchange(port_, request_text("POST", "/api/control/retention",
                                              {"Authorization: Bearer " + std::string(kToken)}, R"({"seconds":5})"));
    // The JSON sent is well formed, so this error shows that its bytes were not taken as the body.
    // It is the same answer the pipe gives to a retention line without a body.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"detail":"invalid retention seconds","ok":false})");
  }
  {
    // A Content-Length beyond what arrives: the end of the stream ends the body.
    auto s = connect_http(port_);
    ASSERT_TRUE(s);
    (void)s->write_all(request_text("POST", "/api/control/retention",
                                    {"Authorization: Bearer " + std::string(kToken), "Content-Length: 500"},
                                    R"({"seconds":77})"),
                       platform::deadline_in(10s));
    // Ends the sending side while leaving the reading side open for the reply. Only 14 of the
    // announced 500 bytes were sent, and without this the host would go on waiting for the other
    // 486.
    s->shutdown_write();
    RawReply r = parse_raw(read_to_end(*s));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"detail":"retention: 77s","ok":true})");
  }
  {
    // Bytes beyond Content-Length are not part of the body.
    RawReply r = http_exchange(port_, request_text("POST", "/api/control/retention",
                                              {"Authorization: Bearer " + std::string(kToken), "Content-Length: 14"},
                                              R"({"seconds":78}garbage)"));
    // The object is 14 bytes long, so the body ends at its closing brace and the seven bytes of
    // "garbage" stay out of the JSON that is parsed.
    EXPECT_EQ(r.body, R"({"detail":"retention: 78s","ok":true})");
  }
}

TEST_F(ServeTest, MalformedRequestLineIsClosedWithoutReply) {
  start();
  auto s = connect_http(port_);
  ASSERT_TRUE(s);
  (void)s->write_all("GET\r\nHost: localhost\r\n\r\n", platform::deadline_in(5s));
  // The head is properly ended by a blank line, so it is the request line, with neither target nor
  // version, that leads to the close. The empty read means not even an error status was sent.
  EXPECT_EQ(read_to_end(*s), "");
}

TEST_F(ServeTest, MonitoringAndRetentionOverHttpAndPipe) {
  start();
  // The monitoring verbs do not look at the body: text that is not JSON is accepted. Retention
  // differs, since it takes its value from there.
  RawReply off = http_exchange(port_, control_post("/api/control/monitoring/off", "not json at all"));
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, R"({"detail":"monitoring: OFF","ok":true})");
  EXPECT_FALSE(monitoring_in_store());

  // A pipe request is one line: path, tab, body, line feed. It carries no token, unlike the same
  // verb over HTTP, and the answer is the same JSON with a line feed added.
  auto on = pipe_exchange(endpoint(), "/api/control/monitoring/on\t{}\n");
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, "{\"detail\":\"monitoring: ON\",\"ok\":true}\n");
  EXPECT_TRUE(monitoring_in_store());

  RawReply ret = http_exchange(port_, control_post("/api/control/retention", R"({"seconds":3600})"));
  EXPECT_EQ(ret.status, 200);
  const fs::path prefs = store_path().parent_path() / "stats-prefs.json";
  // Compared in full, so the file holds this one key and no line feed at the end.
  EXPECT_EQ(slurp(prefs), R"({"retentionWindow":3600})");

  auto piped = pipe_exchange(endpoint(), "/api/control/retention\t{\"seconds\":120}\n");
  ASSERT_TRUE(piped);
  EXPECT_EQ(*piped, "{\"detail\":\"retention: 120s\",\"ok\":true}\n");
  // The shorter number replaces the longer one completely; a write over the old content without
  // truncation would leave stray bytes behind.
  EXPECT_EQ(slurp(prefs), R"({"retentionWindow":120})");
  RawReply config = get("/api/config");
  // The value set through the pipe is visible over HTTP, so both channels act on the same state
  // and not on copies of their own.
  EXPECT_NE(config.body.find(R"("retentionSeconds":120)"), std::string::npos) << config.body;
  EXPECT_NE(config.body.find(R"("monitoringEnabled":true)"), std::string::npos) << config.body;
}

// The new window is in force though the prefs file cannot be written: the reply says what
// happened (ok), and standard error carries a warning with the write's own error.
TEST_F(ServeTest, RetentionThatCannotBePersistedStaysInForceWithAWarning) {
  // A directory where the prefs file belongs: the file cannot be replaced.
  fs::create_directories(store_path().parent_path() / "stats-prefs.json");
  start();
  RawReply r = http_exchange(port_, control_post("/api/control/retention", R"({"seconds":3600})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"detail":"retention: 3600s","ok":true})");
  EXPECT_NE(get("/api/config").body.find(R"("retentionSeconds":3600)"), std::string::npos);
  auto piped = pipe_exchange(endpoint(), "/api/control/retention\t{\"seconds\":60}\n");
  ASSERT_TRUE(piped);
  EXPECT_EQ(*piped, "{\"detail\":\"retention: 60s\",\"ok\":true}\n");
  // Waits for the text because the reply and standard error are separate channels with no fixed
  // order between them. The last part is the system's message for a directory where a file was
  // expected.
  EXPECT_TRUE(proc_->wait_for_stderr("warning: failed to persist retention override to " +
                                     (store_path().parent_path() / "stats-prefs.json").string() +
                                     ": Is a directory"))
      << proc_->stderr_text();
}

// One exchange on the pipe: the bytes to send, whether to end the sending side after them, and the
// line expected back.
struct PipeCase {
  const char* name;
  std::string line;
  // Needed where the line has no line feed: the end of the stream is then the only sign that the
  // request is complete.
  bool half_close;
  std::string reply;  // without the line feed; empty: no reply at all
};

TEST_F(ServeTest, PipeLineProtocol) {
  start();
  // The path is trimmed but then compared exactly, so a capital letter or a trailing slash makes
  // it unknown. The body is not trimmed: a CR after the object passes because JSON allows
  // whitespace there.
  const PipeCase cases[] = {
      {"spaces around the path", "  /api/control/monitoring/on \t{}\n", false,
       R"({"detail":"monitoring: ON","ok":true})"},
      {"no line feed, half-closed", "/api/control/monitoring/on\t{}", true, R"({"detail":"monitoring: ON","ok":true})"},
      {"bytes after the line feed ignored", "/api/control/monitoring/on\t{}\nrubbish", false,
       R"({"detail":"monitoring: ON","ok":true})"},
      {"no tab: empty body", "/api/control/retention\n", false, R"({"detail":"invalid retention seconds","ok":false})"},
      {"trailing CR stays in the body", "/api/control/retention\t{\"seconds\":9}\r\n", false,
       R"({"detail":"retention: 9s","ok":true})"},
      {"unknown verb", "/api/control/Retention\t{}\n", false, R"({"detail":"unknown control verb","ok":false})"},
      {"trailing slash", "/api/control/retention/\t{}\n", false, R"({"detail":"unknown control verb","ok":false})"},
      {"drain without estate id", "/api/control/estate/drain\t{}\n", false,
       R"({"detail":"malformed admin request body: missing field `estateUUID` at line 1 column 2","estateUUID":null,"mountState":null,"ok":false})"},
      {"empty connection", "", true, ""},
  };
  for (const PipeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = pipe_exchange(endpoint(), c.line, c.half_close);
    ASSERT_TRUE(reply);
    // The table leaves the line feed out, and it is added here. An empty expectation stays empty,
    // so it stands for a close without a single byte.
    EXPECT_EQ(*reply, c.reply.empty() ? "" : c.reply + "\n");
  }
}

TEST_F(ServeTest, PipeRefusesAnUnterminatedOversizedLine) {
  start();
  // A plain connection instead of pipe_exchange, since the write may break off when the host
  // closes early. The verb asks for "off", the opposite of a new store's state, so a line cut at
  // the limit and then carried out would show in the store.
  auto s = platform::local_connect(endpoint(), 5s);
  ASSERT_TRUE(s);
  (void)s->write_all("/api/control/monitoring/off\t" + std::string(70000, 'x'), platform::deadline_in(10s));
  EXPECT_EQ(read_to_end(*s), "");
  // Nothing was carried out, and the pipe serves the next client.
  EXPECT_TRUE(monitoring_in_store());
  // A path with neither tab nor body is a complete request for this verb.
  auto next = pipe_exchange(endpoint(), "/api/control/monitoring/on\n");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "{\"detail\":\"monitoring: ON\",\"ok\":true}\n");
}

TEST_F(ServeTest, PipeRefusesAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start();
  // Shows first that the pipe answers its own user, so that silence towards the other user means a
  // refusal and not a dead pipe. It also sets the state compared at the end.
  ASSERT_TRUE(pipe_exchange(endpoint(), "/api/control/monitoring/on\n"));
  // Worked out before the fork, so the child has its string ready before it changes user.
  const std::string name = endpoint();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is changed first, because after setuid the process no longer has the right to do so.
  // The child leaves through _exit, which skips the fixture's destructors and gtest's reporting;
  // those belong to the parent. Code 3 means the change of user failed, 1 that a reply came. A
  // failed connect counts as no reply.
  if (child == 0) {
    // As "nobody": connect, ask for monitoring off, report whether any reply came.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto reply = pipe_exchange(name, "/api/control/monitoring/off\t{}\n");
    ::_exit(reply && !reply->empty() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user got a reply from the pipe";
  // Checks the effect as well as the silence: a verb carried out without an answer would have
  // turned monitoring off.
  EXPECT_TRUE(monitoring_in_store());
}

TEST_F(ServeTest, PipeNameFollowsTheControlSocketSetting) {
  auto env = base_env();
  const std::string custom = (dir_.path() / "elsewhere" / "ctl.sock").string();
  env["TOLV_MGR_CONTROL_SOCKET"] = custom;
  start(env);
  // endpoint() is built from the default socket path and would name another pipe, so the name is
  // derived here from the configured one.
  auto reply = pipe_exchange((runtime_dir() / pipe_name_of(custom)).string(), "/api/control/monitoring/on\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "{\"detail\":\"monitoring: ON\",\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(custom));  // the path only names the endpoint
}

TEST_F(ServeTest, SurvivesClientsThatHangUpMidReply) {
  start();
  // Twenty hang-ups are more than the sixteen permits of the default limit, so permits that were
  // not given back would make the last request fail.
  for (int i = 0; i < 20; ++i) {
    auto s = connect_http(port_);
    ASSERT_TRUE(s);
    (void)s->write_all(request_text("GET", "/three.min.js"), platform::deadline_in(5s));
    // Gives the host a moment to read the request and begin the reply, so that the close falls in
    // the middle of it.
    std::this_thread::sleep_for(5ms);
    s->close();  // unread reply: the host's write meets a reset peer
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(get("/api/config").status, 200);
  // No exit code within 100 ms means the process is still running. Writing to a reset connection
  // can raise SIGPIPE, whose default action ends a process.
  EXPECT_FALSE(proc_->wait_exit(100ms).has_value());
}

TEST_F(ServeTest, ExplicitBusyPortFailsTheStart) {
  // Must stay open for the whole test: it is what keeps the port busy, and its number is used
  // again in the expected message.
  auto holder = platform::tcp_listen("127.0.0.1", 0);
  ASSERT_TRUE(holder);
  auto env = base_env();
  env["TOLV_MGR_HTTP_PORT"] = std::to_string(holder->local_port());
  // Not start(), which would wait for a serving line that does not come here.
  proc_ = ServeProcess::spawn(env);
  ASSERT_TRUE(proc_);
  auto code = proc_->wait_exit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  const std::string& err = proc_->stderr_text();
  // The reason names the address, the port and the setting that chose it, inside the error's
  // structural form.
  const std::string head = "tolv-mgr: cannot start resident host: Storage { reason: \"HTTP read-API bind failed: 127.0.0.1:" +
                           std::to_string(holder->local_port()) + " (TOLV_MGR_HTTP_PORT): ";
  // The beginning and the end of the message are fixed; the system's own wording lies between them
  // and is checked just for "in use".
  EXPECT_TRUE(err.starts_with(head)) << err;
  EXPECT_TRUE(err.ends_with("\" }\n")) << err;
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(data_path() / "mgr.port"));
}

TEST_F(ServeTest, ShortInstallKeyFailsBeforeTheStoreOpens) {
  const fs::path estates = store_path().parent_path() / "estates";
  fs::create_directories(estates);
  // One byte short of the 32 the key must have, in a file that exists before the host's first
  // start.
  std::ofstream(estates / "db.key", std::ios::binary) << std::string(31, 'k');
  proc_ = ServeProcess::spawn(base_env());
  ASSERT_TRUE(proc_);
  auto code = proc_->wait_exit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  const std::string& err = proc_->stderr_text();
  EXPECT_TRUE(err.starts_with("tolv-mgr: cannot start resident host: ")) << err;
  EXPECT_NE(err.find("Storage { reason: \"backend error: install key at "), std::string::npos) << err;
  EXPECT_NE(err.find("is 31 bytes, expected 32"), std::string::npos) << err;
  // The key is checked first, so a start that fails on it leaves no database behind.
  EXPECT_FALSE(fs::exists(store_path()));
}

// A start that fails on a file or directory says which one, so that the user knows what to
// fix. The paths lie under a regular file or are a directory where a file belongs: that stops
// root as well as anyone.
TEST_F(ServeTest, StartFailuresNameTheirPath) {
  fs::create_directories(dir_.path());
  std::ofstream(dir_.path() / "afile") << "x";
  fs::create_directories(dir_.path() / "dir-store" / "stats.sqlite");
  const fs::path blocked = dir_.path() / "afile";
  // Each case points one setting at a path that cannot work and gives the part of the message that
  // must name that path.
  struct Case {
    const char* name;
    const char* setting;
    fs::path value;
    // Each level of nesting escapes the quotes once more. A path quoted inside the reason appears
    // as \" in the output; the last case puts it inside a further quoted error, so there it
    // appears as \\\".
    std::string expected;  // in the structural form the start line prints
  };
  const Case cases[] = {
      {"estates directory under a file", "TOLV_MGR_ESTATES_DIR", blocked / "estates",
       "create estates directory \\\"" + (blocked / "estates").string() + "\\\" failed: Not a directory"},
      {"store directory under a file", "TOLV_MGR_STORE", blocked / "store" / "stats.sqlite",
       "create store parent dir failed: \\\"" + (blocked / "store").string() + "\\\": Not a directory"},
      {"store that is a directory", "TOLV_MGR_STORE", dir_.path() / "dir-store" / "stats.sqlite",
       "open stats store \\\"" + (dir_.path() / "dir-store" / "stats.sqlite").string() +
           "\\\" failed: BackendError { underlying: \\\"sqlite open: refusing to open \\\\\\\"" +
           (dir_.path() / "dir-store" / "stats.sqlite").string() +
           "\\\\\\\" \u2014 path is a directory, not a regular file\\\" }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = base_env();
    // Set before the case's own setting, which may replace it. With the estates directory pinned
    // to a usable place, the store cases fail on the store and not on an estates directory under
    // the same blocked path.
    env["TOLV_MGR_ESTATES_DIR"] = (dir_.path() / "estates").string();
    env[c.setting] = c.value.string();
    auto proc = ServeProcess::spawn(env);
    ASSERT_TRUE(proc);
    auto code = proc->wait_exit();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    const std::string& err = proc->stderr_text();
    EXPECT_TRUE(err.starts_with("tolv-mgr: cannot start resident host: Storage { reason: \"")) << err;
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
  }
}

// A provision whose database SQLite cannot open names the database: SQLite's own text does
// not. SQLite refuses paths beyond its 512-byte limit, which stops root as well as anyone.
TEST_F(ServeTest, ProvisionFailureNamesTheDatabase) {
  // The three names alone make 552 characters with their separators, which is past SQLite's limit,
  // while each stays within the 255 bytes common file systems allow for one name. The directories
  // can therefore be made, and only the database fails to open.
  const fs::path estates = dir_.path() / std::string(200, 'd') / std::string(200, 'e') / std::string(150, 'f');
  auto env = base_env();
  env["TOLV_MGR_ESTATES_DIR"] = estates.string();
  // The long path does not stop the start; it matters when a provision opens a database below it.
  start(env);
  RawReply r = http_exchange(
      port_, control_post("/api/control/estate/provision",
                          R"({"estateName":"B","kind":"GLK","backend":"SQLite","zoomWindowLow":0,"zoomWindowHigh":0,)"
                          R"("frameworkProfile":"","syncMode":"None","owner":"me"})"));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find(R"("detail":"estate operation failed: SqliteDrawerStore::from_path_with_config failed: )"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"x(unable to open database file\"))x"), std::string::npos) << r.body;
  // The database path ends the detail, quoted in it: ` (database \"<estates>/<storage id>.sqlite\")`.
  const std::size_t named = r.body.find(R"x( (database \")x" + estates.string() + "/");
  EXPECT_NE(named, std::string::npos) << r.body;
  // Searches from the place where the path was found, so the ending belongs to that path; if it
  // was not found, this search fails as well. The x delimiter is needed because the text contains
  // a closing parenthesis followed by a quote, which would end a plain raw string.
  EXPECT_NE(r.body.find(R"x(.sqlite\")","estateUUID":null)x", named), std::string::npos) << r.body;
}

TEST_F(ServeTest, HuntsPastABusyDefaultPort) {
  // Hold 4200 ourselves; if something else already holds it, it is busy all the same.
  auto holder = platform::tcp_listen("127.0.0.1", 4200);
  auto env = base_env();
  // Hunting applies to the default port only, so the setting has to be absent. With an explicit
  // port, a busy one ends the start instead.
  env.erase("TOLV_MGR_HTTP_PORT");
  start(env);
  // The bind above may have failed because another process held the port. If that process let go
  // before the host started, there was nothing to hunt past and the test has no subject.
  if (port_ == 4200) GTEST_SKIP() << "port 4200 was released by its other holder meanwhile";
  EXPECT_GT(port_, 4200);
  EXPECT_LE(port_, 4300);
  EXPECT_NE(proc_->stderr_text().find("tolv-mgr: port 4200 busy; hunted to " + std::to_string(port_) + "\n"),
            std::string::npos)
      << proc_->stderr_text();
  EXPECT_EQ(slurp(data_path() / "mgr.port"), std::to_string(port_) + "\n");
  EXPECT_EQ(get("/api/config").status, 200);
}

TEST_F(ServeTest, UnwritableDataDirOnlyWarns) {
  auto env = base_env();
  // A file where the data directory belongs.
  fs::create_directories(dir_.path());
  // With a regular file at that path, neither the directory nor a port file below it can be
  // created, whoever runs the test.
  std::ofstream(dir_.path() / "data-file") << "x";
  env["TOLVANE_DATA_DIR"] = (dir_.path() / "data-file").string();
  start(env);
  EXPECT_NE(proc_->stderr_text().find("tolv-mgr: cannot write port file "), std::string::npos);
  EXPECT_NE(proc_->stderr_text().find(" (continuing)\n"), std::string::npos);
  // The host serves without its port file, whereas a failure at the store or the install key ends
  // the start with code 1.
  EXPECT_EQ(get("/api/config").status, 200);
}

// Under umask 000 the data directory (and a parent it creates) is 0700 and mgr.port 0600, so no
// other local user can replace the port file or plant daemon.port; a port file already there,
// open to others, is replaced by one that is not.
TEST_F(ServeTest, DataDirectoryAndPortFileAreTheOwnersAloneUnderAnyUmask) {
  // lstat judges the entry itself, so a symbolic link would not pass with its target's mode. On
  // failure it gives 07777, which equals none of the modes expected below.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  // Sets the umask to 0 and puts the old one back at the end of the scope. The umask belongs to
  // the whole process, so the scopes below cover just the start.
  struct Umask {
    mode_t before = ::umask(0);
    ~Umask() { ::umask(before); }
  };
  auto env = base_env();
  // Neither this directory nor the one below it exists yet, so the host has to create two levels
  // and both modes can be checked.
  const fs::path shared = dir_.path() / "shared";
  const fs::path data = shared / "Tolvane";
  env["TOLVANE_DATA_DIR"] = data.string();
  {
    const Umask open_to_all;  // serve inherits it
    start(env);
  }
  EXPECT_EQ(slurp(data / "mgr.port"), std::to_string(port_) + "\n");
  EXPECT_EQ(mode_of(shared), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "mgr.port"), 0600u);
  // The first host has to be gone before the second starts, since both use the same store and the
  // same pipe, and a live pipe is not taken over.
  proc_.reset();

  ::chmod((data / "mgr.port").c_str(), 0666);
  {
    const Umask open_to_all;
    start(env);
  }
  // The content must match the port of the second start, so the file was written again and did not
  // merely have its mode changed.
  EXPECT_EQ(slurp(data / "mgr.port"), std::to_string(port_) + "\n");
  EXPECT_EQ(mode_of(data / "mgr.port"), 0600u);
}

TEST_F(ServeTest, RetentionLoopRunsEveryCadence) {
  auto env = base_env();
  env["TOLV_MGR_RETENTION_CADENCE_SECONDS"] = "1";
  start(env);
  // The configuration view reports the cutoff of the last pass; the first pass runs a second in.
  bool passed = false;
  // A hundred looks 100 ms apart give about ten seconds for a pass that is due after one.
  for (int i = 0; i < 100 && !passed; ++i) {
    RawReply r = get("/api/config");
    // The epoch stands in the reply until a pass has set a cutoff. The status is checked as well,
    // because a failed request has a body without that text and would otherwise count as a pass.
    passed = r.status == 200 && r.body.find("1970-01-01T00:00:00.000Z") == std::string::npos;
    if (!passed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(passed);
}

}  // namespace

namespace {
using namespace host_test;

// A runtime directory another user could enter (or one not the user's own) refuses the start
// with a line saying so: the pipe there could be taken first by someone else.
TEST_F(ServeTest, RuntimeDirectoryOpenToOthersRefusesTheStart) {
  const fs::path open_dir = dir_.path() / "open-run";
  // The mode is set by a separate chmod, because the mode of a newly created directory is cut by
  // the umask and might not be open enough for this test.
  fs::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  auto env = base_env();
  env["XDG_RUNTIME_DIR"] = open_dir.string();
  proc_ = ServeProcess::spawn(env);
  ASSERT_TRUE(proc_);
  auto code = proc_->wait_exit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  const std::string& err = proc_->stderr_text();
  EXPECT_NE(err.find("the runtime directory " + open_dir.string() + " is open to other users (mode 0777)"),
            std::string::npos)
      << err;
  // The refusal comes before anything is put into the directory, so no pipe file is left there.
  EXPECT_TRUE(fs::is_empty(open_dir));
}

// A pipe file left by a host that died is taken over; a live host's is not.
TEST_F(ServeTest, StalePipeFileIsReplacedALiveOneIsNot) {
  fs::create_directories(store_path().parent_path());
  { auto dead = platform::local_listen(endpoint()); ASSERT_TRUE(dead) << dead.error(); }
  // Confirms the setup: closing the listener leaves its file behind. Without that file the start
  // below would have nothing to take over.
  ASSERT_TRUE(fs::exists(endpoint()));
  start();
  EXPECT_EQ(pipe_exchange(endpoint(), "/api/control/monitoring/on\n").value_or("<no reply>"), "{\"detail\":\"monitoring: ON\",\"ok\":true}\n");

  // A second host for the same control socket (its own store and port) must not take it.
  auto env = base_env();
  // Store and data directory are the second host's own, and its port is again picked by the
  // system. The control socket and the runtime directory are shared, so the pipe is the one thing
  // the two can clash over.
  env["TOLV_MGR_STORE"] = (dir_.path() / "other" / "stats.sqlite").string();
  env["TOLVANE_DATA_DIR"] = (dir_.path() / "other-data").string();
  env["TOLV_MGR_CONTROL_SOCKET"] = socket_path();
  auto second = ServeProcess::spawn(env);
  ASSERT_TRUE(second);
  auto code = second->wait_exit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_NE(second->stderr_text().find("another server answers on " + endpoint()), std::string::npos)
      << second->stderr_text();
  // Asked again after the second host has gone, to show that its failed start neither removed nor
  // replaced the first host's pipe file.
  EXPECT_EQ(pipe_exchange(endpoint(), "/api/control/monitoring/on\n").value_or("<no reply>"), "{\"detail\":\"monitoring: ON\",\"ok\":true}\n");
}

// FIFOs and devices where the host expects its small files: nothing hangs, nothing fills
// memory, every route still answers. (A FIFO read blocks until a writer comes; /dev/zero never
// ends.)
TEST_F(ServeTest, HostileSmallFilesNeitherHangNorFill) {
  struct Case {
    const char* name;
    bool fifo;  // else a link to /dev/zero
  };
  for (const Case c : {Case{"fifos", true}, Case{"links to /dev/zero", false}}) {
    SCOPED_TRACE(c.name);
    // A directory and a host for each case, because the fixture's own would still hold the first
    // case's files. That is also why the pipe's path is built by hand below.
    TempDir dir;
    const fs::path store_dir = dir.path() / "store", data = dir.path() / "data";
    fs::create_directories(store_dir);
    fs::create_directories(data);
    // The token and the preferences beside the store, and the daemon's port in the data directory:
    // small files the host may read at the start or while answering a route.
    for (const fs::path& p : {store_dir / "control.token", store_dir / "stats-prefs.json", data / "daemon.port"}) {
      if (c.fifo) {
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
      } else {
        fs::create_symlink("/dev/zero", p);
      }
    }
    // Leaves out the token variable that base_env() sets, so the host has to turn to the
    // control.token file prepared above.
    std::map<std::string, std::string> env{{"TOLV_MGR_STORE", (store_dir / "stats.sqlite").string()},
                                           {"TOLVANE_DATA_DIR", data.string()},
                                           {"TOLV_MGR_HTTP_PORT", "0"},
                                           {"XDG_RUNTIME_DIR", dir.path().string()},
                                           {"HOME", dir.path().string()}};
    auto proc = ServeProcess::spawn(env);
    ASSERT_TRUE(proc);
    auto port = proc->wait_serving();
    ASSERT_TRUE(port) << proc->stderr_text();
    for (const char* route : {"/api/config", "/api/estates", "/api/lattice", "/api/server"}) {
      // Timed per route, so one slow read cannot hide behind quick ones. The local name covers the
      // fixture's start(), which is not used here.
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(http_exchange(*port, request_text("GET", route)).status, 200) << route;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << route;
    }
    // No token could be read: HTTP control is refused, the pipe still works.
    EXPECT_EQ(http_exchange(*port, control_post("/api/control/monitoring/on", "")).status, 401);
    EXPECT_EQ(pipe_exchange((dir.path() / pipe_name_of((store_dir / "control.sock").string())).string(),
                            "/api/control/monitoring/on\n")
                  .value_or("<no reply>"),
              "{\"detail\":\"monitoring: ON\",\"ok\":true}\n");
  }
}

// /api/estates lists the hosted estates as `admin` and does not ask the daemon for its own.
TEST_F(ServeTest, EstatesRouteDoesNotCallTheDaemon) {
  // Plays the daemon without answering. The kernel completes a connection to a listening socket
  // before anyone accepts it, so a call made during the route would still be waiting in the queue
  // afterwards.
  auto daemon = platform::tcp_listen("127.0.0.1", 0);
  ASSERT_TRUE(daemon);
  fs::create_directories(data_path());
  std::ofstream(data_path() / "daemon.port") << daemon->local_port() << "\n";
  start();
  const RawReply r = get("/api/estates");
  EXPECT_EQ(r.status, 200) << r.raw;
  // The result has two layers: the outer one says whether the waiting itself worked, the inner one
  // whether a connection came within 300 ms. The outer one must succeed before an empty inner one
  // means anything.
  auto asked = daemon->accept_for(300ms);
  ASSERT_TRUE(asked);
  EXPECT_FALSE(asked->has_value()) << "the route connected to the daemon";
}

// Temporaries of the prefs file left by a killed host are removed at the next start; a young
// one (a writer may be at work) stays.
TEST_F(ServeTest, StalePrefsTemporariesAreRemovedAtStart) {
  const fs::path dir = store_path().parent_path();
  fs::create_directories(dir);
  // Both names follow the same pattern with sixteen hex digits, so age is the only difference that
  // can decide between them.
  const fs::path old_tmp = dir / ".stats-prefs.json.0123456789abcdef.tmp";
  const fs::path young_tmp = dir / ".stats-prefs.json.fedcba9876543210.tmp";
  std::ofstream(old_tmp) << R"({"retentionWindow":5})";
  std::ofstream(young_tmp) << R"({"retentionWindow":6})";
  // Dates the file ten minutes back. The age limit lies somewhere below that and above the short
  // time until the host starts; the test does not fix it more closely.
  fs::last_write_time(old_tmp, fs::file_time_type::clock::now() - 10min);
  start();
  // Looked at straight after the serving line, with no retry, so the removal has to be finished
  // before the host reports that it serves.
  EXPECT_FALSE(fs::exists(old_tmp));
  EXPECT_TRUE(fs::exists(young_tmp));
}

}  // namespace
