#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "CorpusKit/corpus.hpp"
#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "QueueKit/lease.hpp"
#include "QueueKit/metrics.hpp"
#include "QueueKit/queue.hpp"
#include "corpus_internal.hpp"  // slot locks and counts
#include "test_provider.hpp"
#include "index_store.hpp"
#include "test_support.hpp"

namespace corpus_kit {
namespace {

using queue_kit::QueueBackend;
using queue_kit::QueueMetrics;
using Signals = std::map<std::string, std::string>;

std::vector<EmbeddingModel> models() {
  std::vector<EmbeddingModel> m;
  m.push_back(EmbeddingModel::deterministic());
  m.push_back(testing::test_provider_model());
  return m;
}

// A batch that fails falls back to one job at a time: the good jobs end "done" after one
// attempt, the bad one "blocked" after eight, with one line on standard error. The rows the
// failed group wrote before its failure are folded into the counts once.
TEST(EncodePass, FallbackAfterAFailedBatch) {
  auto backend = std::make_shared<testing::FaultyBackend>();
  auto corpus = Corpus::open_many(backend, models());
  ASSERT_TRUE(corpus);
  auto qstore = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  ASSERT_TRUE(QueueBackend::ensure_schema(*qstore));
  auto queue = std::make_shared<QueueBackend>(qstore);
  ASSERT_TRUE(queue->enqueue(testing::ingest_job_row("j1", "encode", "good-1", "alpha beta.", 1)));
  ASSERT_TRUE(queue->enqueue(testing::ingest_job_row("j2", "encode", "bad", "gamma.", 2)));
  ASSERT_TRUE(queue->enqueue(testing::ingest_job_row("j3", "encode", "good-2", "delta.", 3)));
  queue_kit::QueuedJob broken = testing::ingest_job_row("j4", "encode", "x", "y", 4);
  broken.payload = {'{'};
  ASSERT_TRUE(queue->enqueue(broken));
  ASSERT_TRUE(queue->enqueue(testing::ingest_job_row("j5", "encode", "quiet", "", 5)));
  std::vector<std::string> hooked;
  (*corpus)->set_merkle_hook([&](const std::vector<std::string>& s) { hooked = s; });

  QueueMetrics metrics(queue);
  ::testing::internal::CaptureStderr();
  auto claimed = EncodeDrain::run_batch(**corpus, metrics);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(claimed) << claimed.error().debug();
  EXPECT_EQ(*claimed, 5u);
  EXPECT_EQ(testing::job_signals(qstore), (Signals{{"j1", "done:done"},
                                                   {"j2", "done:blocked"},
                                                   {"j3", "done:done"},
                                                   {"j4", "done:blocked"},
                                                   {"j5", "done:done"}}));
  EXPECT_EQ(*backend->refused, 1 + 8);
  EXPECT_EQ(err,
            "CorpusKit: ingest_batch failed: StoreUnavailable(\"backend error: refused by the test\") \u2014 falling "
            "back to per-job ingest\n");
  EXPECT_EQ(hooked, (std::vector<std::string>{"good-1", "bad", "good-2", "quiet"}));
  const auto rows = backend->row_store()->count("chunks", std::nullopt).value();
  EXPECT_EQ(rows, 2u);
  EXPECT_EQ((*corpus)->slot(1).doc_count, rows) << "each stored row folded once";
  const auto& counts = static_cast<testing::TestProvider&>(*(*corpus)->slot(1).counts).counts();
  EXPECT_EQ(counts.at("alpha"), 1u);
  EXPECT_EQ((*corpus)->chunk_source_count(), 2u);
  EXPECT_EQ(EncodeDrain::run_batch(**corpus, metrics).value(), 0u) << "an empty stream claims nothing";
}

// The same on a SQLite estate, where a refused row rolls its whole group back.
TEST(EncodePass, RolledBackGroupFoldsNothingTwice) {
  platform::TempDir dir;
  auto backend = testing::sqlite_estate(dir.file("estate.sqlite"));
  auto corpus = Corpus::open_many(backend, models());
  ASSERT_TRUE(corpus);
  {
    auto conn = IndexConnection::open(*backend, {});
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON chunks WHEN NEW.source_id = 'bad' "
                              "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"));
  }
  ASSERT_TRUE((*corpus)->vector_store()->ensure_loaded());
  auto failed = (*corpus)->ingest_batch({{"alpha beta.", "good-1", 0}, {"gamma.", "bad", 0}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(backend->row_store()->count("chunks", std::nullopt).value(), 0u) << "the group was rolled back";
  EXPECT_EQ((*corpus)->slot(1).doc_count, 0u) << "nothing folded for rolled-back rows";
  EXPECT_EQ((*corpus)->chunk_source_count(), 0u);
  ASSERT_TRUE((*corpus)->ingest_job("alpha beta.", "good-1", 0));
  EXPECT_EQ((*corpus)->slot(1).doc_count, 1u);
}

// A queue of each kind, each with a corpus of its own: a SQLite file, whose claim leaves the
// payloads unread until their group starts, and one in memory, whose claim reads them.
struct PassQueue {
  const char* name;
  dovizidiriz_odi::StorageBackendPtr store;
  std::shared_ptr<QueueBackend> queue;
  std::shared_ptr<Corpus> corpus;
};

std::vector<PassQueue> pass_queues(platform::TempDir& dir) {
  std::vector<PassQueue> out;
  out.push_back({"sqlite", testing::sqlite_estate(dir.file("est.queue.sqlite")), nullptr, nullptr});
  out.push_back({"in memory", dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4()), nullptr, nullptr});
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_TRUE(QueueBackend::ensure_schema(*out[i].store));
    out[i].queue = std::make_shared<QueueBackend>(out[i].store);
    out[i].corpus = Corpus::open_many(testing::sqlite_estate(dir.file("est-" + std::to_string(i) + ".sqlite")), models())
                        .value();
  }
  return out;
}

// Jobs "job-<name>" of source <name> with texts of about 600 bytes, enqueued in one transaction.
std::vector<queue_kit::QueuedJob> enqueue_sized(QueueBackend& queue, const std::vector<std::string>& names) {
  std::vector<queue_kit::QueuedJob> jobs;
  for (const auto& name : names) {
    std::string text;
    while (text.size() < 590) text += "word" + name + " ";
    jobs.push_back(testing::ingest_job_row("job-" + name, "encode", name, text + ".", jobs.size()));
  }
  EXPECT_TRUE(queue.enqueue_batch(jobs));
  return jobs;
}

// One claim takes the whole stream, and the corpus gets it in groups bounded by payload bytes,
// each group completed in the queue before the next one starts.
TEST(EncodePass, AClaimIsIngestedInGroupsBoundedByPayloadBytes) {
  platform::TempDir dir;
  for (auto& pq : pass_queues(dir)) {
    auto& corpus = pq.corpus;
    // Payloads of about 680 bytes: two fit the bound below, three do not.
    const auto jobs = enqueue_sized(*pq.queue, {"0", "1", "2", "3", "4"});
    corpus->tuning().pass_group_bytes = 1400;
    std::vector<std::pair<std::size_t, std::size_t>> seen;  // (jobs in the group, jobs done before it)
    corpus->tuning().before_group_ingest = [&](const std::vector<IngestEntry>& batch) {
      const auto signals = testing::job_signals(pq.store);
      seen.emplace_back(batch.size(), std::count_if(signals.begin(), signals.end(),
                                                    [](const auto& kv) { return kv.second == "done:done"; }));
    };
    QueueMetrics metrics(pq.queue);
    auto claimed = EncodeDrain::run_batch(*corpus, metrics);
    ASSERT_TRUE(claimed) << claimed.error().debug();
    EXPECT_EQ(*claimed, 5u) << pq.name;
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{2, 0}, {2, 2}, {1, 4}})) << pq.name;
    const auto signals = testing::job_signals(pq.store);
    EXPECT_TRUE(std::all_of(signals.begin(), signals.end(), [](const auto& kv) { return kv.second == "done:done"; }))
        << pq.name;
    EXPECT_EQ(corpus->chunk_source_count(), jobs.size()) << pq.name;
  }
}

// A producer that changes a claimed job's row while an earlier group is ingested: its payload
// turned TEXT, or grown over the job-size bound. When its group starts the row is not read but
// completed "blocked" with one line; no job is left "cur", and the other jobs are ingested.
TEST(EncodePass, ARowChangedAfterTheClaimEndsBlockedWhenItsGroupStarts) {
  using dovizidiriz_odi::Value;
  struct Case {
    const char* name;
    Value payload;    // written through the row store (in memory)
    const char* sql;  // as a producer's plain SQL writes it (SQLite)
    const char* says;
  };
  const Case cases[] = {
      {"text", Value::Text("{}"), "CAST(\"payload\" AS TEXT)", "the payload is no longer a BLOB (stored as text)"},
      {"grown", Value::Blob(queue_kit::Bytes(queue_kit::kMaxPayloadBytes + 1, ' ')), "zeroblob(33554433)",
       "the payload grew to 33554433 bytes, over the limit of 33554432 bytes"},
  };
  for (const auto& c : cases) {
    platform::TempDir dir;
    for (auto& pq : pass_queues(dir)) {
      SCOPED_TRACE(std::string(c.name) + " " + pq.name);
      auto& corpus = pq.corpus;
      enqueue_sized(*pq.queue, {"0", "1", "2"});
      corpus->tuning().pass_group_bytes = 1400;  // {0, 1}, {2}
      bool changed = false;
      corpus->tuning().before_group_ingest = [&](const std::vector<IngestEntry>&) {
        if (std::exchange(changed, true)) return;
        if (auto* sqlite = dovizidiriz_odi::sqlite_storage(*pq.store)) {
          ASSERT_TRUE(sqlite->execute(queue_kit::kJobsTable,
                                      std::string("UPDATE \"queuekit_jobs\" SET \"payload\" = ") + c.sql +
                                          " WHERE \"id\" = 'job-2'",
                                      {}));
          return;
        }
        dovizidiriz_odi::Row set{{"payload", c.payload}};
        ASSERT_TRUE(pq.store->row_store()->update(
            queue_kit::kJobsTable, std::move(set),
            dovizidiriz_odi::Predicate::eq({queue_kit::kJobsTable, "id"}, Value::Text("job-2"))));
      };
      QueueMetrics metrics(pq.queue);
      ::testing::internal::CaptureStderr();
      auto claimed = EncodeDrain::run_batch(*corpus, metrics);
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(claimed) << claimed.error().debug();
      EXPECT_EQ(*claimed, 3u);
      EXPECT_EQ(testing::job_signals(pq.store),
                (Signals{{"job-0", "done:done"}, {"job-1", "done:done"}, {"job-2", "done:blocked"}}));
      EXPECT_EQ(err, std::string("QueueKit: job \"job-2\" of stream \"encode\": ") + c.says +
                         " when its payload was read; completed \"blocked\" unread\n");
      EXPECT_EQ(corpus->chunk_source_count(), 2u);
    }
  }
}

// Runs encode passes until every job is completed or `passes` have run; the passes run.
int drain_passes(Corpus& corpus, const std::shared_ptr<QueueBackend>& queue,
                 const dovizidiriz_odi::StorageBackendPtr& store, int passes) {
  QueueMetrics metrics(queue);
  for (int n = 1; n <= passes; ++n) {
    (void)EncodeDrain::run_batch(corpus, metrics);
    const auto signals = testing::job_signals(store);
    if (std::all_of(signals.begin(), signals.end(), [](const auto& kv) { return kv.second.starts_with("done:"); })) {
      return n;
    }
  }
  return passes;
}

std::size_t lines_holding(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A job that runs out of memory when it is ingested alone uses one of its 8 attempts and stays
// claimed while its pass ingests the other jobs (its group's one by one, the next group as
// usual); the pass then releases it and fails, so the drain backs off and claims it again. One
// line each time, and only the eighth failure completes it "blocked".
TEST(EncodePass, AJobOutOfMemoryAloneUsesItsAttemptsAndTheOthersAreIngested) {
  platform::TempDir dir;
  for (auto& pq : pass_queues(dir)) {
    auto& corpus = pq.corpus;
    const auto jobs = enqueue_sized(*pq.queue, {"a", "b", "huge", "c", "d"});
    corpus->tuning().pass_group_bytes = 2800;  // {a, b, huge, c}, {d}
    corpus->tuning().before_group_ingest = [](const std::vector<IngestEntry>& batch) {
      for (const auto& e : batch) {
        if (e.source_id == "huge") throw std::bad_alloc();
      }
    };
    QueueMetrics metrics(pq.queue);
    ::testing::internal::CaptureStderr();
    auto first = EncodeDrain::run_batch(*corpus, metrics);
    EXPECT_FALSE(first) << pq.name << ": the pass failed and released the job";
    EXPECT_EQ(testing::job_signals(pq.store), (Signals{{"job-a", "done:done"},
                                                       {"job-b", "done:done"},
                                                       {"job-huge", "new"},
                                                       {"job-c", "done:done"},
                                                       {"job-d", "done:done"}}))
        << pq.name;
    const int passes = drain_passes(*corpus, pq.queue, pq.store, 20);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(passes, 7) << pq.name << ": eight passes in all";
    EXPECT_EQ(testing::job_signals(pq.store), (Signals{{"job-a", "done:done"},
                                                       {"job-b", "done:done"},
                                                       {"job-huge", "done:blocked"},
                                                       {"job-c", "done:done"},
                                                       {"job-d", "done:done"}}))
        << pq.name;
    const std::string job = "CorpusKit: job \"job-huge\" of " + std::to_string(jobs[2].payload.size()) + " bytes ";
    EXPECT_EQ(lines_holding(err, job + "ran out of memory when ingested alone (attempt "), 7u) << err;
    EXPECT_NE(err.find(job + "ran out of memory when ingested alone (attempt 7 of 8)"), std::string::npos) << err;
    EXPECT_NE(err.find(job + "failed all 8 attempts, the last out of memory when ingested alone \u2014 completed "
                             "\"blocked\"\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(corpus->chunk_source_count(), 4u) << pq.name;
  }
}

// Memory that runs out for a while, whoever holds it: a job that fails alone a few times and
// then fits is ingested, and no job ends "blocked". A worker thread that cannot start (no room
// for its stack under an address-space limit) is memory running out as well.
TEST(EncodePass, MemoryShortForAWhileBlocksNoJob) {
  const std::vector<std::pair<std::string, std::function<void()>>> shortages{
      {"allocation", [] { throw std::bad_alloc(); }},
      {"thread start", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
  };
  for (const auto& [what, fail] : shortages) {
    platform::TempDir dir;
    for (auto& pq : pass_queues(dir)) {
      auto& corpus = pq.corpus;
      (void)enqueue_sized(*pq.queue, {"e", "f", "g"});
      int short_for = 5;
      corpus->tuning().before_group_ingest = [&](const std::vector<IngestEntry>&) {
        if (short_for > 0) {
          --short_for;
          fail();
        }
      };
      ::testing::internal::CaptureStderr();
      (void)drain_passes(*corpus, pq.queue, pq.store, 20);
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(testing::job_signals(pq.store),
                (Signals{{"job-e", "done:done"}, {"job-f", "done:done"}, {"job-g", "done:done"}}))
          << what << ", " << pq.name;
      // Handled as memory (the job alone, its attempts kept across passes), not as the job's
      // fault, whose attempts a pass would use up in a row.
      EXPECT_EQ(err.find("ingest threw"), std::string::npos) << what << ", " << pq.name << ": " << err;
      EXPECT_NE(err.find("ran out of memory when ingested alone"), std::string::npos) << what << ", " << err;
    }
  }
}

// One encode pass of an estate whose ingest call is held in its hook, in a thread of its own,
// until `let_go`: heavy work of another estate in flight for as long as a test needs.
class HeldIngest {
 public:
  explicit HeldIngest(Corpus& corpus, std::shared_ptr<QueueBackend> queue) : corpus_(corpus) {
    corpus.tuning().before_group_ingest = [this](const std::vector<IngestEntry>&) {
      std::unique_lock lock(mu_);
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return let_go_; });
    };
    thread_ = std::thread([&corpus, queue] {
      QueueMetrics metrics(queue);
      (void)EncodeDrain::run_batch(corpus, metrics);
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return holding_; });
  }
  ~HeldIngest() { let_go(); }
  HeldIngest(const HeldIngest&) = delete;
  HeldIngest& operator=(const HeldIngest&) = delete;
  // Lets the call go on and waits for its pass to end.
  void let_go() {
    {
      std::lock_guard lock(mu_);
      let_go_ = true;
    }
    cv_.notify_all();
    if (!thread_.joinable()) return;
    thread_.join();
    corpus_.tuning().before_group_ingest = nullptr;
  }

 private:
  Corpus& corpus_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool let_go_ = false;
  std::thread thread_;
};

// While other work of the process that needs memory for its texts runs (here another estate's
// ingest, held in its hook), running out of memory says nothing about the job: its pass is
// released without using an attempt. A large job's next try waits for a turn alone, holding new
// heavy work off: it runs once the other work is done, and only that try, run alone, uses an
// attempt. A small job's next try waits for its turn a short while only (a turn alone can wait
// behind the large jobs of every estate), then runs beside the other work, again using no
// attempt. Either job is ingested once memory is back.
TEST(EncodePass, RunningOutBesideAnotherEstatesIngestUsesNoAttemptAndASmallJobWaitsBrieflyForATurnAlone) {
  std::string large;
  for (int i = 0; large.size() < 70'000; ++i) large += fmt::format("Sentence {} of the large text goes on. ", i);
  for (const bool is_large : {true, false}) {
    SCOPED_TRACE(is_large ? "a large job" : "a small job");
    platform::TempDir dir;
    auto queues = pass_queues(dir);
    auto& mine = queues[0];
    auto& other = queues[1];
    if (is_large) {
      ASSERT_TRUE(mine.queue->enqueue(testing::ingest_job_row("job-beside", "encode", "beside", large, 0)));
    } else {
      (void)enqueue_sized(*mine.queue, {"beside"});
    }
    ASSERT_TRUE(other.queue->enqueue(testing::ingest_job_row("job-holder", "encode", "holder", large, 0)));
    HeldIngest holder(*other.corpus, other.queue);
    std::atomic<bool> short_of_memory = true;
    std::atomic<bool> holder_done = false;
    std::atomic<int> tries = 0;
    std::atomic<int> tries_after_holder = 0;
    mine.corpus->tuning().before_group_ingest = [&](const std::vector<IngestEntry>&) {
      ++tries;
      if (holder_done) ++tries_after_holder;
      if (short_of_memory) throw std::bad_alloc();
    };
    ::testing::internal::CaptureStderr();
    (void)drain_passes(*mine.corpus, mine.queue, mine.store, 1);
    EXPECT_EQ(testing::job_signals(mine.store), (Signals{{"job-beside", "new"}}));
    std::thread next([&] { (void)drain_passes(*mine.corpus, mine.queue, mine.store, 1); });
    if (is_large) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(tries.load(), 1) << "the next try waits for the other estate's ingest";
    } else {
      next.join();
      EXPECT_EQ(tries.load(), 2) << "the next try ran beside the other estate's ingest";
    }
    holder_done = true;
    holder.let_go();
    if (next.joinable()) next.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(tries_after_holder.load(), is_large ? 1 : 0);
    if (is_large) {
      EXPECT_EQ(lines_holding(err, "ran out of memory beside other work of the process \u2014 no attempt used"), 1u)
          << err;
      EXPECT_EQ(lines_holding(err, "ran out of memory when ingested alone (attempt 1 of 8)"), 1u) << err;
    } else {
      EXPECT_EQ(lines_holding(err, "ran out of memory when ingested alone"), 0u) << err;
      EXPECT_EQ(lines_holding(err, "ran out of memory beside other work of the process \u2014 no attempt used"), 2u)
          << err;
    }
    short_of_memory = false;
    (void)drain_passes(*mine.corpus, mine.queue, mine.store, 2);
    EXPECT_EQ(testing::job_signals(mine.store), (Signals{{"job-beside", "done:done"}}));
    EXPECT_EQ(testing::job_signals(other.store), (Signals{{"job-holder", "done:done"}}));
  }
}

// A destroy's wipe holds the drains' heavy work off: with nothing in flight it holds it at once;
// with another estate's large ingest in flight it waits at most its bound and goes on beside it;
// while it holds, a large job's ingest waits for it to end, and small jobs go in.
TEST(HeavyWorkHeldOff, WaitsABoundedTimeForWorkInFlightAndHoldsNewHeavyWorkOff) {
  std::string large;
  for (int i = 0; large.size() < 70'000; ++i) large += fmt::format("Sentence {} of the large text goes on. ", i);
  platform::TempDir dir;
  auto queues = pass_queues(dir);
  auto& busy = queues[0];
  auto& other = queues[1];
  {
    const HeavyWorkHeldOff held(std::chrono::seconds(5));
    EXPECT_TRUE(held.alone()) << "nothing was in flight";
  }
  ASSERT_TRUE(busy.queue->enqueue(testing::ingest_job_row("job-held", "encode", "held", large, 0)));
  {
    HeldIngest in_flight(*busy.corpus, busy.queue);
    const HeavyWorkHeldOff held(std::chrono::milliseconds(200));
    EXPECT_FALSE(held.alone()) << "it went on beside the ingest in flight after its wait";
  }

  ASSERT_TRUE(other.queue->enqueue(testing::ingest_job_row("job-large", "encode", "large", large, 0)));
  std::atomic<int> large_calls = 0;
  other.corpus->tuning().before_group_ingest = [&](const std::vector<IngestEntry>& batch) {
    if (batch.front().source_id == "large") ++large_calls;
  };
  std::optional<HeavyWorkHeldOff> held(std::in_place, std::chrono::seconds(5));
  EXPECT_TRUE(held->alone());
  std::thread waiting([&] { (void)drain_passes(*other.corpus, other.queue, other.store, 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(large_calls.load(), 0) << "the large job's ingest waits while heavy work is held off";
  held.reset();
  waiting.join();
  EXPECT_EQ(large_calls.load(), 1);
  EXPECT_EQ(testing::job_signals(other.store), (Signals{{"job-large", "done:done"}}));
  // Small jobs go in while it holds.
  (void)enqueue_sized(*other.queue, {"small"});
  {
    const HeavyWorkHeldOff again(std::chrono::seconds(5));
    (void)drain_passes(*other.corpus, other.queue, other.store, 1);
    EXPECT_EQ(testing::job_signals(other.store).at("job-small"), "done:done");
  }
  EXPECT_EQ(testing::job_signals(busy.store), (Signals{{"job-held", "done:done"}}));
}

// SQLite running out of memory while a job is ingested (a result code, not an exception) is
// memory running out as well: the group is split, the job that needs the memory uses one attempt
// alone and stays claimed, and the jobs behind it are ingested in the same pass. Before, it read as
// a busy database: the whole pass was given back and claimed again, that job first, for ever, and
// the jobs behind it never went in.
TEST(EncodePass, SqliteOutOfMemoryCostsOnlyTheJobThatNeedsTheMemory) {
  platform::TempDir dir;
  for (auto& pq : pass_queues(dir)) {
    SCOPED_TRACE(pq.name);
    std::string big;
    for (int i = 0; big.size() < 60'000; ++i) big += fmt::format("Sentence {} of the big text goes on. ", i);
    ASSERT_TRUE(pq.queue->enqueue(testing::ingest_job_row("job-big", "encode", "big", big, 0)));
    (void)enqueue_sized(*pq.queue, {"0", "1"});
    // SQLite may allocate nothing more while the big job is ingested.
    pq.corpus->tuning().before_group_ingest = [&](const std::vector<IngestEntry>& batch) {
      const bool with_big = std::ranges::any_of(batch, [](const IngestEntry& e) { return e.source_id == "big"; });
      sqlite3_hard_heap_limit64(with_big ? sqlite3_memory_used() : 0);
    };
    ::testing::internal::CaptureStderr();
    (void)drain_passes(*pq.corpus, pq.queue, pq.store, 1);
    sqlite3_hard_heap_limit64(0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::job_signals(pq.store),
              (Signals{{"job-0", "done:done"}, {"job-1", "done:done"}, {"job-big", "new"}}));
    EXPECT_EQ(lines_holding(err, "\"job-big\" of"), 1u) << err;
    EXPECT_EQ(lines_holding(err, "ran out of memory when ingested alone (attempt 1 of 8)"), 1u) << err;
    pq.corpus->tuning().before_group_ingest = nullptr;
    (void)drain_passes(*pq.corpus, pq.queue, pq.store, 1);
    EXPECT_EQ(testing::job_signals(pq.store).at("job-big"), "done:done");
  }
}

// A large job whose payload cannot be read while memory is short (SQLite's heap held to a few
// MiB over what it uses from the first group on) fails its pass, which gives its jobs back: the
// large one, whose row SQLite must rewrite whole to give it back, stays in flight, and the jobs
// behind it go back and are ingested by the next pass. Before, that one row kept the whole pass
// "cur", and as a claim takes only new jobs nothing was ingested again.
TEST(EncodePass, ALargeJobThatCannotGoBackKeepsNoOtherJobInFlight) {
  platform::TempDir dir;
  auto queues = pass_queues(dir);
  auto& pq = queues.front();
  ASSERT_STREQ(pq.name, "sqlite");
  QueueMetrics metrics(pq.queue);
  // A first pass trains the corpus, so the next one's memory grows little before the limit.
  (void)enqueue_sized(*pq.queue, {"first"});
  ASSERT_TRUE(EncodeDrain::run_batch(*pq.corpus, metrics));
  (void)enqueue_sized(*pq.queue, {"a"});
  std::string huge;
  while (huge.size() < (24u << 20)) huge += "Sentence of the huge text. ";
  ASSERT_TRUE(pq.queue->enqueue(testing::ingest_job_row("job-huge", "encode", "huge", huge, 1)));
  huge.clear();
  // Claimed in the same pass, after it.
  for (const char* name : {"b", "c"}) {
    ASSERT_TRUE(pq.queue->enqueue(
        testing::ingest_job_row(std::string("job-") + name, "encode", name, std::string("Text ") + name + ".", 2)));
  }
  pq.corpus->tuning().before_group_ingest = [](const std::vector<IngestEntry>& batch) {
    if (batch.front().source_id == "a") sqlite3_hard_heap_limit64(sqlite3_memory_used() + (20 << 20));
  };
  sqlite3_soft_heap_limit64(0);  // a hard limit also sets the soft one, which stays
  auto first = EncodeDrain::run_batch(*pq.corpus, metrics);
  sqlite3_hard_heap_limit64(0);
  sqlite3_soft_heap_limit64(0);
  pq.corpus->tuning().before_group_ingest = nullptr;
  ASSERT_FALSE(first) << "the huge payload was read within the limit";
  auto second = EncodeDrain::run_batch(*pq.corpus, metrics);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(*second, 2u);
  EXPECT_EQ(testing::job_signals(pq.store),
            (Signals{{"job-first", "done:done"},
                     {"job-a", "done:done"},
                     {"job-huge", "cur"},
                     {"job-b", "done:done"},
                     {"job-c", "done:done"}}));
}

// Job ids are the producers' and unique only within one queue. Two estates each hold a job
// "job-j1" that runs out of memory whenever it is ingested, tried in turn: each is tried alone
// its own 8 times, and neither's count moves the other's. Before, one count served both: the
// second estate's job was "blocked" after 4 tries of its own, and that reset the count for the
// first one's.
TEST(EncodePass, OneJobIdInTwoEstatesUsesEachEstatesOwnAttempts) {
  platform::TempDir dir;
  auto estates = pass_queues(dir);
  for (auto& pq : estates) {
    (void)enqueue_sized(*pq.queue, {"j1"});
    pq.corpus->tuning().before_group_ingest = [](const std::vector<IngestEntry>&) { throw std::bad_alloc(); };
  }
  ::testing::internal::CaptureStderr();
  for (int attempt = 1; attempt <= 8; ++attempt) {
    for (auto& pq : estates) {
      QueueMetrics metrics(pq.queue);
      (void)EncodeDrain::run_batch(*pq.corpus, metrics);
    }
    for (auto& pq : estates) {
      EXPECT_EQ(testing::job_signals(pq.store).at("job-j1"), attempt < 8 ? "new" : "done:blocked")
          << pq.name << " after " << attempt << " tries each";
    }
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_holding(err, "ran out of memory when ingested alone (attempt 7 of 8)"), 2u) << err;
  EXPECT_EQ(lines_holding(err, "failed all 8 attempts"), 2u) << err;
}

// Three SQLite estates in one directory each drain their own queue: their leases are scoped
// by the estate's file stem.
TEST(DrainThreads, ThreeEstatesInOneDirectoryAllDrain) {
  platform::TempDir dir;
  std::vector<std::shared_ptr<Corpus>> corpora;
  std::vector<dovizidiriz_odi::StorageBackendPtr> producers;
  for (int e = 0; e < 3; ++e) {
    const std::string stem = uuid::Uuid::new_v4().to_string();
    auto backend = testing::sqlite_estate(dir.file(stem + ".sqlite"));
    auto corpus = Corpus::open_many(backend, models());
    ASSERT_TRUE(corpus);
    ASSERT_TRUE((*corpus)->mount_ingest_queue());
    ASSERT_TRUE((*corpus)->mount_ingest_queue()) << "a second mount does nothing";
    EXPECT_TRUE(std::filesystem::exists(dir.file(stem + ".queue.sqlite")));
    // Another connection to the queue file stands in for the producing process.
    auto producer = testing::sqlite_estate(dir.file(stem + ".queue.sqlite"));
    QueueBackend q(producer);
    ASSERT_TRUE(q.enqueue(testing::ingest_job_row("e" + std::to_string(e), "encode", "doc", "hello world.")));
    ASSERT_TRUE(q.enqueue(testing::ingest_job_row("i" + std::to_string(e), "import", "imp", "imported text.")));
    corpora.push_back(*corpus);
    producers.push_back(producer);
  }
  for (int e = 0; e < 3; ++e) {
    EXPECT_TRUE(testing::wait_for([&] {
      auto s = testing::job_signals(producers[e]);
      return s.size() == 2 && s.begin()->second == "done:done" && s.rbegin()->second == "done:done";
    })) << "estate " << e;
  }
  for (auto& c : corpora) c->unmount_ingest_queue();
  for (auto& c : corpora) {
    EXPECT_EQ(c->backend()->row_store()->count("chunks", std::nullopt).value(), 2u);
    EXPECT_EQ(c.use_count(), 1) << "the drain threads released their handles";
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".drain.lease")) << "released: " << entry.path();
  }
}

// Both streams of an in-memory estate loaded at once: the encode batch's index transactions
// and the import's plain index writes share one index connection, and every posting stays.
TEST(DrainThreads, BothStreamsAtOnceInMemoryKeepEveryPosting) {
  auto backend = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  std::vector<EmbeddingModel> m;
  m.push_back(EmbeddingModel::deterministic());
  auto corpus = Corpus::open_many(backend, std::move(m));
  ASSERT_TRUE(corpus);
  ASSERT_TRUE((*corpus)->mount_ingest_queue());
  auto queue = (*corpus)->mounted_queue();
  ASSERT_TRUE(queue);
  constexpr int kJobs = 300;
  std::vector<queue_kit::QueuedJob> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(testing::ingest_job_row("e" + std::to_string(i), "encode", "enc-" + std::to_string(i),
                                           "encode text number " + std::to_string(i) + ".", i));
    jobs.push_back(testing::ingest_job_row("i" + std::to_string(i), "import", "imp-" + std::to_string(i),
                                           "import text number " + std::to_string(i) + ".", i));
  }
  for (std::size_t k = 0; k < jobs.size(); k += 50) {
    ASSERT_TRUE(queue->enqueue_batch(std::span<const queue_kit::QueuedJob>(jobs.data() + k, 50)));
  }
  auto qb = queue_kit::queue_cast<QueueBackend>(*queue);
  ASSERT_TRUE(testing::wait_for([&] { return testing::job_signals(qb->storage()).size() == 2 * kJobs &&
                                    qb->pending_count().value() == 0 && qb->in_flight().value().empty(); }));
  (*corpus)->unmount_ingest_queue();
  EXPECT_EQ((*corpus)->index().stats().value().items, 2u * kJobs);
  EXPECT_EQ((*corpus)->index().postings("number").value().size(), 2u * kJobs);
}

// When the second thread cannot start, the first is stopped and joined: nothing keeps
// draining with no way to stop it.
TEST(DrainThreads, FailedMountLeavesNoThread) {
  auto backend = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  auto corpus = Corpus::open_many(backend, models());
  ASSERT_TRUE(corpus);
  (*corpus)->tuning().refuse_thread_start = [](const char* name) {
    return std::string(name) == "corpus-import-drain";
  };
  auto r = (*corpus)->mount_ingest_queue();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "StoreUnavailable(\"import drain spawn: Resource temporarily unavailable (os error 11)\")");
  EXPECT_FALSE((*corpus)->is_mounted());
  EXPECT_EQ(corpus->use_count(), 1) << "the ingest thread ended and dropped its handle";
  (*corpus)->tuning().refuse_thread_start = nullptr;
  ASSERT_TRUE((*corpus)->mount_ingest_queue());
  (*corpus)->unmount_ingest_queue();
  (*corpus)->unmount_ingest_queue();
}

}  // namespace
}  // namespace corpus_kit

namespace corpus_kit {
namespace {

// An embedder that takes its time, so one pass outlives a short lease.
class SlowEmbedder final : public Embedder {
 public:
  std::string model_id() const override { return "slow"; }
  std::string model_version() const override { return "1.0.0"; }
  vector_kit::Result<Code256> embed_binary(std::string_view) const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    return Code256{};
  }
  vector_kit::Result<std::vector<float>> embed_float(std::string_view) const override { return std::vector<float>{}; }
};

// A pass longer than the lease's time-to-live keeps the lease: another owner cannot take it
// (and reclaim the pass's jobs) while the pass runs.
TEST(DrainThreads, HeartbeatKeepsTheLeaseThroughALongPass) {
  platform::TempDir dir;
  auto backend = testing::sqlite_estate(dir.file("est.sqlite"));
  std::vector<EmbeddingModel> m;
  m.push_back(EmbeddingModel::custom(std::make_unique<SlowEmbedder>()));
  auto corpus = Corpus::open_many(backend, std::move(m));
  ASSERT_TRUE(corpus);
  (*corpus)->tuning().lease_ttl_secs = 0.4;
  (*corpus)->tuning().lease_refresh_secs = 0.1;
  ASSERT_TRUE((*corpus)->mount_ingest_queue());
  auto producer = testing::sqlite_estate(dir.file("est.queue.sqlite"));
  QueueBackend q(producer);
  ASSERT_TRUE(q.enqueue(testing::ingest_job_row("slow-job", "encode", "doc", "one chunk.")));
  auto rival = queue_kit::DrainLease::scoped(dir.path(), "est", "encode", "pid-rival", 0.4);
  ASSERT_TRUE(testing::wait_for([&] { return !q.in_flight().value().empty(); }, std::chrono::seconds(10)));
  bool taken = false;
  for (int i = 0; i < 6; ++i) {  // 0.6 s into a 0.9 s pass, past the 0.4 s time-to-live
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!q.in_flight().value().empty()) taken = taken || rival.acquire(queue_kit::unix_now_secs());
  }
  EXPECT_FALSE(taken) << "the lease went stale during the pass";
  ASSERT_TRUE(testing::wait_for([&] { return testing::job_signals(producer).at("slow-job") == "done:done"; }));
  (*corpus)->unmount_ingest_queue();
}

// A pass that fails after its claim gives its jobs back at once, and the drain backs off
// while the failure repeats instead of claiming every 15 ms.
TEST(DrainThreads, FailedPassReleasesItsJobsAndBacksOff) {
  auto backend = std::make_shared<testing::FaultyBackend>();
  std::vector<EmbeddingModel> m;
  m.push_back(EmbeddingModel::deterministic());
  auto corpus = Corpus::open_many(backend, std::move(m));
  ASSERT_TRUE(corpus);
  *backend->fail_vectors = 1;  // the vector store cannot load
  auto qstore = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  ASSERT_TRUE(QueueBackend::ensure_schema(*qstore));
  auto queue = std::make_shared<QueueBackend>(qstore);
  ASSERT_TRUE(queue->enqueue(testing::ingest_job_row("j1", "encode", "doc", "text.")));
  QueueMetrics metrics(queue);
  auto failed = EncodeDrain::run_batch(**corpus, metrics);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CorpusErrorKind::StoreUnavailable);
  EXPECT_EQ(queue->pending_count_for_stream("encode").value(), 1u) << "the job is new again, not left in flight";

  ASSERT_TRUE((*corpus)->mount_ingest_queue());
  auto mounted = queue_kit::queue_cast<QueueBackend>(*(*corpus)->mounted_queue());
  ASSERT_TRUE(mounted->enqueue(testing::ingest_job_row("j2", "encode", "doc", "text.")));
  const int before = backend->fail_vectors->load();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const int attempts = backend->fail_vectors->load() - before;
  EXPECT_LE(attempts, 16) << "about 40 passes in 600 ms without backing off";
  EXPECT_GE(attempts, 1);
  *backend->fail_vectors = 0;
  ASSERT_TRUE(testing::wait_for([&] { return testing::job_signals(mounted->storage()).at("j2") == "done:done"; }));
  (*corpus)->unmount_ingest_queue();
}

}  // namespace
}  // namespace corpus_kit
