// Estates under faults, through a real `tolv-mgr serve`: another process holding the estate's
// write lock while encode and import jobs arrive, an embedding step that throws, and destroy
// while a backlog drains. Jobs are queued by plain SQL as a producer would, with the payload
// bound as a BLOB (the format) and as TEXT (what a careless producer sends).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <CanonJson/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "DovizidirizOdi/install_key.hpp"
#include "estates_harness.hpp"
#include "serve_harness.hpp"

namespace host_test {
namespace {

// A keyed connection to an estate's database or its queue, as another process opens it; it
// waits out the 7 s write lock of the lock test.
// The address space `serve` may map beyond what it maps once its estates are open, in the test
// that runs it out of memory.
constexpr std::uint64_t kMemoryHeadroomMiB = 1150;

class Producer : public Keyed {
 public:
  explicit Producer(const fs::path& path) : Keyed(path, 10000) {}
};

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
    ASSERT_FALSE(tolv_mgr_bin().empty());
    proc_ = ServeProcess::spawn(serve_env(dir_.path(), std::move(extra)));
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
// jobs of the same sources arrive: passes fail ("database is locked") and give their jobs back
// for a later pass, and neither drain may hang.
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
  ASSERT_TRUE(wait_until(finished)) << proc_->stderr_text();
  for (const auto& id : blob_jobs) EXPECT_EQ(queue.state(id), "done:done") << id;
  // The lock did make passes fail; they gave their jobs back instead of using up attempts.
  EXPECT_TRUE(proc_->wait_for_stderr("the estate's database is busy")) << proc_->stderr_text();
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
  EXPECT_TRUE(wait_until([&] { return queue.state("encode-after") == "done:done" && queue.state("import-after") == "done:done"; }))
      << queue.state("encode-after") << " " << queue.state("import-after");
  // Drained and idle, the estate's write-ahead log has shrunk back.
  auto drained = post("/api/control/estate/drain", fmt::format(R"({{"estateUUID":"{}"}})", uuid));
  EXPECT_EQ(drained.status, 200) << drained.body;
  const fs::path wal = db.string() + "-wal";
  EXPECT_TRUE(wait_until([&] { return !fs::exists(wal) || fs::file_size(wal) < 64 * 1024; }))
      << fs::file_size(wal);
  destroy(uuid, "Locked", "Quokka");
}

// An embedding step that throws (a test-only variable makes it throw on chunks holding
// "Kaboom") costs only its own job. Queued in one transaction with 50 good jobs, it fails their
// batch, which falls back to one job at a time: the 50 are ingested and it alone ends
// "blocked". No lock is left poisoned: 50 jobs queued later, payloads bound both ways, and an
// import are ingested, and the estate can be destroyed.
TEST_F(EstateFaults, AnEngineThatThrowsCostsOnlyItsOwnJob) {
  start({{"TOLVANE_TEST_EMBED_THROW", "Kaboom"}});
  ASSERT_FALSE(HasFatalFailure());
  const auto [uuid, db] = provision("Thrown");
  ASSERT_FALSE(uuid.empty() || db.empty());
  Producer queue(queue_of(db));
  auto good = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      queue.enqueue(fmt::format("good-{}", i),
                    job_payload(fmt::format("doc-{}", i), fmt::format("Good line {} about the Wombat.", i)), "encode",
                    i + 1);
    }
  };
  auto all_done = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      if (!queue.state(fmt::format("good-{}", i)).starts_with("done:")) return false;
    }
    return true;
  };
  queue.exec("BEGIN");
  queue.enqueue("kaboom", job_payload("doc-k", "Kaboom said the engine to the Wombat."), "encode", 0);
  good(0, 50);
  queue.exec("COMMIT");
  ASSERT_TRUE(wait_until([&] { return queue.state("kaboom").starts_with("done:") && all_done(0, 50); }))
      << queue.state("kaboom") << proc_->stderr_text();
  EXPECT_EQ(queue.state("kaboom"), "done:blocked");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(queue.state(fmt::format("good-{}", i)), "done:done") << i;
  EXPECT_TRUE(proc_->wait_for_stderr("ingest threw: embed worker thread panicked")) << proc_->stderr_text();
  good(50, 100);
  queue.enqueue("text-later", job_payload("doc-t", "A TEXT bound Wombat."), "encode", 150, Producer::Binding::Text);
  queue.enqueue("imported", job_payload("doc-i", "An imported Wombat."), "import", 200);
  EXPECT_TRUE(wait_until([&] { return all_done(50, 100) && queue.state("text-later").starts_with("done:"); }));
  for (int i = 50; i < 100; ++i) EXPECT_EQ(queue.state(fmt::format("good-{}", i)), "done:done") << i;
  EXPECT_TRUE(wait_until([&] { return queue.state("imported") == "done:done"; })) << queue.state("imported");
  destroy(uuid, "Thrown", "Wombat");
  const std::string err = proc_->stderr_text();
  EXPECT_EQ(err.find("thread 'corpus-ingest-drain' stopped"), std::string::npos) << err;
  EXPECT_EQ(err.find("poisoned"), std::string::npos) << err;
}

// Another process holds the estate's write lock for a few seconds while jobs of both streams
// arrive and a drain is asked for: a busy database is not a job's failure, so no job ends
// "blocked"; the drain answers while the lock is still held, and every job is ingested once
// it is gone.
TEST_F(EstateFaults, ABusyDatabaseBlocksNoJobAndDrainAnswers) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const auto [uuid, db] = provision("Busy");
  ASSERT_FALSE(uuid.empty() || db.empty());
  Producer queue(queue_of(db));
  std::vector<std::string> ids;
  std::optional<RawReply> drained;
  std::chrono::steady_clock::duration drain_took{};
  {
    Producer holder(db);
    holder.exec("BEGIN IMMEDIATE");
    const auto held_since = std::chrono::steady_clock::now();
    for (int i = 0; i < 12; ++i) {
      const std::string stream = i % 3 == 2 ? "import" : "encode";
      ids.push_back(fmt::format("{}-{}", stream, i));
      queue.enqueue(ids.back(), job_payload(fmt::format("doc-{}", i), fmt::format("Busy line {} of the Pangolin.", i)),
                    stream, i);
    }
    std::this_thread::sleep_for(1s);
    std::thread drain([&] {
      const auto asked = std::chrono::steady_clock::now();
      drained = post("/api/control/estate/drain", fmt::format(R"({{"estateUUID":"{}"}})", uuid));
      drain_took = std::chrono::steady_clock::now() - asked;
    });
    std::this_thread::sleep_until(held_since + 8s);
    for (const auto& id : ids) EXPECT_FALSE(queue.state(id).starts_with("done:")) << id << " " << queue.state(id);
    holder.exec("COMMIT");
    drain.join();
  }
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->status, 200) << drained->body;
  EXPECT_LT(drain_took, 60s);
  ASSERT_TRUE(wait_until([&] {
    for (const auto& id : ids) {
      if (!queue.state(id).starts_with("done:")) return false;
    }
    return true;
  })) << proc_->stderr_text();
  for (const auto& id : ids) EXPECT_EQ(queue.state(id), "done:done") << id;
  EXPECT_TRUE(proc_->wait_for_stderr("the estate's database is busy")) << proc_->stderr_text();
  destroy(uuid, "Busy", "Pangolin");
}

// Counts rows catch up with what is stored once the estate is quiet, and carry the time of the
// batch whose fold they hold: a job of ~400 distinct words, a short one claimed right after it,
// then an import.
TEST_F(EstateFaults, CountsRowsCatchUpWithTheStoredChunks) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const auto [uuid, db] = provision("Counted");
  ASSERT_FALSE(uuid.empty() || db.empty());
  Producer queue(queue_of(db));
  std::string words;
  for (int i = 0; i < 400; ++i) {
    words += std::string{static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26 % 26), 'q', 'x'};
    words += i % 12 == 11 ? ". " : " ";
  }
  auto payload = [](std::string_view source, std::string_view text, std::string_view at) {
    return fmt::format(R"({{"sourceID":"{}","text":"{}","capturedAtISO8601":"{}"}})", source, text, at);
  };
  queue.enqueue("long", payload("doc-long", words, "2024-01-02T03:04:05.000Z"), "encode", 1);
  ASSERT_TRUE(wait_until([&] { return queue.state("long") != "new"; }));
  queue.enqueue("short", payload("doc-short", "A short Capybara line.", "2024-02-03T04:05:06.000Z"), "encode", 2);
  ASSERT_TRUE(wait_until([&] { return queue.state("short").starts_with("done:"); }));
  queue.enqueue("imported", payload("doc-imp", "An imported Capybara line.", "2024-03-04T05:06:07.000Z"), "import", 3);
  ASSERT_TRUE(wait_until([&] { return queue.state("imported").starts_with("done:"); }));
  EXPECT_EQ(queue.state("long"), "done:done");
  EXPECT_EQ(queue.state("short"), "done:done");
  EXPECT_EQ(queue.state("imported"), "done:done");
  Producer estate(db);
  const std::string chunks = estate.scalar(R"(SELECT count(*) FROM "chunks")");
  ASSERT_GE(std::stoi(chunks), 5);
  // The time of the import, the last batch folded: whole seconds in the column, which SQL
  // shows as a Timestamp's text.
  const std::string imported_at = "1970-01-20T18:52:08.767Z";
  std::vector<std::string> rows;
  const bool caught_up = wait_until([&] {
    rows = estate.rows(R"(SELECT "model_id", "doc_count", "updated_at" FROM "corpus_provider_counts" ORDER BY 1)");
    if (rows.empty()) return false;
    for (const auto& r : rows) {
      if (!r.ends_with(fmt::format("|{}|{}", chunks, imported_at))) return false;
    }
    return true;
  });
  EXPECT_TRUE(caught_up) << chunks << " chunks; rows: " << fmt::format("{}", fmt::join(rows, "; "));
  destroy(uuid, "Counted", "Capybara");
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
    ASSERT_TRUE(wait_until([&] { return queue.scalar(R"(SELECT count(*) FROM "queuekit_jobs" WHERE "status"='cur')") != "0"; }));
  }
  destroy(uuid, "Backlog", "Axolotl");
}

// Memory running out in `serve`, under an address-space limit, while three estates each ingest
// one large text and a backlog of small encode jobs: it costs at most the jobs that need the
// memory. No small job ends "blocked" (the signal that tells a producer its payload is bad), no
// lock is left poisoned, so tiny jobs queued after the pressure are ingested; the process lives,
// and each estate's destroy answers 200 and leaves none of its texts readable. Before, small jobs
// that ran out of memory beside a large one were completed "blocked" at once (317 of 900 in one
// run with a single large text), and an estate whose large text was stored but whose training
// then ran out of memory, or whose SQLite did, never ingested another job: its whole backlog
// stayed claimed or new.
// AddressSanitizer reserves terabytes of address space, so a limit cannot be set under it; the
// storage kit's and the drains' fault-injecting tests cover the same paths there.
TEST_F(EstateFaults, MemoryRunningOutCostsNoEstate) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
  // Two malloc arenas: each thread's own would reserve 64 MiB of address space, and the limit
  // would then measure reservations rather than memory in use. Two CPUs (see OnTwoCpus).
  {
    OnTwoCpus two;
    ASSERT_TRUE(two.pinned());
    start({{"MALLOC_ARENA_MAX", "2"}});
  }
  ASSERT_FALSE(HasFatalFailure());
  struct Estate {
    std::string name, uuid;
    fs::path db;
  };
  std::vector<Estate> all;
  for (const char* name : {"Tight0", "Tight1", "Tight2"}) {
    auto [uuid, db] = provision(name);
    ASSERT_FALSE(uuid.empty() || db.empty());
    all.push_back({name, uuid, db});
  }
  // Headroom over what the process maps once its estates are open: enough for the small jobs and
  // ordinary work, too little for three large texts at once.
  const std::uint64_t mapped = address_space_of(proc_->pid());
  ASSERT_GT(mapped, 0u);
  const std::uint64_t limit = mapped + (std::uint64_t{1} << 20) * kMemoryHeadroomMiB;
  SCOPED_TRACE(fmt::format("address space {} MiB at the start, limited to {} MiB", mapped >> 20, limit >> 20));
  const rlimit lim{limit, limit};
  ASSERT_EQ(::prlimit(proc_->pid(), RLIMIT_AS, &lim, nullptr), 0) << std::strerror(errno);

  constexpr int kSmall = 300;
  for (std::size_t e = 0; e < all.size(); ++e) {
    Producer queue(queue_of(all[e].db));
    queue.exec("BEGIN");
    queue.enqueue("large", job_payload("doc-large", "Okapi " + zipf_text(700'000, static_cast<unsigned>(e))),
                  "encode", 0);
    for (int i = 0; i < kSmall; ++i) {
      std::string text = fmt::format("Small line {} about the Okapi of estate {}. ", i, e);
      text += zipf_text(1400 - text.size(), static_cast<unsigned>(i * 7 + e));
      queue.enqueue(fmt::format("s{}", i), job_payload(fmt::format("doc-{}", i), text), "encode", i + 1);
    }
    queue.exec("COMMIT");
  }
  // Standard error is read as the test waits: a full pipe would stop the drains' lines, and them.
  auto pump = [&] { (void)proc_->wait_for_stderr("\x01", 50ms); };
  auto finished = [&](const Estate& e) {
    pump();
    Producer queue(queue_of(e.db));
    return queue.scalar(R"(SELECT count(*) FROM "queuekit_jobs" WHERE "status"<>'done')") == "0";
  };
  const bool all_finished = wait_until([&] {
    for (const auto& e : all) {
      if (!finished(e)) return false;
    }
    return true;
  }, 3 * kPatience);
  const std::string err = proc_->stderr_text();
  // Whether the limit bites depends on the machine (how much the allocator and SQLite map at
  // once): every check below holds either way, and the test says so when it ran without pressure.
  const bool pressed = err.find("out of memory") != std::string::npos;
  std::size_t blocked_small = 0;
  for (const auto& e : all) {
    Producer queue(queue_of(e.db));
    const std::string n = queue.scalar(
        R"(SELECT count(*) FROM "queuekit_jobs" WHERE "signal_status"='blocked' AND length("payload") < 4096)");
    blocked_small += std::stoul(n.empty() ? "0" : n);
  }
  EXPECT_EQ(blocked_small, 0u) << "small jobs ended \"blocked\"";
  std::string states;
  for (const auto& e : all) {
    Producer queue(queue_of(e.db));
    states += e.name + ": " +
              fmt::format("{}", fmt::join(queue.rows(R"(SELECT "status", "signal_status", count(*) FROM "queuekit_jobs" GROUP BY 1, 2)"), ", ")) +
              "\n";
  }
  EXPECT_TRUE(all_finished) << "the backlog did not drain:\n" << states << proc_->stderr_text();

  // After the pressure: tiny jobs of every estate go in.
  for (const auto& e : all) {
    Producer queue(queue_of(e.db));
    for (int i = 0; i < 5; ++i) {
      queue.enqueue(fmt::format("tiny{}", i), job_payload("doc-tiny", fmt::format("Tiny Okapi {}.", i)), "encode",
                    10'000 + i);
    }
  }
  EXPECT_TRUE(wait_until([&] {
    pump();
    for (const auto& e : all) {
      Producer queue(queue_of(e.db));
      for (int i = 0; i < 5; ++i) {
        if (queue.state(fmt::format("tiny{}", i)) != "done:done") return false;
      }
    }
    return true;
  })) << proc_->stderr_text();
  EXPECT_FALSE(proc_->wait_exit(0ms)) << "the process ended: " << proc_->stderr_text();
  for (const auto& e : all) {
    destroy(e.uuid, e.name, "Okapi");
    for (const fs::path& f : {e.db, queue_of(e.db)}) {
      if (!fs::exists(f)) continue;
      Producer left(f);
      EXPECT_TRUE(left.columns_holding("Okapi").empty()) << f << ": " << fmt::format("{}", fmt::join(left.columns_holding("Okapi"), ", "));
    }
  }
  EXPECT_EQ(proc_->stderr_text().find("poisoned"), std::string::npos) << proc_->stderr_text();
  EXPECT_EQ(proc_->stderr_text().find("must be installed for unwinding"), std::string::npos);
  if (!pressed) GTEST_SKIP() << "the limit made no allocation fail here: the checks ran without memory pressure";
}

// A producer holding the queue's write lock fails a destroy before anything changes: the wipe
// must write the queue's file too (its scrub), so the probe before the destroy record covers it
// as well as the estate's file. The estate stays mounted and draining, keeps its texts, and a
// destroy asked again once the lock is gone wipes it. Before, the destroy wiped the estate and
// failed only in the queue's scrub, leaving it half-wiped.
TEST_F(EstateFaults, AQueueWriteLockHeldElsewhereFailsDestroyBeforeAnythingChanges) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const auto [uuid, db] = provision("QueueLocked");
  ASSERT_FALSE(uuid.empty() || db.empty());
  Producer queue(queue_of(db));
  queue.enqueue("before", job_payload("doc-1", "A Tapir before the lock."), "encode", 1);
  ASSERT_TRUE(wait_until([&] { return queue.state("before") == "done:done"; })) << proc_->stderr_text();
  const std::string chunks_before = Producer(db).scalar(R"(SELECT count(*) FROM "chunks")");
  ASSERT_NE(chunks_before, "0");
  RawReply refused;
  {
    Producer holder(queue_of(db));
    holder.exec("BEGIN IMMEDIATE");
    refused = post("/api/control/estate/destroy",
                   fmt::format(R"({{"estateUUID":"{}","confirmName":"QueueLocked"}})", uuid));
    holder.exec("COMMIT");
  }
  EXPECT_NE(refused.status, 200) << refused.body;
  EXPECT_NE(refused.body.find("write lock"), std::string::npos) << refused.body;
  EXPECT_FALSE(fs::exists(db.parent_path() / (db.stem().string() + ".destroy"))) << "a destroy was recorded";
  {
    Producer estate(db);
    EXPECT_EQ(estate.scalar(R"(SELECT count(*) FROM "chunks")"), chunks_before);
    EXPECT_FALSE(estate.columns_holding("Tapir").empty()) << "the estate's texts were wiped";
  }
  const auto listing = http_exchange(port_, request_text("GET", "/api/estates"));
  const auto at = listing.body.find(uuid);
  ASSERT_NE(at, std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("\"mounted\"", at), std::string::npos) << listing.body;
  queue.enqueue("after", job_payload("doc-2", "A Tapir after the refused destroy."), "encode", 2);
  EXPECT_TRUE(wait_until([&] { return queue.state("after") == "done:done"; })) << proc_->stderr_text();
  destroy(uuid, "QueueLocked", "Tapir");
}

// The unwinder glibc loads lazily is loaded as the program starts, before memory can run out: a
// first exception crossing glibc's frames later needs no memory to load it.
TEST(UnwinderAtStart, LoadedBeforeAnythingRuns) {
  ASSERT_FALSE(tolv_mgr_bin().empty());
  TempDir dir;
  auto proc = ServeProcess::spawn({{"LD_DEBUG", "files"}, {"HOME", dir.path().string()}}, {"help"});
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->wait_exit());
  // The dynamic loader's trace has a line for the load, naming the file it opens.
  bool loaded = false;
  std::istringstream lines(proc->stderr_text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("opening file=") != std::string::npos && line.find("libgcc_s.so.1") != std::string::npos) loaded = true;
  }
  EXPECT_TRUE(loaded) << proc->stderr_text();
}

}  // namespace
}  // namespace host_test
