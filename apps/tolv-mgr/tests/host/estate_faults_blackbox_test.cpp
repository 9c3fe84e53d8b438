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

// A keyed connection to an estate's database or its queue, as another process opens it; it
// waits out the 7 s write lock of the lock test.
class Producer : public Keyed {
 public:
  explicit Producer(const fs::path& path) : Keyed(path, 10000) {}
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
