// Drain threads that stop while another connection holds the queue's write lock, the jobs they
// could not settle, failed passes and the lines under memory pressure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "CorpusKit/corpus.hpp"
#include "DovizidirizOdi/inmemory.hpp"
#include "QueueKit/queue.hpp"
#include "corpus_internal.hpp"  // the drains' tuning
#include "test_support.hpp"

namespace corpus_kit::drain_stop_test {
namespace {

using queue_kit::QueueBackend;
using namespace std::chrono_literals;


// An engine that takes `delay` for each chunk, so that a pass is still running when the test
// takes the queue's lock.
class PacedEngine final : public Embedder {
 public:
  explicit PacedEngine(std::chrono::milliseconds delay) : delay_(delay) {}
  std::string model_id() const override { return "paced-engine"; }
  std::string model_version() const override { return "1.0.0"; }
  vector_kit::Result<Code256> embed_binary(std::string_view) const override {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    return Code256{};
  }
  vector_kit::Result<std::vector<float>> embed_float(std::string_view) const override { return std::vector<float>{}; }

 private:
  std::chrono::milliseconds delay_;
};

std::shared_ptr<Corpus> open_paced(const dovizidiriz_odi::StorageBackendPtr& backend, std::chrono::milliseconds delay) {
  std::vector<EmbeddingModel> models;
  models.push_back(EmbeddingModel::custom(std::make_unique<PacedEngine>(delay)));
  auto c = Corpus::open_many(backend, std::move(models));
  EXPECT_TRUE(c) << (c ? "" : c.error().debug());
  return c ? *c : nullptr;
}

// A corpus in memory with the deterministic model, whose drains pause briefly.
std::shared_ptr<Corpus> open_in_memory() {
  std::vector<EmbeddingModel> models;
  models.push_back(EmbeddingModel::deterministic());
  auto c = Corpus::open_many(dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4()), std::move(models));
  if (!c) return nullptr;
  (*c)->tuning().idle_pause = 5ms;
  return *c;
}

// A producer in another connection to the queue's file, holding its write lock between `take`
// and `release` (BEGIN IMMEDIATE).
class Producer {
 public:
  explicit Producer(const std::string& queue_file)
      : store_(testing::sqlite_estate(queue_file)), holder_(testing::sqlite_estate(queue_file)), queue_(store_) {}
  QueueBackend& queue() { return queue_; }
  const dovizidiriz_odi::StorageBackendPtr& store() const { return store_; }
  void take() {
    auto r = dovizidiriz_odi::sqlite_storage(*holder_)->execute("", "BEGIN IMMEDIATE", {});
    ASSERT_TRUE(r) << r.error().message();
  }
  void release() {
    auto r = dovizidiriz_odi::sqlite_storage(*holder_)->execute("", "ROLLBACK", {});
    ASSERT_TRUE(r) << r.error().message();
  }
  bool all(std::size_t jobs, const std::string& signal) const {
    auto s = testing::job_signals(store_);
    return s.size() == jobs && std::all_of(s.begin(), s.end(), [&](const auto& kv) { return kv.second == signal; });
  }

 private:
  dovizidiriz_odi::StorageBackendPtr store_;
  dovizidiriz_odi::StorageBackendPtr holder_;
  QueueBackend queue_;
};

std::vector<queue_kit::QueuedJob> text_jobs(int n, const std::string& stream = "encode") {
  std::vector<queue_kit::QueuedJob> jobs;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    jobs.push_back(testing::ingest_job_row("j" + k, stream, "doc-" + k, "Queued text number " + k + ".", i));
  }
  return jobs;
}

// A producer takes the queue's write lock while a pass ingests its jobs (a busy timeout of 1 s
// here, 5 s by default), and the drains are asked to stop: by an unmount, which finishes the
// batch, or by a destroy's abandon, which drops it. The stop returns within a bounded time
// whatever the lock: the wait under way when it came ends, and no later write of the drain
// waits out the busy timeout again (before, each job of the batch waited it out twice). What
// the stopped drains could not complete or give back is handed to the drains that follow: the
// queue is mounted again (as after a destroy refused for that lock) while the lock is still held
// longer than the busy timeout, so that their first reclaim fails. Once the lock goes, every job
// ends "done" within seconds. Before, the owed completions went with the stopped thread and the
// reclaim that failed was never tried again: the jobs stayed "cur" for good.
TEST(DrainStop, AStopUnderAProducersLockIsBoundedAndTheNextDrainsSettleWhatItLeft) {
  const std::vector<std::pair<const char*, std::function<void(Corpus&)>>> stops{
      {"unmount", [](Corpus& c) { c.unmount_ingest_queue(); }},
      {"abandon", [](Corpus& c) { c.abandon_ingest_queue(); }},
  };
  constexpr int kJobs = 16;
  for (const auto& [how, stop] : stops) {
    SCOPED_TRACE(how);
    platform::TempDir dir;
    auto corpus = open_paced(testing::sqlite_estate(dir.file("est.sqlite"), true, 1.0), 150ms);
    corpus->tuning().pass_group_bytes = 1;  // every job a group of its own, completed on its own
    corpus->tuning().idle_pause = 5ms;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(corpus->mount_ingest_queue());
    Producer producer(dir.file("est.queue.sqlite"));
    ASSERT_TRUE(producer.queue().enqueue_batch(text_jobs(kJobs)));
    ASSERT_TRUE(testing::wait_for([&] { return producer.queue().in_flight().value().size() == kJobs; }));
    producer.take();
    std::this_thread::sleep_for(1500ms);  // the first groups' completions fail
    const auto asked = std::chrono::steady_clock::now();
    stop(*corpus);
    const auto took = std::chrono::steady_clock::now() - asked;
    RecordProperty(fmt::format("{}_stop_ms", how),
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_FALSE(corpus->is_mounted());
    // The busy timeout under way, then the rest of the batch for an unmount (at most 2.4 s of
    // ingest). Each job waiting out the busy timeout twice takes 30 s.
    EXPECT_LT(took, 10s);
    (void)corpus->remount_ingest_queue();  // retried on a thread of its own while it fails
    std::this_thread::sleep_for(2500ms);   // the new drains' first writes fail
    const auto signals = testing::job_signals(producer.store());
    EXPECT_EQ(std::count_if(signals.begin(), signals.end(), [](const auto& kv) { return kv.second == "cur"; }),
              kJobs - std::count_if(signals.begin(), signals.end(),
                                    [](const auto& kv) { return kv.second == "done:done"; }));
    producer.release();
    const auto released = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::wait_for([&] { return producer.all(kJobs, "done:done"); }, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - released, 10s);
    corpus->unmount_ingest_queue();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // One line per streak of failures to settle, in the new drains; none of a job given back
    // when none was claimed.
    EXPECT_LE(testing::occurrences(err, "tolvane encode drain: jobs left in flight by a pass ("), 2u) << err;
    EXPECT_EQ(testing::occurrences(err, "the stream's jobs in flight after a failed pass"), 0u) << err;
    EXPECT_EQ(testing::occurrences(err, "tolvane import drain: jobs left in flight"), 0u) << err;
  }
}

// Jobs a drainer left in flight (claimed by another connection that then went away) while a
// producer holds the queue's write lock longer than the busy timeout: the first-hold reclaim
// fails, says so once, and is tried again with the failure back-off until it passes; the jobs
// are then reclaimed (the reclaim line as ever) and ingested. Before, the reclaim was tried
// once and the jobs stayed "cur" for good.
TEST(DrainStop, AFailedReclaimIsTriedAgainUntilItPasses) {
  platform::TempDir dir;
  auto corpus = open_paced(testing::sqlite_estate(dir.file("est.sqlite"), true, 1.0), 0ms);
  corpus->tuning().idle_pause = 5ms;
  ASSERT_TRUE(corpus->mount_ingest_queue());  // creates the queue file
  corpus->unmount_ingest_queue();
  Producer producer(dir.file("est.queue.sqlite"));
  ASSERT_TRUE(producer.queue().enqueue_batch(text_jobs(3)));
  ASSERT_EQ(producer.queue().claim_stream("encode").value().size(), 3u);  // the drainer that died
  producer.take();
  ::testing::internal::CaptureStderr();
  auto mounted = corpus->mount_ingest_queue();
  ASSERT_TRUE(mounted) << mounted.error().debug();
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(producer.all(3, "cur"));
  producer.release();
  const auto released = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::wait_for([&] { return producer.all(3, "done:done"); }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - released, 10s);
  corpus->unmount_ingest_queue();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::occurrences(err, "tolvane encode drain: reclaim_in_flight_for_stream failed: "), 1u) << err;
  EXPECT_EQ(testing::occurrences(err, "tolvane encode drain: reclaimed 3 orphaned in-flight job(s) — prior drainer died "
                            "mid-encode"),
            1u)
      << err;
}

// A pass that fails for a cause that is not a busy database (here the vector store cannot be
// loaded) is told once for its streak, naming the estate, the stream and the cause; the drain
// tries again after its failure pause and ingests the job once the cause is gone. Before, such
// a failure printed nothing.
TEST(DrainStop, APassFailureIsToldOncePerStreakAndTheDrainGoesOn) {
  auto backend = std::make_shared<testing::FaultyBackend>();
  std::vector<EmbeddingModel> models;
  models.push_back(EmbeddingModel::deterministic());
  auto opened = Corpus::open_many(backend, std::move(models));
  ASSERT_TRUE(opened);
  auto corpus = *opened;
  corpus->tuning().idle_pause = 5ms;
  corpus->tuning().max_failure_pause = 50ms;
  *backend->fail_vectors = 1;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(corpus->mount_ingest_queue());
  auto* q = queue_kit::queue_cast<QueueBackend>(*corpus->mounted_queue());
  ASSERT_TRUE(q->enqueue(testing::ingest_job_row("j1", "encode", "doc", "A text for a failing estate.")));
  ASSERT_TRUE(testing::wait_for([&] { return backend->fail_vectors->load() >= 8; }));  // several failed passes
  *backend->fail_vectors = 0;
  EXPECT_TRUE(testing::wait_for([&] { return testing::job_signals(q->storage()).at("j1") == "done:done"; }));
  corpus->unmount_ingest_queue();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string told = fmt::format("tolvane encode drain: a pass of estate in memory at {} failed: ",
                                       fmt::ptr(corpus.get()));
  EXPECT_EQ(testing::occurrences(err, told), 1u) << err;
  EXPECT_EQ(testing::occurrences(err, "vectors unreadable"), 1u) << err;
}

// Memory runs out for every job of a backlog for a while: the lines are one per streak and kind
// (the first job that ran out alone, that nothing went in, under which limit), and one with the
// counts when the streak ends, not one per job and attempt; then every job is ingested. Before,
// each job's every attempt had its line.
TEST(DrainStop, MemoryShortForABacklogGivesLinesPerStreakNotPerJob) {
  auto corpus = open_in_memory();
  ASSERT_TRUE(corpus);
  corpus->tuning().max_failure_pause = 40ms;
  std::atomic<int> short_for{200};  // ingest calls that run out of memory
  corpus->tuning().before_group_ingest = [&](const std::vector<IngestEntry>&) {
    if (short_for.fetch_sub(1) > 0) throw std::bad_alloc();
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(corpus->mount_ingest_queue());
  const auto handle = corpus->mounted_queue();  // the queue outlives the unmount
  auto* q = queue_kit::queue_cast<QueueBackend>(*handle);
  constexpr int kJobs = 30;
  ASSERT_TRUE(q->enqueue_batch(text_jobs(kJobs)));
  EXPECT_TRUE(testing::wait_for([&] {
    auto s = testing::job_signals(q->storage());
    return s.size() == kJobs &&
           std::all_of(s.begin(), s.end(), [](const auto& kv) { return kv.second.starts_with("done:"); });
  }));
  EXPECT_LE(short_for.load(), 0) << "memory was short for every try of the streak";
  corpus->unmount_ingest_queue();
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const auto& [id, signal] : testing::job_signals(q->storage())) EXPECT_EQ(signal, "done:done") << id;
  EXPECT_EQ(testing::occurrences(err, "ran out of memory when ingested alone (attempt "), 1u) << err;
  EXPECT_EQ(testing::occurrences(err, "stream encode: memory is too tight to ingest anything: nothing went in"), 1u) << err;
  EXPECT_EQ(testing::occurrences(err, "RLIMIT_AS"), 1u) << err;
  EXPECT_EQ(testing::occurrences(err, "stream encode: memory was short: "), 1u) << err;
  EXPECT_LE(testing::occurrences(err, "\n"), 4u) << err;
}

// A large job that runs out of memory each time it is tried, and small jobs queued after its
// first try: in each later pass the small ones go in before it is tried again. Before, the large
// job, older in job order, was tried first in every pass, so each small job waited for one more
// of its tries (many seconds each under an address-space limit) besides the pause between passes.
TEST(DrainStop, SmallJobsGoInBeforeALargeJobThatRanOutOfMemoryIsTriedAgain) {
  auto corpus = open_in_memory();
  ASSERT_TRUE(corpus);
  std::mutex mu;
  std::vector<std::string> calls;  // the sources of each ingest call, "large" or "small"
  corpus->tuning().before_group_ingest = [&](const std::vector<IngestEntry>& batch) {
    const bool large = std::ranges::any_of(batch, [](const IngestEntry& e) { return e.source_id == "large"; });
    {
      std::lock_guard lock(mu);
      calls.push_back(large ? "large" : "small");
    }
    if (large) {
      std::this_thread::sleep_for(200ms);  // a long try
      throw std::bad_alloc();
    }
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(corpus->mount_ingest_queue());
  const auto handle = corpus->mounted_queue();
  auto* q = queue_kit::queue_cast<QueueBackend>(*handle);
  ASSERT_TRUE(q->enqueue(testing::ingest_job_row("large", "encode", "large", "A text that never fits.", 0)));
  const auto tries_of_large = [&] {
    std::lock_guard lock(mu);
    return std::ranges::count(calls, std::string("large"));
  };
  ASSERT_TRUE(testing::wait_for([&] { return tries_of_large() >= 1; }));
  for (int i = 1; i <= 3; ++i) {
    const std::string id = fmt::format("small-{}", i);
    ASSERT_TRUE(q->enqueue(testing::ingest_job_row(id, "encode", id, "A small text.", i)));
    const auto before = tries_of_large();
    EXPECT_TRUE(testing::wait_for([&] { return testing::job_signals(q->storage()).at(id) == "done:done"; })) << id;
    EXPECT_LE(tries_of_large(), before + 1) << id << ": the large job was tried again before it";
  }
  EXPECT_TRUE(testing::wait_for([&] { return testing::job_signals(q->storage()).at("large") == "done:blocked"; }));
  corpus->unmount_ingest_queue();
  (void)::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace corpus_kit::drain_stop_test
