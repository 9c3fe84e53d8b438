// The drain threads when a thread cannot start: memory running out, told once, never an
// exception that fails a pass or ends the process, and draining goes on once it can start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <dirent.h>
#include <pthread.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "CorpusKit/corpus.hpp"
#include "QueueKit/metrics.hpp"
#include "QueueKit/queue.hpp"
#include "DovizidirizOdi/inmemory.hpp"
#include "corpus_internal.hpp"  // the drains' tuning
#include "platform/temp_dir.hpp"
#include "test_provider.hpp"
#include "test_support.hpp"

namespace corpus_kit {
namespace {

using queue_kit::QueueBackend;
using queue_kit::QueueMetrics;
using namespace std::chrono_literals;

// The kernel names of this process's threads.
std::multiset<std::string> kernel_thread_names() {
  std::multiset<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::FILE* f = std::fopen(fmt::format("/proc/self/task/{}/comm", e->d_name).c_str(), "r");
    if (f == nullptr) continue;
    char name[32] = {};
    if (std::fgets(name, sizeof name, f) != nullptr) {
      std::string n(name);
      if (!n.empty() && n.back() == '\n') n.pop_back();
      out.insert(n);
    }
    std::fclose(f);
  }
  ::closedir(d);
  return out;
}

std::vector<EmbeddingModel> one_deterministic_model() {
  std::vector<EmbeddingModel> m;
  m.push_back(EmbeddingModel::deterministic());
  return m;
}

// While it lives, no thread can start with the default attributes, as when memory is short: the
// stack each would reserve is larger than the address space.
class NoThreadStarts {
 public:
  NoThreadStarts() {
    pthread_attr_t attr;
    pthread_getattr_default_np(&attr);
    pthread_attr_getstacksize(&attr, &before_);
    pthread_attr_setstacksize(&attr, std::size_t{1} << 46);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  ~NoThreadStarts() {
    pthread_attr_t attr;
    pthread_getattr_default_np(&attr);
    pthread_attr_setstacksize(&attr, before_);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  NoThreadStarts(const NoThreadStarts&) = delete;
  NoThreadStarts& operator=(const NoThreadStarts&) = delete;

 private:
  std::size_t before_ = 0;
};

// When no worker thread can start, the embedding pools' work runs on the calling thread: a
// batch, a job ingested alone (one slot thread per model) and a job whose provider is retrained
// and re-embeds the corpus are all ingested, with every vector. Before, the thread start's
// failure failed the call, and a job that fits was counted as one that ran out of memory.
TEST(DrainMemory, EmbeddingPoolsWhoseThreadsCannotStartEmbedOnTheCallingThread) {
  auto backend = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  std::vector<EmbeddingModel> models;
  models.push_back(EmbeddingModel::deterministic());
  models.push_back(testing::test_provider_model());
  auto corpus = Corpus::open_many(backend, std::move(models));
  ASSERT_TRUE(corpus);
  std::vector<IngestEntry> batch;
  for (int i = 0; i < 12; ++i) {
    batch.push_back({fmt::format("Line {} of a batch embedded by whatever threads there are.", i),
                     fmt::format("doc-{}", i), 1'700'000'000'000 + i});
  }
  const auto vectors = [&] { return backend->row_store()->count("vectors", std::nullopt).value(); };
  ASSERT_TRUE((*corpus)->vector_store()->ensure_loaded());
  NoThreadStarts none;
  ASSERT_THROW(std::thread([] {}).join(), std::system_error) << "thread starts were expected to fail";
  ASSERT_TRUE((*corpus)->ingest_batch(batch));
  const auto after_batch = vectors();
  EXPECT_GT(after_batch, 0u);
  // Alone, and with the provider's basis trained on few chunks: retrained and re-embedded.
  for (int i = 0; i < 40; ++i) {
    const auto r = (*corpus)->ingest_job(fmt::format("Job {} ingested alone, word{} word{}.", i, i, i + 1),
                                         fmt::format("solo-{}", i), 1'700'000'100'000 + i);
    ASSERT_TRUE(r) << i << ": " << r.error().debug();
  }
  EXPECT_GT(vectors(), after_batch);
}

// A group whose batch runs out of memory because of one large job is cut in two by payload, and
// again while a part runs out: the large job is tried alone and the small ones go in as batches,
// in a handful of calls. Before, each of the group's jobs was ingested alone, one call per job.
TEST(DrainMemory, AGroupThatRunsOutIsCutInPartsAndItsSmallJobsGoInAsBatches) {
  auto backend = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  auto corpus = Corpus::open_many(backend, one_deterministic_model());
  ASSERT_TRUE(corpus);
  auto qstore = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  ASSERT_TRUE(QueueBackend::ensure_schema(*qstore));
  auto queue = std::make_shared<QueueBackend>(qstore);
  constexpr int kSmall = 63;
  for (int i = 0; i < kSmall; ++i) {
    if (i == 20) {
      ASSERT_TRUE(queue->enqueue(
          testing::ingest_job_row("huge", "encode", "huge", std::string(6000, 'h') + ".", i * 10 - 5)));
    }
    ASSERT_TRUE(queue->enqueue(testing::ingest_job_row(fmt::format("s{}", i), "encode", fmt::format("doc-{}", i),
                                                       fmt::format("Small job {} of the group.", i), i * 10)));
  }
  std::vector<std::size_t> calls;
  (*corpus)->tuning().before_group_ingest = [&](const std::vector<IngestEntry>& batch) {
    calls.push_back(batch.size());
    for (const auto& e : batch) {
      if (e.source_id == "huge") throw std::bad_alloc();
    }
  };
  QueueMetrics metrics(queue);
  ::testing::internal::CaptureStderr();
  const auto pass = EncodeDrain::run_batch(**corpus, metrics);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(pass) << "the pass releases the job that ran out of memory alone and fails";
  const auto signals = testing::job_signals(qstore);
  for (int i = 0; i < kSmall; ++i) EXPECT_EQ(signals.at(fmt::format("s{}", i)), "done:done") << i;
  EXPECT_EQ(signals.at("huge"), "new");
  EXPECT_LE(calls.size(), 6u) << fmt::format("{}", fmt::join(calls, ", "));
  EXPECT_NE(err.find("job \"huge\" of"), std::string::npos) << err;
}

// The thread that keeps a drain's lease fresh through a pass cannot start: that is memory
// running out. No pass runs (the job stays new rather than being claimed and failed), one line
// says so for the whole streak, no pass fails by an exception, and once the thread can start
// the job is ingested. Before, the thread was started for each pass and its failure escaped the
// pass as an exception ("pass failed by an exception: Resource temporarily unavailable").
TEST(DrainMemory, ALeaseKeeperThatCannotStartHoldsPassesBackUntilItStarts) {
  platform::TempDir dir;
  auto backend = testing::sqlite_estate(dir.file("est.sqlite"));
  auto corpus = Corpus::open_many(backend, one_deterministic_model());
  ASSERT_TRUE(corpus);
  std::atomic<bool> refuse{true};
  std::atomic<int> refused{0};
  (*corpus)->tuning().refuse_thread_start = [&](const char* name) {
    if (std::string(name) != "corpus-lease-keeper" || !refuse) return false;
    ++refused;
    return true;
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE((*corpus)->mount_ingest_queue());
  auto producer = testing::sqlite_estate(dir.file("est.queue.sqlite"));
  QueueBackend q(producer);
  ASSERT_TRUE(q.enqueue(testing::ingest_job_row("j1", "encode", "doc", "A job that waits for memory.")));
  ASSERT_TRUE(testing::wait_for([&] { return refused >= 3; }, 20s));
  EXPECT_EQ(testing::job_signals(producer).at("j1"), "new");
  refuse = false;
  EXPECT_TRUE(testing::wait_for([&] { return testing::job_signals(producer).at("j1") == "done:done"; }, 20s));
  (*corpus)->unmount_ingest_queue();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // One line for the streak.
  const std::string told = "tolvane encode drain: the thread that keeps its lease fresh could not start "
                           "(Resource temporarily unavailable (os error 11)): memory is short";
  const auto first = err.find(told);
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(told, first + 1), std::string::npos) << err;
  EXPECT_EQ(err.find("pass failed by an exception"), std::string::npos) << err;
}

// The keeper lives as long as its drain: passes one after another start no thread.
TEST(DrainMemory, PassesStartNoThreadOfTheirOwn) {
  platform::TempDir dir;
  auto backend = testing::sqlite_estate(dir.file("est.sqlite"));
  auto corpus = Corpus::open_many(backend, one_deterministic_model());
  ASSERT_TRUE(corpus);
  std::atomic<int> keepers_started{0};
  (*corpus)->tuning().refuse_thread_start = [&](const char* name) {
    if (std::string(name) == "corpus-lease-keeper") ++keepers_started;
    return false;
  };
  ASSERT_TRUE((*corpus)->mount_ingest_queue());
  auto producer = testing::sqlite_estate(dir.file("est.queue.sqlite"));
  QueueBackend q(producer);
  for (int i = 0; i < 6; ++i) {
    const std::string id = fmt::format("j{}", i);
    ASSERT_TRUE(q.enqueue(testing::ingest_job_row(id, i % 2 ? "import" : "encode", "doc", "One more pass.")));
    ASSERT_TRUE(testing::wait_for([&] { return testing::job_signals(producer).at(id) == "done:done"; }, 20s)) << id;
  }
  EXPECT_EQ(keepers_started, 2) << "one keeper per drain thread";
  EXPECT_EQ(kernel_thread_names().count("corpus-lease-ke"), 2u);
  (*corpus)->unmount_ingest_queue();
  EXPECT_EQ(kernel_thread_names().count("corpus-lease-ke"), 0u);
}

}  // namespace
}  // namespace corpus_kit
