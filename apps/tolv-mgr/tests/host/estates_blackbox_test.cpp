// Estates end to end through a real `tolv-mgr serve`: provisioning over HTTP, a producer that
// inserts an IngestJob into the estate's queue with plain SQL, the drain threads ingesting it,
// and destroy leaving no ingested text readable in the estate's files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <CanonJson/json.hpp>
#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "DovizidirizOdi/install_key.hpp"
#include "platform/files.hpp"
#include "serve_harness.hpp"

namespace host_test {
namespace {

constexpr std::string_view kJob =
    R"({"sourceID":"doc-1","text":"Alpha beta gamma. Delta epsilon!","capturedAtISO8601":"2024-01-02T03:04:05.000Z"})";

// A connection to an estate file keyed with the db.key beside it, as another process would open it.
class Keyed {
 public:
  explicit Keyed(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + path.string());
    if (!dovizidiriz_odi::open_keyed_connection(db_, path.string())) throw std::runtime_error("key " + path.string());
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Keyed() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : "";
      sqlite3_free(err);
      throw std::runtime_error(m + " in " + sql);
    }
  }
  // The first column of the first row, as text ("" when there is none).
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "<" + std::string(sqlite3_errmsg(db_)) + ">";
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }
  void enqueue(std::string_view id, std::string_view payload) {
    sqlite3_stmt* st = nullptr;
    const char* sql =
        R"(INSERT INTO "queuekit_jobs" ("id","stream_id","physical_time","logical_count","node_id","priority","status","payload","extensions") VALUES (?1,'encode',?2,?3,?4,50,'new',?5,'{}'))";
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, 1704164645000);
    sqlite3_bind_int64(st, 3, 0);
    sqlite3_bind_int64(st, 4, 7);
    sqlite3_bind_blob(st, 5, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_ = nullptr;
};

class EstatesServe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tolv_mgr_bin().empty());
    proc_ = ServeProcess::spawn({{"TOLV_MGR_STORE", (dir_.path() / "store" / "stats.sqlite").string()},
                                 {"TOLVANE_DATA_DIR", (dir_.path() / "data").string()},
                                 {"TOLV_MGR_HTTP_PORT", "0"},
                                 {"TOLV_MGR_CONTROL_TOKEN", kToken},
                                 {"XDG_RUNTIME_DIR", dir_.path().string()},
                                 {"HOME", dir_.path().string()}});
    ASSERT_TRUE(proc_);
    auto port = proc_->wait_serving();
    ASSERT_TRUE(port) << proc_->stderr_text();
    port_ = *port;
  }
  fs::path estates() const { return dir_.path() / "store" / "estates"; }

  canon_json::Value post(std::string_view path, const std::string& body, int want_status) {
    auto r = http_exchange(port_, control_post(path, body));
    EXPECT_EQ(r.status, want_status) << path << " " << r.body;
    auto doc = canon_json::read_as<canon_json::Value>(r.body);
    return doc ? *doc : canon_json::Value();
  }
  std::string provision(std::string_view name, std::string_view kind, std::string_view backend) {
    auto v = post("/api/control/estate/provision",
                  fmt::format(R"({{"estateName":"{}","kind":"{}","backend":"{}","zoomWindowLow":0,"zoomWindowHigh":0,)"
                              R"("frameworkProfile":"","syncMode":"None","owner":"me"}})",
                              name, kind, backend),
                  200);
    const auto* u = v.find("estateUUID");
    return u && u->is_string() ? u->as_string() : "";
  }
  // The estate's database: the one .sqlite file that is not a queue.
  fs::path database_of_newest() const {
    fs::path found;
    for (const auto& e : fs::directory_iterator(estates())) {
      const auto n = e.path().filename().string();
      if (n.ends_with(".sqlite") && !n.ends_with(".queue.sqlite") && !n.starts_with("import-shard-")) found = e.path();
    }
    return found;
  }

  TempDir dir_;
  std::unique_ptr<ServeProcess> proc_;
  std::uint16_t port_ = 0;
};

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool file_contains(const fs::path& p, std::string_view needle) {
  std::ifstream f(p, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return bytes.find(needle) != std::string::npos;
}

TEST_F(EstatesServe, ProducerJobIsIngestedAndDestroyLeavesNoText) {
  const std::string uuid = provision("Alpha", "GLK", "SQLite");
  ASSERT_FALSE(uuid.empty());
  const fs::path db = database_of_newest();
  ASSERT_FALSE(db.empty());
  // The file is named after the storage id, not the estate uuid.
  EXPECT_EQ(db.filename().string().find(uuid), std::string::npos);
  const fs::path queue = db.parent_path() / (db.stem().string() + ".queue.sqlite");
  ASSERT_TRUE(fs::exists(queue));
  {
    Keyed q(queue);
    q.enqueue("job-1", kJob);
  }
  ASSERT_TRUE(wait_until([&] {
    Keyed q(queue);
    return q.scalar(R"(SELECT "status" FROM "queuekit_jobs" WHERE "id"='job-1')") == "done";
  })) << proc_->stderr_text();
  {
    Keyed e(db);
    EXPECT_EQ(e.scalar(R"(SELECT count(*) FROM "chunks")"), "1");
    EXPECT_EQ(e.scalar(R"(SELECT "text" FROM "chunks")"), "Alpha beta gamma. Delta epsilon!");
  }
  // The listing shows it; a restart would show nothing.
  auto listing = http_exchange(port_, request_text("GET", "/api/estates"));
  EXPECT_NE(listing.body.find(uuid), std::string::npos) << listing.body;

  post("/api/control/estate/destroy", fmt::format(R"({{"estateUUID":"{}","confirmName":"Alpha "}})", uuid), 400);
  auto done = post("/api/control/estate/destroy", fmt::format(R"({{"estateUUID":"{}","confirmName":"Alpha"}})", uuid), 200);
  EXPECT_EQ(done.find("detail")->as_string(), "destroyed 'Alpha'");
  // No ingested text in any file the estate left: the text is the job's, encrypted at rest,
  // so read it back through keyed connections, and look for it in the raw bytes as well.
  {
    Keyed e(db);
    EXPECT_EQ(e.scalar(R"(SELECT count(*) FROM "chunks" WHERE "text" <> '')"), "0");
    Keyed q(queue);
    EXPECT_EQ(q.scalar(R"(SELECT count(*) FROM "queuekit_jobs" WHERE length("payload") > 0)"), "0");
  }
  for (const auto& e : fs::directory_iterator(estates())) {
    EXPECT_FALSE(file_contains(e.path(), "epsilon")) << e.path();
  }
  EXPECT_FALSE(fs::exists(db.parent_path() / (db.stem().string() + ".vectors.vec")));
}

TEST_F(EstatesServe, EveryKindOnEveryBackendIsListedAndProvisionFailureLeavesNoFiles) {
  std::vector<std::string> uuids;
  for (const char* backend : {"SQLite", "InMemory"}) {
    for (const char* kind : {"GLK", "CorpusOnly", "LocusOnly"}) {
      uuids.push_back(provision(std::string(kind) + "-" + backend, kind, backend));
      ASSERT_FALSE(uuids.back().empty()) << kind << " " << backend;
    }
  }
  auto listing = http_exchange(port_, request_text("GET", "/api/estates"));
  for (const auto& u : uuids) EXPECT_NE(listing.body.find(u), std::string::npos) << u;
  // Three SQLite estates drain side by side in one directory: each has its own queue and leases.
  std::size_t databases = 0;
  for (const auto& e : fs::directory_iterator(estates())) {
    const auto n = e.path().filename().string();
    if (n.ends_with(".sqlite") && !n.ends_with(".queue.sqlite")) ++databases;
  }
  EXPECT_EQ(databases, 3u);
  // An estates directory that became a file: the provision fails and records nothing.
  fs::remove_all(estates());
  std::ofstream(estates()) << "x";
  auto refused = post("/api/control/estate/provision",
                      R"({"estateName":"B","kind":"GLK","backend":"SQLite","zoomWindowLow":0,"zoomWindowHigh":0,)"
                      R"("frameworkProfile":"","syncMode":"None","owner":"me"})",
                      400);
  EXPECT_TRUE(refused.find("detail")->as_string().starts_with("estate operation failed: create estates directory"))
      << refused.find("detail")->as_string();
}

}  // namespace
}  // namespace host_test
