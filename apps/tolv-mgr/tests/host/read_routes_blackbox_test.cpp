// Black-box tests of the read routes: the built `tolv-mgr serve` over a stats store seeded the
// way the system's other processes fill it, with a stand-in Ovra daemon found through
// daemon.port in the data directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <platform/files.hpp>
#include <platform/net.hpp>

#include "../views/fake_daemon.hpp"
#include "serve_harness.hpp"
#include "stats_seed.hpp"

namespace {
using namespace host_test;
using nlohmann::json;
using tolv_mgr::views_testing::FakeDaemon;

// Compared whole with the graph route's `pending` entry. The three escaped bytes are one UTF-8
// dash, and the space after them matters: a hex escape takes in every hex digit that follows it.
constexpr std::string_view kPendingText =
    "topology snapshot not yet available \xE2\x80\x94 the autonomic governor has not completed its first duty cycle";

// One body that both of the daemon's readers accept: each skips the other's member.
constexpr std::string_view kDaemonReply =
    "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
    R"({"addresses":[{"code":"0","count":3},{"code":"no-such-code","count":1}],)"
    R"("hosted":[{"backend":"SQLite","estateName":"daemon-estate","estateUUID":"D-1","kind":"GLK","mountState":"mounted"}]})";

class ReadRoutesTest : public ::testing::Test {
 protected:
  // The directories are made here because seed() opens a file in one and point_daemon_at() writes
  // into the other, both before the server runs. The store file itself is not made, so a test that
  // never seeds starts the server without one.
  void SetUp() override {
    ASSERT_FALSE(tolv_mgr_bin().empty()) << "TOLV_MGR_BIN is not set";
    fs::create_directories(store_path().parent_path());
    fs::create_directories(data_path());
  }

  fs::path store_path() const { return dir_.path() / "store" / "stats.sqlite"; }
  fs::path data_path() const { return dir_.path() / "data"; }

  StatsSeed seed() { return StatsSeed::open(store_path().string()); }

  // The daemon the host will ask: the stand-in, or a port where nothing listens.
  void point_daemon_at(std::uint16_t port) {
    ASSERT_TRUE(platform::replace_file(data_path() / "daemon.port", std::to_string(port) + "\n"));
  }
  // Listening on port 0 has the system pick a free port. Its number is read before the listener
  // goes out of scope, so a later connection to it finds nobody. Should the listen fail, port 1
  // stands in.
  static std::uint16_t closed_port() {
    auto l = platform::tcp_listen("127.0.0.1", 0);
    return l ? l->local_port() : 1;  // the listener closes here
  }

  // Called last in each test's setup, after the store is seeded and daemon.port is written. HOME
  // points into the temporary directory too, so that nothing looked up there comes from the user's
  // own.
  void start() {
    proc_ = ServeProcess::spawn({{"TOLV_MGR_STORE", store_path().string()},
                                 {"TOLVANE_DATA_DIR", data_path().string()},
                                 {"TOLV_MGR_HTTP_PORT", "0"},
                                 {"TOLV_MGR_CONTROL_TOKEN", kToken},
                                 {"HOME", dir_.path().string()}});
    ASSERT_TRUE(proc_) << "cannot spawn " << tolv_mgr_bin();
    // The server was given port 0, so the real number is known only from its serving line. Until
    // that has been read, port_ stays 0 and get_json() has nowhere to send a request.
    auto port = proc_->wait_serving();
    ASSERT_TRUE(port) << "no serving line; stderr: " << proc_->stderr_text();
    port_ = *port;
  }

  // GET `target`; the reply must be a 200 JSON document.
  json get_json(std::string_view target) {
    RawReply r = http_exchange(port_, request_text("GET", target));
    EXPECT_EQ(r.status, 200) << target << ": " << r.raw.substr(0, 300);
    EXPECT_EQ(r.header("Content-Type"), "application/json") << target;
    // Without exceptions a bad body parses to a discarded value, and the check below can then name
    // the route and show the start of the body. The checks are EXPECT_ because ASSERT_ needs a
    // function that returns void.
    json doc = json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(doc.is_discarded()) << target << ": " << r.body.substr(0, 300);
    return doc;
  }

  // Declared before proc_ so that it is destroyed after it: the server's handle goes first, while
  // the directory with its store and data is still held.
  TempDir dir_;
  std::unique_ptr<ServeProcess> proc_;
  std::uint16_t port_ = 0;
};

// An element that is not a string makes get() throw, which fails the test. A missing member reads
// as null and iterates as empty, so it compares equal to an empty list.
std::vector<std::string> strings_of(const json& array) {
  std::vector<std::string> out;
  for (const auto& v : array) out.push_back(v.get<std::string>());
  return out;
}

TEST_F(ReadRoutesTest, EveryViewServesTheSeededStore) {
  {
    // The inner block ends the seeding handle's life before the server opens the same store.
    StatsSeed s = seed();
    s.event("capture", 0, "alpha", kT0 + 1, "dbx-1", "drawer-1");
    s.event("think", 0, "alpha", kT0 + 2, "dbx-1", "");
    s.event("capture", 1, "alpha", kT0 + 3, "dbx-1", "drawer-2");
    s.event("recall", 0, "beta", kT0 + 4, "dbx-2", "drawer-3");
    s.metric("queue.depth", 7, R"({"estate":"alpha"})", kT0 + 5, "dbx-1");
    // Two samples of one counter, 10 s apart: the server view reports the later one, 150, as
    // rpcCount and (150 - 100) / 10 = 5.0 as rpcRate.
    s.metric("server.rpc_count", 100, "{}", kT0, "dbx-1");
    s.metric("server.rpc_count", 150, "{}", kT0 + 10, "dbx-1");
  }
  FakeDaemon daemon(FakeDaemon::replying(std::string(kDaemonReply)));
  point_daemon_at(daemon.port());
  start();

  json server = get_json("/api/server");
  EXPECT_EQ(server["monitoringEnabled"], true);
  EXPECT_EQ(server["estateCount"], 2);
  EXPECT_EQ(server["totalEvents"], 4);
  EXPECT_EQ(server["totalMetrics"], 3);
  EXPECT_EQ(server["rpcCount"], 150);
  EXPECT_EQ(server["rpcRate"], 5.0);
  EXPECT_EQ(server["capabilities"].size(), 9u);
  ASSERT_EQ(server["byDropbox"].size(), 2u);
  EXPECT_EQ(server["byDropbox"][0]["name"], "dbx-1");
  EXPECT_EQ(server["byDropbox"][0]["eventCount"], 3);
  EXPECT_EQ(server["byDropbox"][0]["metricCount"], 3);

  json config = get_json("/api/config");
  // The whole document is compared, so an added member fails as well as a changed one. 604800 s is
  // 7 days.
  EXPECT_EQ(config, json::parse(R"({"monitoringEnabled":true,"retentionCutoff":"1970-01-01T00:00:00.000Z",)"
                                R"("retentionSeconds":604800})"));

  // The query is not read: the newest events, newest first, as one document.
  json events = get_json("/api/events?stream=1&limit=1");
  ASSERT_EQ(events["events"].size(), 4u);
  EXPECT_EQ(events["events"][0]["estate"], "beta");
  // The beta event was seeded at kT0 + 4, so kT0 itself is 22:13:20.
  EXPECT_EQ(events["events"][0]["ts"], "2023-11-14T22:13:24.000Z");
  EXPECT_EQ(events["events"][0]["drawerId"], "drawer-3");
  EXPECT_EQ(events["events"][2]["kind"], "think");
  // The "think" event was seeded with an empty drawer, which the route gives as null and not as an
  // empty string.
  EXPECT_TRUE(events["events"][2]["drawerId"].is_null());

  // The estates are the store's; the hosted list is this host's (none), not the daemon's.
  json estates = get_json("/api/estates");
  ASSERT_EQ(estates["estates"].size(), 2u);
  EXPECT_EQ(estates["estates"][0]["id"], "alpha");
  EXPECT_EQ(estates["estates"][0]["eventCount"], 3);
  EXPECT_EQ(estates["estates"][0]["queue"]["depth"], 7.0);
  EXPECT_EQ(estates["estates"][1]["id"], "beta");
  // Only alpha has a queue.depth sample. For beta the member is left out, not given as a depth of
  // 0.
  EXPECT_FALSE(estates["estates"][1].contains("queue"));
  EXPECT_EQ(estates["admin"], json::parse(R"({"hosted":[]})"));

  json lexicon = get_json("/api/lexicon");
  EXPECT_EQ(lexicon["nouns"][0], "drawer");
  EXPECT_EQ(lexicon["latticeVersion"], "1.0.0");
  EXPECT_EQ(lexicon["acceptance"]["vector"], json::array());
  EXPECT_EQ(lexicon["acceptance"]["diaryEntry"], json::parse(R"(["recall"])"));

  json lattice = get_json("/api/lattice");
  EXPECT_EQ(lattice["pending"], false);
  ASSERT_EQ(lattice["addresses"].size(), 2u);
  EXPECT_EQ(lattice["addresses"][0]["code"], "0");
  EXPECT_EQ(lattice["addresses"][0]["count"], 3);
  EXPECT_TRUE(lattice["addresses"][1]["label"].is_null());

  // The lattice came from the stand-in, found through daemon.port in the data directory; the
  // estates route did not ask it (its `admin` part is the host's own list).
  std::vector<std::string> asked;
  // Only the request line of each head is kept, so the headers the host sends are free to change.
  for (const auto& head : daemon.requests()) asked.push_back(head.substr(0, head.find("\r\n")));
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /api/lattice HTTP/1.0"}));
}

TEST_F(ReadRoutesTest, AnEmptyStoreWithoutADaemon) {
  point_daemon_at(closed_port());
  start();

  json graph = get_json("/api/graph");
  EXPECT_EQ(graph["structurePending"], true);
  EXPECT_EQ(strings_of(graph["pending"]), std::vector<std::string>{std::string(kPendingText)});
  EXPECT_EQ(graph["viewLevel"], "full");
  EXPECT_EQ(graph["ids"], json::array());
  EXPECT_EQ(graph["communities"], json::array());
  EXPECT_EQ(graph["analytics"], json::array());
  EXPECT_EQ(graph["totalNodeCount"], 0);

  // With nobody at the daemon's port the route still answers 200, and `pending` tells this empty
  // list from one the daemon gave.
  EXPECT_EQ(get_json("/api/lattice"), json::parse(R"({"addresses":[],"pending":true})"));
  EXPECT_EQ(get_json("/api/estates"), json::parse(R"({"admin":{"hosted":[]},"estates":[]})"));
  EXPECT_EQ(get_json("/api/events"), json::parse(R"({"events":[]})"));
  EXPECT_EQ(get_json("/api/server")["totalEvents"], 0);
}

TEST_F(ReadRoutesTest, GraphServesTheNewestSnapshotOfTheFilter) {
  {
    StatsSeed s = seed();
    s.event("capture", 0, "alpha", kT0, "dbx-1");
    s.metric("centrality.score", 0.25, R"({"estate":"alpha"})", kT0 + 1, "dbx-1");
    s.metric("centrality.score", 0.75, R"({"estate":"alpha"})", kT0 + 2, "dbx-1");
    // Stored 60 s after beta's, so it is the newest over all estates. The unfiltered graph is this
    // snapshot alone, not a merge: "beta-only" must not appear among its ids.
    s.snapshot("alpha", kT0 + 60, kSmallSnapshot);
    s.snapshot("beta", kT0, R"({"nodes":[{"id":"beta-only"}],"edges":[],"folds":[],"bridges":[],)"
                            R"("structurePending":false,"topologyVersion":3})");
  }
  point_daemon_at(closed_port());
  start();

  json all = get_json("/api/graph?estate=all");
  EXPECT_EQ(all["structurePending"], false);
  EXPECT_EQ(all["pending"], json::array());
  EXPECT_EQ(all["viewLevel"], "full");
  std::vector<std::string> ids = strings_of(all["ids"]);
  // Sorted because the order of the ids is not part of what is tested.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"mem-a", "mem-b", "mem-c"}));
  EXPECT_EQ(all["totalNodeCount"], 3);
  EXPECT_EQ(all["edges"].size(), 1u);
  // This is kT0, not the kT0 + 60 the alpha snapshot was stored under.
  EXPECT_EQ(all["generatedTs"], "2023-11-14T22:13:20.000Z");
  ASSERT_EQ(all["analytics"].size(), 1u);
  EXPECT_EQ(all["analytics"][0]["estate"], "alpha");
  EXPECT_EQ(all["analytics"][0]["signal"], "centrality.score");
  // Both samples fold into one entry that holds the later value, 0.75, and not their mean of 0.5;
  // sampleCount still counts the two.
  EXPECT_EQ(all["analytics"][0]["value"], 0.75);
  EXPECT_EQ(all["analytics"][0]["sampleCount"], 2);

  // The same request twice gives the same graph (only the time of serving moves): the cache
  // changes nothing visible.
  json first = get_json("/api/graph?level=estate");
  json second = get_json("/api/graph?level=estate");
  EXPECT_EQ(first["viewLevel"], "estate");
  first.erase("snapshotTs");
  second.erase("snapshotTs");
  EXPECT_EQ(first, second);

  json beta = get_json("/api/graph?estate=beta");
  EXPECT_EQ(strings_of(beta["ids"]), std::vector<std::string>{"beta-only"});
  EXPECT_TRUE(beta["analytics"].empty());  // the overlay's samples belong to alpha

  // An estate with no snapshot gets the pending form, never another estate's graph.
  json gamma = get_json("/api/graph?estate=gamma");
  EXPECT_EQ(gamma["structurePending"], true);
  EXPECT_EQ(gamma["ids"], json::array());
}

TEST_F(ReadRoutesTest, GraphWithoutASnapshotShowsPlaceholderCommunities) {
  {
    StatsSeed s = seed();
    s.event("capture", 0, "alpha", kT0, "dbx-1");
    // The value 2.5 leads to three communities with 2 as the last id, which fits its whole part
    // being the highest id, counted from 0. No snapshot gives them members, so the size is 0.
    s.metric("community.assignment", 2.5, R"({"estate":"alpha"})", kT0 + 1, "dbx-1");
  }
  point_daemon_at(closed_port());
  start();

  json graph = get_json("/api/graph?level=estate");
  EXPECT_EQ(graph["structurePending"], true);
  // The request asked for level "estate", but without a snapshot the reply is "full"; the test
  // above gets "estate" for the same request once one is stored.
  EXPECT_EQ(graph["viewLevel"], "full");
  ASSERT_EQ(graph["communities"].size(), 3u);
  EXPECT_EQ(graph["communities"][2]["id"], 2);
  EXPECT_EQ(graph["communities"][2]["size"], 0);
}

}  // namespace
