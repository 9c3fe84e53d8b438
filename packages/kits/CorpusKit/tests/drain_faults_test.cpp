// The drain threads under faults: a pass that throws, counts and logs left pending when work
// stops, a destroy that cannot wait for a long first batch, a corpus dropped while mounted,
// and a failed mount that must not join under the queue lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <functional>
#include <thread>

#include "CorpusKit/corpus.hpp"
#include "DovizidirizOdi/inmemory.hpp"
#include "QueueKit/queue.hpp"
#include "corpus_internal.hpp"  // the drains' tuning
#include "test_provider.hpp"
#include "test_support.hpp"

namespace corpus_kit {
namespace {

namespace fs = std::filesystem;
using queue_kit::QueueBackend;
using namespace std::chrono_literals;

using testing::occurrences;

// While set, the engine runs out of memory on texts holding "starve".
std::atomic<bool> engine_starving{false};
std::atomic<int> engine_starved{0};

// An engine that sleeps per call and throws on texts holding "boom".
class TestEngine final : public Embedder {
 public:
  explicit TestEngine(std::chrono::milliseconds delay = 0ms) : delay_(delay) {}
  std::string model_id() const override { return "test-engine"; }
  std::string model_version() const override { return "1.0.0"; }
  vector_kit::Result<Code256> embed_binary(std::string_view text) const override {
    if (text.find("boom") != std::string_view::npos) throw std::runtime_error("engine threw");
    if (engine_starving && text.find("starve") != std::string_view::npos) {
      ++engine_starved;
      throw std::bad_alloc();
    }
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    return Code256{};
  }
  vector_kit::Result<std::vector<float>> embed_float(std::string_view) const override { return std::vector<float>{}; }

 private:
  std::chrono::milliseconds delay_;
};

std::vector<EmbeddingModel> engine_models(std::chrono::milliseconds delay = 0ms, bool with_provider = false) {
  std::vector<EmbeddingModel> m;
  m.push_back(EmbeddingModel::custom(std::make_unique<TestEngine>(delay)));
  if (with_provider) m.push_back(testing::test_provider_model());
  return m;
}

std::shared_ptr<Corpus> open_corpus(const dovizidiriz_odi::StorageBackendPtr& backend,
                                    std::vector<EmbeddingModel> models) {
  auto c = Corpus::open_many(backend, std::move(models));
  EXPECT_TRUE(c) << (c ? "" : c.error().debug());
  return c ? *c : nullptr;
}

QueueBackend& mounted(Corpus& corpus) {
  return *queue_kit::queue_cast<QueueBackend>(*corpus.mounted_queue());
}

std::string signal_of(QueueBackend& q, const std::string& id) {
  auto s = testing::job_signals(q.storage());
  auto it = s.find(id);
  return it == s.end() ? "" : it->second;
}

std::vector<fs::path> leases_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().string().ends_with(".drain.lease")) out.push_back(e.path());
  }
  return out;
}

std::uintmax_t wal_size(const fs::path& db) {
  std::error_code ec;
  const auto n = fs::file_size(db.string() + "-wal", ec);
  return ec ? 0 : n;
}

// An estate file in a private directory.
struct FileEstate {
  platform::TempDir dir;
  fs::path db = dir.file("est.sqlite");
  dovizidiriz_odi::StorageBackendPtr backend = testing::sqlite_estate(db.string());
};

// Something that throws on the drain thread after a pass's jobs were completed (here the
// Merkle hook): the pass fails, one line tells the cause, and the next job is drained.
TEST(DrainFaults, APassThatThrowsIsAFailedPassAndDrainingGoesOn) {
  auto backend = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  auto corpus = open_corpus(backend, engine_models());
  std::atomic<int> calls{0};
  corpus->set_merkle_hook([&](const std::vector<std::string>&) {
    if (calls++ < 2) throw std::runtime_error("roll-up failed");
  });
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(corpus->mount_ingest_queue());
  auto& q = mounted(*corpus);
  for (const char* id : {"j1", "j2", "j3"}) {
    ASSERT_TRUE(q.enqueue(testing::ingest_job_row(id, "encode", std::string("doc-") + id, "some text.")));
    EXPECT_TRUE(testing::wait_for([&] { return signal_of(q, id) == "done:done"; })) << id << " " << signal_of(q, id);
  }
  corpus->unmount_ingest_queue();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Two failing passes in a row are one streak: one line.
  EXPECT_EQ(occurrences(err, "tolvane encode drain: pass failed by an exception: roll-up failed"), 1u) << err;
}

// An engine that throws inside the embedding pool ("embed worker thread panicked") costs only
// the job whose text makes it throw: the batch falls back to one job at a time, its batch-mate
// is ingested, the throwing job ends "blocked" after its attempts with none of its chunks kept,
// no slot lock is left poisoned, nothing stays in flight, and later jobs of both streams are ingested.
TEST(DrainFaults, AnEngineThatThrowsCostsOnlyItsOwnJob) {
  auto backend = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  auto corpus = open_corpus(backend, engine_models(0ms, true));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(corpus->mount_ingest_queue());
  auto& q = mounted(*corpus);
  const std::vector<queue_kit::QueuedJob> first{testing::ingest_job_row("boom", "encode", "doc", "boom goes the engine.", 1),
                                                 testing::ingest_job_row("mate", "encode", "doc-1", "a batch-mate.", 2)};
  ASSERT_TRUE(q.enqueue_batch(first));
  EXPECT_TRUE(testing::wait_for([&] { return signal_of(q, "boom") == "done:blocked"; })) << signal_of(q, "boom");
  EXPECT_TRUE(testing::wait_for([&] { return signal_of(q, "mate") == "done:done"; })) << signal_of(q, "mate");
  ASSERT_TRUE(q.enqueue(testing::ingest_job_row("later", "encode", "doc-2", "a later job.")));
  ASSERT_TRUE(q.enqueue(testing::ingest_job_row("imported", "import", "doc-3", "an imported job.")));
  EXPECT_TRUE(testing::wait_for([&] { return signal_of(q, "later") == "done:done"; })) << signal_of(q, "later");
  EXPECT_TRUE(testing::wait_for([&] { return signal_of(q, "imported") == "done:done"; })) << signal_of(q, "imported");
  EXPECT_TRUE(q.in_flight().value().empty());
  EXPECT_TRUE(corpus->is_mounted());
  corpus->unmount_ingest_queue();
  for (std::size_t i = 0; i < corpus->slot_count(); ++i) {
    EXPECT_FALSE(corpus->slot(i).provider_mu.poisoned()) << i;
    EXPECT_FALSE(corpus->slot(i).counts_mu.poisoned()) << i;
  }
  EXPECT_EQ(corpus->slot(1).doc_count, 3u) << "every stored chunk folded once, the blocked job's not kept";
  EXPECT_EQ(backend->row_store()->count("chunks", std::nullopt).value(), 3u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(err, "CorpusKit: ingest_batch failed: StoreUnavailable(\"ingest threw: embed worker thread "
                             "panicked\") — falling back to per-job ingest"),
            1u)
      << err;
  EXPECT_EQ(occurrences(err, "poisoned"), 0u) << err;
}

// Memory running out inside the embedding pool is memory running out, not a panicking engine:
// the job is tried alone, its attempts are kept across passes, and it is ingested once memory is
// back instead of ending "blocked" as a job whose engine throws does.
TEST(DrainFaults, AnEngineOutOfMemoryIsHandledAsMemory) {
  auto backend = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  auto corpus = open_corpus(backend, engine_models(0ms, true));
  corpus->tuning().idle_pause = 5ms;
  ::testing::internal::CaptureStderr();
  engine_starving = true;
  ASSERT_TRUE(corpus->mount_ingest_queue());
  auto& q = mounted(*corpus);
  const std::vector<queue_kit::QueuedJob> jobs{testing::ingest_job_row("starved", "encode", "doc", "starve the engine.", 1),
                                                testing::ingest_job_row("mate", "encode", "doc-1", "a batch-mate.", 2)};
  ASSERT_TRUE(q.enqueue_batch(jobs));
  EXPECT_TRUE(testing::wait_for([&] { return signal_of(q, "mate") == "done:done"; })) << signal_of(q, "mate");
  // The batch, the job alone, then the job alone in the next pass.
  EXPECT_TRUE(testing::wait_for([&] { return engine_starved >= 3; })) << engine_starved;
  engine_starving = false;
  EXPECT_TRUE(testing::wait_for([&] { return signal_of(q, "starved") == "done:done"; })) << signal_of(q, "starved");
  corpus->unmount_ingest_queue();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // One line when the streak begins and one with its counts when it ends, not one per attempt.
  EXPECT_EQ(occurrences(err, "\"starved\" of 93 bytes ran out of memory when ingested alone (attempt 1 of 8)"), 1u) << err;
  EXPECT_EQ(occurrences(err, "(attempt 2 of 8)"), 0u) << err;
  EXPECT_EQ(occurrences(err, "stream encode: memory was short: "), 1u) << err;
  EXPECT_EQ(occurrences(err, "that ran out of memory when ingested alone, of job \"starved\" ("), 1u) << err;
  EXPECT_EQ(occurrences(err, "panicked"), 0u) << err;
  EXPECT_EQ(occurrences(err, "poisoned"), 0u) << err;
}

// Another connection holds the estate's write lock while jobs of both streams arrive (a busy
// timeout of 50 ms makes every attempt fail at once): a busy database uses up no attempt of a
// job, so none ends "blocked"; the jobs go back to the queue, one line says why, and once the
// lock is gone every job is ingested.
TEST(DrainFaults, ABusyDatabaseBlocksNoJob) {
  platform::TempDir dir;
  const std::string db = dir.file("est.sqlite");
  auto backend = testing::sqlite_estate(db, true, 0.05);
  auto corpus = open_corpus(backend, engine_models(0ms, true));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(corpus->mount_ingest_queue());
  auto holder = testing::sqlite_estate(db);
  ASSERT_TRUE(holder->row_store()->begin());
  auto producer = testing::sqlite_estate(dir.file("est.queue.sqlite"));
  QueueBackend q(producer);
  std::vector<queue_kit::QueuedJob> jobs;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    jobs.push_back(testing::ingest_job_row("e" + n, "encode", "doc-" + n, "busy text number " + n + ".", i));
    if (i < 2) jobs.push_back(testing::ingest_job_row("i" + n, "import", "imp-" + n, "imported text " + n + ".", i));
  }
  ASSERT_TRUE(q.enqueue_batch(jobs));
  auto signals = [&] { return testing::job_signals(producer); };
  std::this_thread::sleep_for(2s);  // many passes' worth of failed attempts
  for (const auto& [id, signal] : signals()) EXPECT_FALSE(signal.starts_with("done:")) << id << " " << signal;
  ASSERT_TRUE(holder->row_store()->rollback());
  EXPECT_TRUE(testing::wait_for([&] {
    auto s = signals();
    return s.size() == jobs.size() &&
           std::all_of(s.begin(), s.end(), [](const auto& kv) { return kv.second.starts_with("done:"); });
  }));
  for (const auto& [id, signal] : signals()) EXPECT_EQ(signal, "done:done") << id;
  corpus->unmount_ingest_queue();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(err, "tolvane encode drain: the estate's database is busy: StoreUnavailable("), 1u) << err;
}

// Another connection takes the queue's write lock while a pass ingests the jobs it claimed (a
// busy timeout of 50 ms makes every write fail at once), and lets go a second later. The pass
// can neither complete its jobs nor give them back, and no job is left new to fail a later pass:
// the drain thread completes them within seconds of the lock going, in every round, and one line
// each says they could not be settled and that they were. Before, they stayed "cur" with no line
// until the process restarted.
TEST(DrainFaults, JobsAPassCouldNotCompleteAreCompletedOnceTheQueueLockGoes) {
  platform::TempDir dir;
  const std::string db = dir.file("est.sqlite");
  auto corpus = open_corpus(testing::sqlite_estate(db, true, 0.05), engine_models());
  corpus->tuning().idle_pause = 5ms;
  auto producer = testing::sqlite_estate(dir.file("est.queue.sqlite"));
  auto holder = testing::sqlite_estate(dir.file("est.queue.sqlite"));
  std::mutex mu;
  std::condition_variable cv;
  bool lock_wanted = false;
  bool lock_held = false;
  // The lock is taken from the test's thread, while the pass waits in its first group.
  corpus->tuning().before_group_ingest = [&](const std::vector<IngestEntry>&) {
    std::unique_lock lock(mu);
    if (!lock_wanted) return;
    lock_wanted = false;
    cv.notify_all();
    cv.wait(lock, [&] { return lock_held; });
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(corpus->mount_ingest_queue());
  QueueBackend q(producer);
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<queue_kit::QueuedJob> jobs;
    for (int i = 0; i < 20; ++i) {
      const std::string n = std::to_string(round) + "-" + std::to_string(i);
      jobs.push_back(testing::ingest_job_row("e" + n, "encode", "doc-" + n, "locked text number " + n + ".", i));
    }
    {
      std::lock_guard lock(mu);
      lock_wanted = true;
      lock_held = false;
    }
    ASSERT_TRUE(q.enqueue_batch(jobs));  // one transaction: one claim takes them all
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !lock_wanted; }));
      ASSERT_TRUE(holder->row_store()->begin());
      lock_held = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(1s);  // the pass ends and its writes fail
    for (const auto& j : jobs) EXPECT_EQ(testing::job_signals(producer).at(j.id), "cur") << j.id;
    ASSERT_TRUE(holder->row_store()->rollback());
    const auto released = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::wait_for([&] {
      auto s = testing::job_signals(producer);
      return std::all_of(jobs.begin(), jobs.end(), [&](const auto& j) { return s.at(j.id) == "done:done"; });
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - released, 10s);
  }
  corpus->unmount_ingest_queue();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(err, "tolvane encode drain: jobs left in flight by a pass (20 owed a completion) could not be "
                             "completed or given back: BackendUnavailable(\"backend error: database is locked\")"),
            static_cast<std::size_t>(kRounds))
      << err;
  EXPECT_EQ(occurrences(err, "tolvane encode drain: the jobs left in flight are completed or given back"),
            static_cast<std::size_t>(kRounds))
      << err;
}

// A counts write deferred by its interval is made once the interval has passed, also when
// no more work comes.
TEST(DrainFaults, DeferredCountsAreWrittenWithoutMoreWork) {
  auto backend = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  auto corpus = open_corpus(backend, engine_models(0ms, true));
  corpus->tuning().min_counts_interval = 5s;
  ASSERT_TRUE(corpus->mount_ingest_queue());
  auto& q = mounted(*corpus);
  for (const char* id : {"j1", "j2"}) {  // two passes back to back
    ASSERT_TRUE(q.enqueue(testing::ingest_job_row(id, "encode", std::string("doc-") + id, "counted text.")));
    ASSERT_TRUE(testing::wait_for([&] { return signal_of(q, id) == "done:done"; }));
  }
  auto doc_count = [&]() -> std::int64_t {
    auto rows = backend->row_store()->query("corpus_provider_counts", dovizidiriz_odi::QueryOptions::all());
    if (!rows || rows->empty()) return 0;
    return rows->front().at("doc_count").as_int().value_or(0);
  };
  EXPECT_TRUE(testing::wait_for([&] { return doc_count() == 2; }, 20s)) << doc_count();
  corpus->unmount_ingest_queue();
}

// The drain and quiesce verbs: pending counts are written at once and the write-ahead log is
// truncated.
TEST(DrainFaults, SettleWritesPendingCountsAndTruncatesTheLog) {
  FileEstate estate;
  auto& [dir, db, backend] = estate;
  auto corpus = open_corpus(backend, engine_models(0ms, true));
  corpus->tuning().min_counts_interval = 600s;
  ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
  std::vector<IngestEntry> batch;
  for (int i = 0; i < 50; ++i) {
    batch.push_back({"Settled text number " + std::to_string(i) + ".", "doc-" + std::to_string(i), 1704164645000});
  }
  ASSERT_TRUE(corpus->ingest_batch(batch));
  EXPECT_EQ(backend->row_store()->count("corpus_provider_counts", std::nullopt).value(), 0u) << "deferred";
  ASSERT_GT(wal_size(db), 0u);
  auto r = corpus->settle_ingest();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(backend->row_store()->count("corpus_provider_counts", std::nullopt).value(), 1u);
  EXPECT_EQ(wal_size(db), 0u);
}

// After a busy period an idle drain truncates the estate's write-ahead log.
TEST(DrainFaults, AnIdleDrainTruncatesTheLog) {
  FileEstate estate;
  auto& [dir, db, backend] = estate;
  auto corpus = open_corpus(backend, engine_models());
  ASSERT_TRUE(corpus->mount_ingest_queue());
  auto producer = testing::sqlite_estate(dir.file("est.queue.sqlite"));
  QueueBackend q(producer);
  std::vector<queue_kit::QueuedJob> jobs;
  for (int i = 0; i < 40; ++i) {
    jobs.push_back(testing::ingest_job_row("e" + std::to_string(i), "encode", "doc-" + std::to_string(i),
                                           "logged text number " + std::to_string(i) + ".", i));
    jobs.push_back(testing::ingest_job_row("i" + std::to_string(i), "import", "imp-" + std::to_string(i),
                                           "imported text number " + std::to_string(i) + ".", i));
  }
  ASSERT_TRUE(q.enqueue_batch(jobs));
  ASSERT_TRUE(testing::wait_for([&] {
    auto s = testing::job_signals(producer);
    return s.size() == jobs.size() && std::all_of(s.begin(), s.end(), [](const auto& kv) { return kv.second == "done:done"; });
  }));
  EXPECT_TRUE(testing::wait_for([&] { return wal_size(db) == 0; }, 20s)) << wal_size(db);
  corpus->unmount_ingest_queue();
}

// Destroy does not wait for a long first batch: the drains stop between jobs and stages, give
// their sessions back and write no counts, and the call returns within seconds.
TEST(DrainFaults, AbandonStopsALargeFirstBatchWithinSeconds) {
  FileEstate estate;
  auto& [dir, db, backend] = estate;
  // 100 ms per chunk: the whole batch would take minutes.
  auto corpus = open_corpus(backend, engine_models(100ms, true));
  corpus->tuning().min_counts_interval = 600s;  // only a forced write (an unmount's) could write them
  ASSERT_TRUE(corpus->mount_ingest_queue());
  auto producer = testing::sqlite_estate(dir.file("est.queue.sqlite"));
  QueueBackend q(producer);
  constexpr int kJobs = 3000;
  std::vector<queue_kit::QueuedJob> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(testing::ingest_job_row("e" + std::to_string(i), "encode", "doc-" + std::to_string(i),
                                           "first batch text number " + std::to_string(i) + ".", i));
  }
  ASSERT_TRUE(q.enqueue_batch(jobs));
  ASSERT_TRUE(testing::wait_for([&] { return q.in_flight().value().size() == kJobs; }));
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  corpus->abandon_ingest_queue();
  const auto took = std::chrono::steady_clock::now() - start;
  RecordProperty("abandon_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 15s);
  EXPECT_FALSE(corpus->is_mounted());
  EXPECT_TRUE(corpus->abandoning());
  // Every job is new again: none completed, none left in flight.
  auto signals = testing::job_signals(producer);
  ASSERT_EQ(signals.size(), static_cast<std::size_t>(kJobs));
  EXPECT_TRUE(std::all_of(signals.begin(), signals.end(), [](const auto& kv) { return kv.second == "new"; }));
  EXPECT_TRUE(leases_in(dir.path()).empty());
  EXPECT_EQ(backend->row_store()->count("corpus_provider_counts", std::nullopt).value(), 0u);
  // No transaction was left open, and the wipe goes through.
  auto rows = backend->row_store();
  ASSERT_TRUE(rows->begin());
  ASSERT_TRUE(rows->rollback());
  EXPECT_TRUE(corpus->destroy_recall_index());
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("import-shard-")) << e.path();
  }
}

// What a test does inside a large counts write or a training: a gate that holds the training
// until opened, and a call after the first piece of each counts blob.
struct CountsWriteHooks {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  std::atomic<bool> training{false};
  std::function<void()> after_first_piece;
};

// The test provider with counts of three pieces of 1 MB, a size past what an idle drain writes
// while another drain ingests, and the hooks above.
class LargeCountsProvider final : public testing::TestProvider {
 public:
  explicit LargeCountsProvider(std::shared_ptr<CountsWriteHooks> hooks, std::vector<std::string> vocab = {})
      : TestProvider(std::move(vocab)), hooks_(std::move(hooks)) {}
  void train(std::span<const std::string> texts) override {
    hooks_->training.store(true);
    std::unique_lock lock(hooks_->mu);
    hooks_->cv.wait(lock, [&] { return hooks_->open; });
    lock.unlock();
    TestProvider::train(texts);
  }
  BlobPieces counts_pieces() const override {
    auto whole = std::make_shared<Blob>(serialize_counts());
    whole->resize(3 * BlobPieces::kPieceBytes, '\n');
    BlobPieces out;
    out.size = whole->size();
    out.write = [whole, hooks = hooks_](const BlobPieceSink& sink) {
      for (std::size_t at = 0; at < whole->size(); at += BlobPieces::kPieceBytes) {
        if (!sink(std::span<const std::uint8_t>(whole->data() + at, BlobPieces::kPieceBytes))) return;
        if (at == 0 && hooks->after_first_piece) hooks->after_first_piece();
      }
    };
    return out;
  }
  Result<std::unique_ptr<EmbeddingProvider>> provider_from_basis(std::span<const std::uint8_t> basis) const override {
    auto p = TestProvider::provider_from_basis(basis);
    if (!p) return std::unexpected(p.error());
    auto* t = static_cast<TestProvider*>(p->get());
    return std::unique_ptr<EmbeddingProvider>(std::make_unique<LargeCountsProvider>(hooks_, t->vocab()));
  }

 private:
  std::shared_ptr<CountsWriteHooks> hooks_;
};

std::int64_t stored_doc_count(const dovizidiriz_odi::StorageBackendPtr& backend) {
  auto rows = backend->row_store()->query("corpus_provider_counts", dovizidiriz_odi::QueryOptions::all());
  if (!rows || rows->empty()) return -1;
  return rows->front().at("doc_count").as_int().value_or(-1);
}

// A destroy asked during a large counts write stops it at its next piece: the write is rolled
// back, leaving no row, and the counts stay owed, so that once the drains run again (a destroy
// that failed before its wipe) the row is written.
TEST(DrainFaults, ADestroyStopsALargeCountsWriteAndTheCountsStayOwed) {
  FileEstate estate;
  auto& [dir, db, backend] = estate;
  auto hooks = std::make_shared<CountsWriteHooks>();
  std::vector<EmbeddingModel> models;
  models.push_back(EmbeddingModel::trainable(EmbeddingModel::Kind::RandomIndexing,
                                             std::make_unique<LargeCountsProvider>(hooks)));
  auto corpus = open_corpus(backend, std::move(models));
  ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
  std::atomic<int> stops{0};
  hooks->after_first_piece = [&] {
    if (stops++ == 0) corpus->abandon_ingest_queue();
  };
  std::vector<IngestEntry> batch;
  for (int i = 0; i < 5; ++i) {
    batch.push_back({"Counted text number " + std::to_string(i) + ".", "doc-" + std::to_string(i), 1704164645000});
  }
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(corpus->ingest_batch(batch));
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(backend->row_store()->count("corpus_provider_counts", std::nullopt).value(), 0u) << "rolled back";
  ASSERT_TRUE(corpus->mount_ingest_queue());
  EXPECT_TRUE(testing::wait_for([&] { return stored_doc_count(backend) == 5; }, 20s)) << stored_doc_count(backend);
  corpus->unmount_ingest_queue();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("save_counts failed"), std::string::npos) << err;
}

// While one drain ingests, the idle one leaves a large counts blob alone, however small the
// slot's earlier writes were (here there was none): it would hold the write lock for seconds
// under the batch, and a destroy would wait for it. The row catches up once the job is done.
TEST(DrainFaults, AnIdleDrainLeavesALargeCountsWriteToTheIngest) {
  FileEstate estate;
  auto& [dir, db, backend] = estate;
  auto hooks = std::make_shared<CountsWriteHooks>();
  hooks->open = false;
  std::vector<EmbeddingModel> models;
  models.push_back(EmbeddingModel::trainable(EmbeddingModel::Kind::RandomIndexing,
                                             std::make_unique<LargeCountsProvider>(hooks)));
  auto corpus = open_corpus(backend, std::move(models));
  ASSERT_TRUE(corpus->mount_ingest_queue());
  auto producer = testing::sqlite_estate(dir.file("est.queue.sqlite"));
  QueueBackend q(producer);
  ASSERT_TRUE(q.enqueue(testing::ingest_job_row("e1", "encode", "doc-1", "a text whose counts are large.")));
  // The job's rows are stored and folded into the counts; its training waits at the gate.
  ASSERT_TRUE(testing::wait_for([&] { return hooks->training.load(); }));
  std::this_thread::sleep_for(1500ms);  // a hundred of the idle drain's turns
  EXPECT_EQ(backend->row_store()->count("corpus_provider_counts", std::nullopt).value(), 0u);
  {
    std::lock_guard lock(hooks->mu);
    hooks->open = true;
  }
  hooks->cv.notify_all();
  EXPECT_TRUE(testing::wait_for([&] { return signal_of(q, "e1") == "done:done"; }));
  EXPECT_TRUE(testing::wait_for([&] { return stored_doc_count(backend) == 1; }, 20s)) << stored_doc_count(backend);
  corpus->unmount_ingest_queue();
}

// The drain threads hold no handle of their corpus: dropping the last one unmounts it.
TEST(DrainFaults, DroppingTheLastHandleOfAMountedCorpusUnmountsIt) {
  platform::TempDir dir;
  auto backend = testing::sqlite_estate(dir.file("est.sqlite"));
  auto corpus = open_corpus(backend, engine_models());
  ASSERT_TRUE(corpus->mount_ingest_queue());
  ASSERT_TRUE(testing::wait_for([&] { return leases_in(dir.path()).size() == 2; }));
  std::weak_ptr<Corpus> weak = corpus;
  corpus.reset();
  EXPECT_TRUE(testing::wait_for([&] { return weak.expired(); }, 10s));
  EXPECT_TRUE(testing::wait_for([&] { return leases_in(dir.path()).empty(); }, 10s));
}

// A mount whose second thread cannot start joins the first one after releasing the queue
// lock: asking whether the corpus is mounted does not wait for the first thread's pass.
TEST(DrainFaults, AFailedMountJoinsOutsideTheQueueLock) {
  platform::TempDir dir;
  auto backend = testing::sqlite_estate(dir.file("est.sqlite"));
  auto corpus = open_corpus(backend, engine_models(3000ms));
  ASSERT_TRUE(corpus->mount_ingest_queue());  // creates the queue file
  corpus->unmount_ingest_queue();
  auto producer = testing::sqlite_estate(dir.file("est.queue.sqlite"));
  QueueBackend q(producer);
  ASSERT_TRUE(q.enqueue(testing::ingest_job_row("slow", "encode", "doc", "a slow job.")));
  corpus->tuning().refuse_thread_start = [&](const char* name) {
    if (std::string(name) != "corpus-import-drain") return false;
    // Refused only once the first thread is inside its 3-second pass.
    testing::wait_for([&] { return !q.in_flight().value().empty(); });
    return true;
  };
  std::atomic<bool> mount_returned{false};
  std::thread mounter([&] {
    EXPECT_FALSE(corpus->mount_ingest_queue());
    mount_returned = true;
  });
  ASSERT_TRUE(testing::wait_for([&] { return !q.in_flight().value().empty(); }));
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  const bool is_mounted = corpus->is_mounted();
  const auto took = std::chrono::steady_clock::now() - start;
  const bool mount_was_done = mount_returned.load();
  mounter.join();
  EXPECT_FALSE(is_mounted);
  EXPECT_LT(took, 1s);
  EXPECT_FALSE(mount_was_done) << "the first thread's pass was over before the question was asked";
}

}  // namespace
}  // namespace corpus_kit
