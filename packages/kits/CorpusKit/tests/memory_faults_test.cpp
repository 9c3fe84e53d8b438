// Memory running out inside an ingest call: it reaches the drain as memory (never as a panic or
// the job's own failure), leaves no slot lock poisoned, and a call that fails leaves nothing of
// its own stored. The calling thread's allocations are failed one after another by a
// test-local allocator (this file replaces operator new for the test program).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include <RazozuzAre/lattice.hpp>
#include <sqlite3.h>

#include "CorpusKit/corpus.hpp"
#include "DovizidirizOdiTesting/failing_allocator.hpp"
#include "corpus_internal.hpp"  // slot locks
#include "test_support.hpp"

namespace corpus_kit {
namespace {

using dovizidiriz_odi::QueryOptions;
using dovizidiriz_odi::StorageBackendPtr;
using dovizidiriz_odi::testing_memory::allocations_left;
using testing::BackendKind;

// Arms the calling thread's allocator for its scope: the n-th allocation from now fails, once.
// `reached()`: the failure happened (or the count ran to it).
class FailNth {
 public:
  explicit FailNth(long n) { allocations_left = n; }
  ~FailNth() { allocations_left = -1; }
  FailNth(const FailNth&) = delete;
  FailNth& operator=(const FailNth&) = delete;
  static bool reached() { return allocations_left < 0; }
};

// What the drain makes of an ingest call's failure: memory (a std::bad_alloc rethrown, or an
// error marked out of memory), or the job's own failure. "ok" when it succeeded.
std::string outcome_of(const std::function<Status()>& call) {
  try {
    auto r = call();
    if (r) return "ok";
    return r.error().out_of_memory() ? "memory" : "failed: " + r.error().debug();
  } catch (const std::bad_alloc&) {
    return "memory";
  } catch (const std::exception& e) {
    return std::string("threw: ") + e.what();
  }
}

void expect_no_poisoned_slot(Corpus& c) {
  for (std::size_t i = 0; i < c.slot_count(); ++i) {
    EXPECT_FALSE(c.slot(i).provider_mu.poisoned()) << i;
    EXPECT_FALSE(c.slot(i).counts_mu.poisoned()) << i;
  }
}

// ---- embed workers ---------------------------------------------------------------------------

// How the engine runs out of memory while armed: an allocation that fails, a thread of its own
// that cannot start for want of room for its stack, or an error that says so.
enum class Starve { None, Throws, ThreadStart, Returns };
std::atomic<Starve> starving{Starve::None};

class StarvingEngine final : public Embedder {
 public:
  std::string model_id() const override { return "starving"; }
  std::string model_version() const override { return "1.0.0"; }
  vector_kit::Result<Code256> embed_binary(std::string_view) const override {
    switch (starving.load()) {
      case Starve::Throws: throw std::bad_alloc();
      case Starve::ThreadStart: throw std::system_error(EAGAIN, std::generic_category(), "thread start");
      case Starve::Returns: return std::unexpected(vector_kit::VectorError::store_busy("out of memory", true));
      case Starve::None: break;
    }
    return Code256{};
  }
  vector_kit::Result<std::vector<float>> embed_float(std::string_view) const override { return std::vector<float>{}; }
};

std::shared_ptr<Corpus> open_with(const StorageBackendPtr& backend, std::unique_ptr<Embedder> engine) {
  std::vector<EmbeddingModel> models;
  models.push_back(EmbeddingModel::deterministic());
  models.push_back(EmbeddingModel::custom(std::move(engine)));
  return Corpus::open_many(backend, std::move(models)).value();
}

// Both pools (the batch's group pool, the per-job slot pool) hand each way of running out on as
// memory, leave the slots' locks usable, and the same job goes in once memory is back.
TEST(MemoryInEmbedWorkers, IsReportedAsMemory) {
  for (const auto mode : {Starve::Throws, Starve::ThreadStart, Starve::Returns}) {
    for (const bool batch : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode) << (batch ? " batch" : " job"));
      auto backend = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
      auto corpus = open_with(backend, std::make_unique<StarvingEngine>());
      const IngestEntry e{"Alpha beta gamma. Delta epsilon.", "doc", 1000};
      const auto ingest = [&] { return batch ? corpus->ingest_batch({e}) : corpus->ingest_job(e.text, e.source_id, e.captured_ms); };
      starving = mode;
      EXPECT_EQ(outcome_of(ingest), "memory");
      starving = Starve::None;
      expect_no_poisoned_slot(*corpus);
      EXPECT_EQ(outcome_of(ingest), "ok");
    }
  }
}

// A lattice-backed engine ("fdc-v1" classifies each chunk) whose classification runs out of
// memory at its 1st, 2nd, ... allocation: the call fails as memory or goes through, and the
// lattice, the slots and the next job are all usable afterwards.
std::atomic<long> classify_fail_at{-1};
std::atomic<bool> classify_reached{false};

class LatticeEngine final : public Embedder {
 public:
  std::string model_id() const override { return "lattice-test"; }
  std::string model_version() const override { return "1.0.0"; }
  vector_kit::Result<Code256> embed_binary(std::string_view text) const override {
    Code256 code{};
    FailNth arm(classify_fail_at.exchange(-1));  // one worker, once per call
    try {
      const auto c = lattice::classify(text);
      if (c && !c->empty()) code[0] = static_cast<std::uint8_t>((*c)[0]);
    } catch (...) {
      classify_reached = true;
      throw;
    }
    if (FailNth::reached()) classify_reached = true;
    return code;
  }
  vector_kit::Result<std::vector<float>> embed_float(std::string_view) const override { return std::vector<float>{}; }
};

TEST(MemoryInEmbedWorkers, LatticeClassificationRunsOutAsMemory) {
  ASSERT_NO_THROW((void)lattice::classify("Warm the tables up once."));  // built unarmed
  auto backend = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  auto corpus = open_with(backend, std::make_unique<LatticeEngine>());
  long k = 0;
  int failed = 0;
  for (bool reached = true; reached && k < 20000; ++k) {
    // Words the lattice has not seen are kept as novel ones: one to four of them, so that the
    // lattice's own lists are caught growing at each allocation in turn.
    std::string text = "The glimmer";
    for (int w = 0; w <= k % 4; ++w) text += " zaxifrond" + std::to_string(k * 4 + w);
    text += " over prelates.";
    classify_reached = false;
    classify_fail_at = k / 4;
    const std::string out = outcome_of([&] { return corpus->ingest_job(text, "doc", 1000); });
    classify_fail_at = -1;
    reached = classify_reached || k % 4 != 3;
    ASSERT_TRUE(out == "ok" || out == "memory") << "allocation " << k / 4 << ": " << out;
    if (out == "memory") ++failed;
    expect_no_poisoned_slot(*corpus);
    ASSERT_NO_THROW((void)lattice::classify(text)) << "allocation " << k / 4;
    ASSERT_EQ(outcome_of([&] { return corpus->ingest_job(text + " Again.", "after", 1000); }), "ok")
        << "allocation " << k / 4;
  }
  EXPECT_GT(failed, 10);
  EXPECT_LT(k, 20000);
}

// ---- a failed call leaves nothing of its own ---------------------------------------------------

// What the corpus keeps of its texts.
struct Kept {
  std::set<std::string> chunks;
  std::map<std::string, std::string> roots;  // source -> Merkle root bytes
  std::uint64_t index_items = 0, postings = 0, vectors = 0;
  friend bool operator==(const Kept&, const Kept&) = default;
};

std::ostream& operator<<(std::ostream& os, const Kept& k) {
  return os << k.chunks.size() << " chunks, " << k.roots.size() << " roots, " << k.index_items << " indexed items, "
            << k.postings << " postings, " << k.vectors << " vectors";
}

Kept kept(const StorageBackendPtr& b, Corpus& c) {
  Kept k;
  const auto chunks = b->row_store()->query("chunks", QueryOptions::all()).value();
  for (const auto& row : chunks) k.chunks.insert(dovizidiriz_odi::debug_text(row.at("id")));
  const auto roots = b->row_store()->query("corpus_metadata", QueryOptions::all()).value();
  for (const auto& row : roots) {
    k.roots[dovizidiriz_odi::debug_text(row.at("source_id"))] = dovizidiriz_odi::debug_text(row.at("merkle_root"));
  }
  const auto stats = c.index().stats().value();
  k.index_items = stats.items;
  k.postings = stats.postings;
  k.vectors = b->row_store()->count("vectors", std::nullopt).value();
  return k;
}

enum class Call { Batch, Job, Import };

class FailedCall : public ::testing::TestWithParam<std::tuple<BackendKind, Call>> {};

// Every allocation of the calling thread in turn fails once, until the call makes fewer. Each
// failed call leaves the estate as it found it, the rows of a source stored earlier (the batch's
// first job ingests it again) among them; a call that absorbed its failure and went through
// stores its rows, and the sweep goes on in a fresh estate.
TEST_P(FailedCall, LeavesNothingOfItsOwn) {
  const auto [kind, call] = GetParam();
  platform::TempDir dir;
  StorageBackendPtr backend;
  std::shared_ptr<Corpus> corpus;
  const IngestEntry earlier{"Alpha beta gamma.", "a", 1000};
  int estates = 0;
  const auto fresh = [&] {
    corpus.reset();
    backend = testing::make_backend(kind, dir, "estate-" + std::to_string(estates++) + ".sqlite");
    corpus = open_with(backend, std::make_unique<StarvingEngine>());
    ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
    ASSERT_TRUE(corpus->ingest_batch({earlier}));
  };
  const std::vector<IngestEntry> entries{earlier, {"Delta epsilon zeta. Eta theta.", "b", 2000}, {"Iota kappa.", "c", 2000}};
  const auto ingest = [&]() -> Status {
    switch (call) {
      case Call::Batch: return corpus->ingest_batch(entries);
      case Call::Job: return corpus->ingest_job(entries[1].text, entries[1].source_id, entries[1].captured_ms);
      case Call::Import: return corpus->ingest_batch_import(entries);
    }
    return {};
  };
  ASSERT_NO_FATAL_FAILURE(fresh());
  const Kept before = kept(backend, *corpus);
  const auto poisonings = platform::lock_poisonings();
  long k = 0, failures = 0;
  for (bool reached = true; reached && k < 20000; ++k) {
    bool failed = false;
    std::string why;
    try {
      FailNth arm(k);
      auto r = ingest();
      failed = !r;
      reached = FailNth::reached();
      if (!r) why = r.error().debug();
    } catch (const std::bad_alloc&) {
      failed = true;
      why = "std::bad_alloc";
    }
    ASSERT_EQ(platform::lock_poisonings(), poisonings) << "a lock poisoned at allocation " << k << ": " << why;
    expect_no_poisoned_slot(*corpus);
    const Kept now = kept(backend, *corpus);
    if (failed) {
      ++failures;
      ASSERT_EQ(now, before) << "allocation " << k << ": " << why;
      continue;
    }
    EXPECT_GT(now.chunks.size(), before.chunks.size()) << "allocation " << k;
    EXPECT_TRUE(std::includes(now.chunks.begin(), now.chunks.end(), before.chunks.begin(), before.chunks.end()));
    if (reached) {
      ASSERT_NO_FATAL_FAILURE(fresh());
    }
  }
  EXPECT_GT(failures, 10);
  EXPECT_LT(k, 20000);
}

std::string failed_call_name(const ::testing::TestParamInfo<std::tuple<BackendKind, Call>>& info) {
  static const char* const calls[] = {"Batch", "Job", "Import"};
  return std::string(testing::backend_name(std::get<0>(info.param))) + calls[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Backends, FailedCall,
                         ::testing::Combine(::testing::Values(BackendKind::InMemory, BackendKind::KeyedSqlite),
                                            ::testing::Values(Call::Batch, Call::Job, Call::Import)),
                         failed_call_name);

// A failed call whose rows cannot be taken back at once, SQLite's heap being full: they wait,
// and later tries that cannot take them back either (an idle drain's, another call's) leave them
// waiting, that call failing as memory and writing nothing; no try gives up on them ("they
// stay"). Once memory is back they are taken back before anything else is written.
std::atomic<bool> fill_sqlite_heap{false};

class HeapFillingEngine final : public Embedder {
 public:
  std::string model_id() const override { return "heap-filling"; }
  std::string model_version() const override { return "1.0.0"; }
  vector_kit::Result<Code256> embed_binary(std::string_view) const override {
    if (fill_sqlite_heap.exchange(false)) {
      sqlite3_hard_heap_limit64(sqlite3_memory_used());
      throw std::bad_alloc();
    }
    return Code256{};
  }
  vector_kit::Result<std::vector<float>> embed_float(std::string_view) const override { return std::vector<float>{}; }
};

TEST(FailedCallTakeBack, WaitsForMemoryAndNeverLeavesTheRows) {
  platform::TempDir dir;
  auto backend = testing::make_backend(BackendKind::KeyedSqlite, dir, "estate.sqlite");
  auto corpus = open_with(backend, std::make_unique<HeapFillingEngine>());
  ASSERT_TRUE(corpus->ingest_batch({{"Alpha beta gamma.", "a", 1000}}));
  const Kept before = kept(backend, *corpus);
  const auto sources = [&] {
    std::set<std::string> out;
    const auto rows = backend->row_store()->query("chunks", QueryOptions::all()).value();
    for (const auto& row : rows) {
      if (auto c = chunk_from_row(row)) out.insert(c->source_id);
    }
    return out;
  };
  fill_sqlite_heap = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(outcome_of([&] { return corpus->ingest_batch({{"Delta epsilon zeta. Eta theta.", "failed", 2000}}); }),
            "memory");
  const bool waited = sources().contains("failed");  // read while SQLite's heap is still full
  sqlite3_hard_heap_limit64(1);       // no more SQLite memory at all
  corpus->persist_counts(0, false);  // an idle drain's try, memory still short
  EXPECT_EQ(outcome_of([&] { return corpus->ingest_batch({{"Iota kappa.", "while-short", 3000}}); }), "memory");
  sqlite3_hard_heap_limit64(0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(waited) << "the rows were taken back at once: the heap limit did not hold";
  EXPECT_EQ(err.find("could not be taken back"), std::string::npos) << err;
  ASSERT_EQ(outcome_of([&] { return corpus->ingest_batch({{"Lambda mu.", "after", 4000}}); }), "ok");
  EXPECT_EQ(sources(), (std::set<std::string>{"a", "after"}));
  EXPECT_EQ(kept(backend, *corpus).vectors, before.vectors * 2);
  expect_no_poisoned_slot(*corpus);
}

// A take-back that memory keeps cutting short part-way goes on from where it stopped: here every
// try fails at the allocation half-way through what a whole take-back makes, and the rows still
// go within a few tries. Before, each try started over in one transaction and failed at the same
// point for ever, and every later ingest call of the estate failed with it.
TEST(FailedCallTakeBack, GoesOnFromWhereMemoryCutItShort) {
  std::string text;
  for (int i = 0; text.size() < 2'000'000; ++i) text += "Sentence " + std::to_string(i) + " of a long text about okapis. ";
  platform::TempDir dir;
  int estates = 0;
  struct Estate {
    StorageBackendPtr backend;
    std::shared_ptr<Corpus> corpus;
    std::size_t failed_rows() const {
      std::size_t n = 0;
      const auto rows = backend->row_store()->query("chunks", QueryOptions::all()).value();
      for (const auto& row : rows) {
        if (auto c = chunk_from_row(row); c && c->source_id == "failed") ++n;
      }
      return n;
    }
  };
  // An estate holding the rows of a failed call that could not be taken back at once.
  const auto pending = [&] {
    Estate e;
    e.backend = testing::make_backend(BackendKind::KeyedSqlite, dir, "estate-" + std::to_string(estates++) + ".sqlite");
    e.corpus = open_with(e.backend, std::make_unique<HeapFillingEngine>());
    EXPECT_TRUE(e.corpus->ingest_batch({{"Alpha beta gamma.", "a", 1000}}));
    fill_sqlite_heap = true;
    EXPECT_EQ(outcome_of([&] { return e.corpus->ingest_batch({{text, "failed", 2000}}); }), "memory");
    sqlite3_hard_heap_limit64(0);
    return e;
  };
  long whole = 0;
  {
    Estate e = pending();
    ASSERT_GT(e.failed_rows(), 3 * 512u) << "a take-back of several pieces";
    constexpr long kMany = 1L << 40;
    allocations_left = kMany;
    e.corpus->persist_counts(0, false);
    whole = kMany - allocations_left;
    allocations_left = -1;
    ASSERT_EQ(e.failed_rows(), 0u);
  }
  Estate e = pending();
  int tries = 0;
  for (; e.failed_rows() > 0 && tries < 40; ++tries) {
    FailNth arm(whole / 2);
    e.corpus->persist_counts(0, false);
  }
  EXPECT_EQ(e.failed_rows(), 0u) << "after " << tries << " tries";
  EXPECT_LE(tries, 8);
  EXPECT_TRUE(e.corpus->ingest_batch({{"Lambda mu.", "after", 4000}}));
  expect_no_poisoned_slot(*e.corpus);
}

}  // namespace
}  // namespace corpus_kit
