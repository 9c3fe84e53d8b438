// Estates under faults, through a real `tolv-mgr serve`: another process holding the estate's
// write lock while encode and import jobs arrive, an embedding step that throws, and destroy
// while a backlog drains. Jobs are queued by plain SQL as a producer would, with the payload
// bound as a BLOB (the format) and as TEXT (what a careless producer sends).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <CanonJson/json.hpp>
#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include "DovizidirizOdi/install_key.hpp"
#include "estates_harness.hpp"
#include "serve_harness.hpp"

namespace host_test {
namespace {

// A keyed connection to an estate's database or its queue, as another process opens it.
class Producer {
 public:
  explicit Producer(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + path.string());
    if (!dovizidiriz_odi::open_keyed_connection(db_, path.string())) throw std::runtime_error("key " + path.string());
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Producer() { sqlite3_close(db_); }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string m = err ? err : "";
      sqlite3_free(err);
      throw std::runtime_error(m + " in " + sql);
    }
  }
  // Every row of a query, its columns as text joined by '|'.
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::vector<std::string> out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      return {"<" + std::string(sqlite3_errmsg(db_)) + ">"};
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (c > 0) row += "|";
        if (const unsigned char* t = sqlite3_column_text(st, c)) row += reinterpret_cast<const char*>(t);
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string scalar(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "" : r.front();
  }
  enum class Binding { Blob, Text };
  void enqueue(std::string_view id, std::string_view payload, std::string_view stream, std::int64_t logical,
               Binding binding = Binding::Blob) {
    sqlite3_stmt* st = nullptr;
    const char* sql =
        R"(INSERT INTO "queuekit_jobs" ("id","stream_id","physical_time","logical_count","node_id","priority","status","payload","extensions") VALUES (?1,?2,?3,?4,7,50,'new',?5,'{}'))";
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, stream.data(), static_cast<int>(stream.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, 1704164645000);
    sqlite3_bind_int64(st, 4, logical);
    if (binding == Binding::Blob) {
      sqlite3_bind_blob(st, 5, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_text(st, 5, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    }
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  // "status" or "status:signal" of a job.
  std::string state(std::string_view id) {
    return scalar(fmt::format(R"(SELECT "status"||coalesce(':'||"signal_status",'') FROM "queuekit_jobs" WHERE "id"='{}')",
                              id));
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string job_payload(std::string_view source, std::string_view text) {
  return fmt::format(R"({{"sourceID":"{}","text":"{}","capturedAtISO8601":"2024-01-02T03:04:05.000Z"}})", source, text);
}

bool file_holds(const fs::path& p, std::string_view needle) {
  std::ifstream f(p, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return bytes.find(needle) != std::string::npos;
}

std::string sha256_hex(const std::vector<unsigned char>& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02X}", out[i]);
  return hex;
}

// A source's Merkle root as the rows give it: SHA-256 over 0x01 and the rows' content hashes
// in the order of their ids.
std::string root_of_rows(Producer& estate, const std::string& source) {
  std::vector<unsigned char> bytes{0x01};
  for (const auto& h : estate.rows(fmt::format(
           R"(SELECT hex("content_hash") FROM "chunks" WHERE "source_id"='{}' ORDER BY lower("id"))", source))) {
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
      bytes.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
  }
  return sha256_hex(bytes);
}

class EstateFaults : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{{"TOLV_MGR_STORE", (dir_.path() / "store" / "stats.sqlite").string()},
                                           {"TOLVANE_DATA_DIR", (dir_.path() / "data").string()},
                                           {"TOLV_MGR_HTTP_PORT", "0"},
                                           {"TOLV_MGR_CONTROL_TOKEN", kToken},
                                           {"XDG_RUNTIME_DIR", dir_.path().string()},
                                           {"HOME", dir_.path().string()}};
    env.merge(extra);
    ASSERT_FALSE(tolv_mgr_bin().empty());
    proc_ = ServeProcess::spawn(env);
    ASSERT_TRUE(proc_);
    auto port = proc_->wait_serving();
    ASSERT_TRUE(port) << proc_->stderr_text();
    port_ = *port;
  }
  fs::path estates() const { return dir_.path() / "store" / "estates"; }

  RawReply post(std::string_view path, const std::string& body) {
    return http_exchange(port_, control_post(path, body));
  }
  // A new GLK estate on SQLite: its uuid and database file.
  std::pair<std::string, fs::path> provision(std::string_view name) {
    std::set<fs::path> before;
    for (const auto& e : fs::directory_iterator(estates(), ignored_)) before.insert(e.path());
    auto r = post("/api/control/estate/provision",
                  fmt::format(R"({{"estateName":"{}","kind":"GLK","backend":"SQLite","zoomWindowLow":0,)"
                              R"("zoomWindowHigh":0,"frameworkProfile":"","syncMode":"None","owner":"me"}})",
                              name));
    EXPECT_EQ(r.status, 200) << r.body;
    auto doc = canon_json::read_as<canon_json::Value>(r.body);
    const auto* u = doc ? doc->find("estateUUID") : nullptr;
    fs::path db;
    for (const auto& e : fs::directory_iterator(estates())) {
      const auto n = e.path().filename().string();
      if (!before.contains(e.path()) && n.ends_with(".sqlite") && !n.ends_with(".queue.sqlite")) db = e.path();
    }
    return {u && u->is_string() ? u->as_string() : "", db};
  }
  static fs::path queue_of(const fs::path& db) { return db.parent_path() / (db.stem().string() + ".queue.sqlite"); }

  // Destroys the estate and checks that it is gone and that `word` is left in none of its files.
  void destroy(const std::string& uuid, std::string_view name, std::string_view word) {
    auto r = post("/api/control/estate/destroy", fmt::format(R"({{"estateUUID":"{}","confirmName":"{}"}})", uuid, name));
    EXPECT_EQ(r.status, 200) << r.body << proc_->stderr_text();
    auto listing = http_exchange(port_, request_text("GET", "/api/estates"));
    EXPECT_EQ(listing.body.find(uuid), std::string::npos) << listing.body;
    for (const auto& f : fs::directory_iterator(estates())) EXPECT_FALSE(file_holds(f.path(), word)) << f.path();
  }

  TempDir dir_;
  std::unique_ptr<ServeProcess> proc_;
  std::uint16_t port_ = 0;
  std::error_code ignored_;
};

// Another process holds the estate's write lock for seven seconds while encode and import
// jobs of the same sources arrive: batches fail ("database is locked"), the encode drain
// falls back to one job at a time beside the import's row groups, and neither drain may hang.
// Every source's stored Merkle root is the root of its rows.
TEST_F(EstateFaults, WriteLockHeldElsewhereWhileBothStreamsArriveNeverStalls) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const auto [uuid, db] = provision("Locked");
  ASSERT_FALSE(uuid.empty() || db.empty());
  Producer queue(queue_of(db));
  std::vector<std::string> blob_jobs;
  std::set<std::string> sources;
  // Mostly new sources, so that every Merkle update reads its source; the first ones of a
  // wave are written by both streams.
  auto arrive = [&](int wave) {
    for (int i = 0; i < 60; ++i) {
      const std::string source = fmt::format("doc-{}-{}", wave, i);
      sources.insert(source);
      const std::string text = fmt::format("Wave {} brings line {} about locked writers and Quokkas.", wave, i);
      for (const char* stream : {"encode", "import"}) {
        if (std::string_view(stream) == "encode" && i >= 12) continue;
        const std::string id = fmt::format("{}-{}-{}", stream, wave, i);
        queue.enqueue(id, job_payload(source, text), stream, wave * 100 + i);
        blob_jobs.push_back(id);
      }
    }
    // A TEXT-bound payload of each stream: whatever becomes of it, it must stall nothing.
    queue.enqueue(fmt::format("text-encode-{}", wave), job_payload("doc-t", "Text bound Quokka."), "encode",
                  wave * 100 + 98, Producer::Binding::Text);
    queue.enqueue(fmt::format("text-import-{}", wave), job_payload("doc-t", "Text bound Quokka."), "import",
                  wave * 100 + 99, Producer::Binding::Text);
  };
  {
    Producer holder(db);
    holder.exec("BEGIN IMMEDIATE");
    const auto held_since = std::chrono::steady_clock::now();
    for (int wave = 0; wave < 3; ++wave) {
      arrive(wave);
      std::this_thread::sleep_for(2s);
    }
    std::this_thread::sleep_until(held_since + 7s);
    holder.exec("COMMIT");
  }
  auto finished = [&] {
    for (const auto& id : blob_jobs) {
      if (!queue.state(id).starts_with("done:")) return false;
    }
    return true;
  };
  ASSERT_TRUE(wait_until(finished, 120s)) << proc_->stderr_text();
  for (const auto& id : blob_jobs) EXPECT_EQ(queue.state(id), "done:done") << id;
  // The lock did make a batch fail and fall back to one job at a time.
  EXPECT_TRUE(proc_->wait_for_stderr("falling back to per-job", 1s)) << proc_->stderr_text();
  {
    Producer estate(db);
    for (const auto& source : sources) {
      EXPECT_EQ(estate.scalar(fmt::format(R"(SELECT hex("merkle_root") FROM "corpus_metadata" WHERE "source_id"='{}')",
                                          source)),
                root_of_rows(estate, source))
          << source;
    }
  }
  // Both drains are still at work.
  queue.enqueue("encode-after", job_payload("doc-9", "After the lock, a Quokka."), "encode", 900);
  queue.enqueue("import-after", job_payload("doc-9", "After the lock, an imported Quokka."), "import", 901);
  EXPECT_TRUE(wait_until([&] { return queue.state("encode-after") == "done:done" && queue.state("import-after") == "done:done"; },
                         60s))
      << queue.state("encode-after") << " " << queue.state("import-after");
  // Drained and idle, the estate's write-ahead log has shrunk back.
  auto drained = post("/api/control/estate/drain", fmt::format(R"({{"estateUUID":"{}"}})", uuid));
  EXPECT_EQ(drained.status, 200) << drained.body;
  const fs::path wal = db.string() + "-wal";
  EXPECT_TRUE(wait_until([&] { return !fs::exists(wal) || fs::file_size(wal) < 64 * 1024; }, 30s))
      << fs::file_size(wal);
  destroy(uuid, "Locked", "Quokka");
}

// An embedding step that throws (a test-only variable makes it throw on chunks holding
// "Kaboom") fails its pass: one line on standard error, its job is not left in flight, both
// drains go on, and the estate can be destroyed.
TEST_F(EstateFaults, AnEngineThatThrowsNeitherEndsTheDrainNorBlocksDestroy) {
  start({{"TOLVANE_TEST_EMBED_THROW", "Kaboom"}});
  ASSERT_FALSE(HasFatalFailure());
  const auto [uuid, db] = provision("Thrown");
  ASSERT_FALSE(uuid.empty() || db.empty());
  Producer queue(queue_of(db));
  queue.enqueue("kaboom", job_payload("doc-1", "Kaboom said the engine to the Wombat."), "encode", 1);
  ASSERT_TRUE(wait_until([&] { return queue.state("kaboom").starts_with("done:"); }, 120s))
      << queue.state("kaboom") << proc_->stderr_text();
  EXPECT_EQ(queue.state("kaboom"), "done:blocked");
  EXPECT_TRUE(proc_->wait_for_stderr("tolvane encode drain: pass failed by an exception: embed worker thread panicked",
                                     10s))
      << proc_->stderr_text();
  queue.enqueue("later", job_payload("doc-2", "A later Wombat."), "encode", 2);
  queue.enqueue("text-later", job_payload("doc-3", "A TEXT bound Wombat."), "encode", 3, Producer::Binding::Text);
  queue.enqueue("imported", job_payload("doc-4", "An imported Wombat."), "import", 4);
  EXPECT_TRUE(wait_until([&] { return queue.state("later").starts_with("done:"); }, 120s)) << queue.state("later");
  EXPECT_TRUE(wait_until([&] { return queue.state("imported") == "done:done"; }, 60s)) << queue.state("imported");
  destroy(uuid, "Thrown", "Wombat");
  const std::string err = proc_->stderr_text();
  EXPECT_EQ(err.find("thread 'corpus-ingest-drain' stopped"), std::string::npos) << err;
}

// Destroy while a backlog of both streams drains (payloads bound both ways): it answers, the
// estate is gone, and no text is left in its files.
TEST_F(EstateFaults, DestroyWhileABacklogDrains) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const auto [uuid, db] = provision("Backlog");
  ASSERT_FALSE(uuid.empty() || db.empty());
  {
    Producer queue(queue_of(db));
    queue.exec("BEGIN");
    for (int i = 0; i < 200; ++i) {
      const auto binding = i % 10 == 9 ? Producer::Binding::Text : Producer::Binding::Blob;
      const std::string text = fmt::format("Backlog line {} of the Axolotl estate, drained while it goes.", i);
      queue.enqueue(fmt::format("e{}", i), job_payload(fmt::format("doc-{}", i), text), "encode", i, binding);
      queue.enqueue(fmt::format("i{}", i), job_payload(fmt::format("imp-{}", i), text), "import", i, binding);
    }
    queue.exec("COMMIT");
    ASSERT_TRUE(wait_until([&] { return queue.scalar(R"(SELECT count(*) FROM "queuekit_jobs" WHERE "status"='cur')") != "0"; },
                           60s));
  }
  destroy(uuid, "Backlog", "Axolotl");
}

}  // namespace
}  // namespace host_test
