#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "CorpusKit/corpus.hpp"
#include "DovizidirizOdi/predicate.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "DovizidirizOdiTesting/failing_calls.hpp"
#include "QueueKit/metrics.hpp"
#include "QueueKit/queue.hpp"
#include "corpus_internal.hpp"  // slot locks and counts
#include "test_provider.hpp"
#include "index_store.hpp"
#include "test_support.hpp"
#include "vector_store_impl.hpp"

namespace corpus_kit {
namespace {

using dovizidiriz_odi::QueryOptions;
using dovizidiriz_odi::Row;
using dovizidiriz_odi::Value;
using testing::BackendKind;
using testing::TestProvider;

std::vector<EmbeddingModel> models_of(bool with_provider) {
  std::vector<EmbeddingModel> m;
  m.push_back(EmbeddingModel::deterministic());
  if (with_provider) m.push_back(testing::test_provider_model());
  return m;
}

std::vector<Row> vector_rows(const dovizidiriz_odi::StorageBackendPtr& b, const std::string& model) {
  auto rows = b->row_store()->query(
      "vectors", QueryOptions::where(dovizidiriz_odi::Predicate::eq({"vectors", "model_id"}, Value::Text(model))));
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<Row>{};
}

std::uint64_t count_rows(const dovizidiriz_odi::StorageBackendPtr& b, const char* table) {
  return b->row_store()->count(table, std::nullopt).value();
}

class CorpusSuite : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override { backend = testing::make_backend(GetParam(), dir); }
  std::shared_ptr<Corpus> open(bool with_provider = false) {
    auto c = Corpus::open_many(backend, models_of(with_provider));
    EXPECT_TRUE(c) << (c ? "" : c.error().debug());
    return c ? *c : nullptr;
  }
  platform::TempDir dir;
  dovizidiriz_odi::StorageBackendPtr backend;
};

const IngestEntry kExample{"Alpha beta gamma. Delta epsilon!", "doc-1", 1704164645000};

TEST_P(CorpusSuite, ExampleJobThroughTheBatch) {
  auto corpus = open();
  ASSERT_TRUE(corpus);
  ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
  ASSERT_TRUE(corpus->ingest_batch({kExample}));
  EXPECT_EQ(count_rows(backend, "chunks"), 1u);
  const std::string item = "62e2c964-878c-5378-8577-e85477bbb03c";
  for (const char* term : {"alpha", "beta", "gamma", "delta", "epsilon"}) {
    EXPECT_EQ(corpus->index().postings(term).value(), (std::vector<std::pair<std::string, std::int64_t>>{{item, 1}}))
        << term;
  }
  EXPECT_EQ(corpus->index().length_of(item).value(), 5);
  auto vecs = vector_rows(backend, "corpus-deterministic-v1");
  ASSERT_EQ(vecs.size(), 2u);
  for (const auto& v : vecs) {
    EXPECT_EQ(v.at("item_id"), Value::Text(item));
    EXPECT_EQ(v.at("filed_at"), Value::Timestamp(1704164645));
    const auto index = v.at("vector_index").as_int();
    EXPECT_EQ(v.at("dim"), Value::Int(*index == 0 ? 256 : 32));
  }
  EXPECT_EQ(corpus->chunk_source(uuid::Uuid::parse(item).value()), "doc-1");
}

TEST_P(CorpusSuite, OpenRefusesAnEmptyModelListAndReopensWithItsChunks) {
  auto empty = Corpus::open_many(backend, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().debug(), "StoreUnavailable(\"Corpus requires at least one embedding model\")");
  EXPECT_EQ(backend->kit_version("CorpusKit"), 0) << "nothing is created";
  {
    auto corpus = open();
    ASSERT_TRUE(corpus->ingest_job(kExample.text, kExample.source_id, kExample.captured_ms));
  }
  auto again = open();
  EXPECT_EQ(again->chunk_source_count(), 1u);
}

TEST_P(CorpusSuite, SlotsFromStoredRows) {
  {
    auto fresh = open(true);
    auto& s = fresh->slot(1);
    EXPECT_TRUE(s.is_provider());
    EXPECT_NE(s.trainable, nullptr) << "no stored basis: trainable";
    EXPECT_EQ(s.doc_count, 0u);
  }
  ProviderCounts(backend).save({"test-bow", "1.0.0", {'T', 'C', 'N', 'T', 'a', '\t', '3', '\n'}, 7, 1, 1});
  {
    auto c = open(true);
    EXPECT_NE(c->slot(1).trainable, nullptr) << "counts alone keep it trainable";
    EXPECT_EQ(c->slot(1).doc_count, 7u);
    EXPECT_EQ(static_cast<TestProvider&>(*c->slot(1).counts).counts().at("a"), 3u);
  }
  ProviderBasis(backend).save({"test-bow", "1.0.0", {'T', 'B', 'A', 'S', 'a', '\n'}, 1, 1});
  {
    auto c = open(true);
    EXPECT_EQ(c->slot(1).trainable, nullptr) << "a stored basis opens fixed";
    EXPECT_EQ(c->slot(1).model_id, "test-bow");
  }
  ProviderBasis(backend).save({"test-bow", "1.0.0", {'X', 'X'}, 1, 1});
  auto bad = Corpus::open_many(backend, models_of(true));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CorpusErrorKind::DecodingFailure);
}

// The first batch trains every provider without a basis on all live chunks; a small basis
// is retrained once the live chunks have doubled, so later words get codes.
TEST_P(CorpusSuite, BatchTrainsAndOutgrowsSmallBases) {
  auto corpus = open(true);
  ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
  ASSERT_TRUE(corpus->ingest_batch({{"alpha beta.", "s1", 10'000}}));
  auto basis = ProviderBasis(backend).load("test-bow", "1.0.0").value();
  ASSERT_TRUE(basis);
  EXPECT_EQ(basis->trained_at, 10);
  EXPECT_EQ(basis->trained_chunk_count, 1);
  auto counts = ProviderCounts(backend).load("test-bow", "1.0.0").value();
  ASSERT_TRUE(counts) << "the first counts write is not deferred";
  EXPECT_EQ(counts->doc_count, 1);

  ASSERT_TRUE(corpus->ingest_batch({{"gamma delta.", "s2", 20'000}, {"epsilon zeta.", "s3", 20'000}}));
  basis = ProviderBasis(backend).load("test-bow", "1.0.0").value();
  EXPECT_EQ(basis->trained_chunk_count, 3) << "3 live chunks >= 2 x 1";
  auto& engine = static_cast<TestProvider&>(*corpus->slot(1).engine);
  EXPECT_EQ(engine.vocab().size(), 6u);
  for (const auto& v : vector_rows(backend, "test-bow")) {
    if (v.at("vector_index") == Value::Int(0)) {
      EXPECT_NE(*v.at("payload").as_blob(), std::vector<std::uint8_t>(32, 0)) << "every chunk has a code";
    }
  }
  EXPECT_EQ(corpus->slot(1).doc_count, 3u);
}

// A basis trained on more than 49 chunks is settled: later batches leave it alone. Destroy
// wipes it, and the next batch trains again on every live chunk.
TEST_P(CorpusSuite, BatchTrainsAgainAfterDestroyWipedASettledBasis) {
  auto corpus = open(true);
  ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
  std::vector<IngestEntry> many;
  for (int i = 0; i < 60; ++i) many.push_back({fmt::format("word{} here.", i), fmt::format("s{}", i), 10'000});
  ASSERT_TRUE(corpus->ingest_batch(many));
  ASSERT_TRUE(corpus->ingest_batch({{"second batch.", "t1", 20'000}}));
  auto basis = ProviderBasis(backend).load("test-bow", "1.0.0").value();
  ASSERT_TRUE(basis);
  EXPECT_EQ(basis->trained_at, 10) << "a settled basis is not retrained";
  EXPECT_EQ(basis->trained_chunk_count, 60);

  ASSERT_TRUE(corpus->destroy_recall_index());
  ASSERT_TRUE(corpus->ingest_batch({{"third batch.", "t2", 30'000}}));
  basis = ProviderBasis(backend).load("test-bow", "1.0.0").value();
  ASSERT_TRUE(basis) << "the wiped basis is trained again";
  EXPECT_EQ(basis->trained_at, 30);
  EXPECT_EQ(basis->trained_chunk_count, 62) << "on every live chunk: the chunk rows outlive the wipe";
}

TEST_P(CorpusSuite, DestroyRecallIndexKeepsChunkRows) {
  auto corpus = open(true);
  ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
  ASSERT_TRUE(corpus->ingest_batch({kExample}));
  ASSERT_TRUE(corpus->destroy_recall_index());
  EXPECT_EQ(count_rows(backend, "chunks"), 1u);
  EXPECT_EQ(count_rows(backend, "vectors"), 0u);
  EXPECT_EQ(count_rows(backend, "corpus_provider_basis"), 0u);
  EXPECT_EQ(count_rows(backend, "corpus_provider_counts"), 0u);
  EXPECT_EQ(corpus->index().stats().value().items, 0u);
  EXPECT_EQ(corpus->chunk_source_count(), 0u);
  // The counts leave memory too (the scrub that follows may need it).
  std::size_t accumulators = 0;
  for (std::size_t i = 0; i < corpus->slot_count(); ++i) {
    if (!corpus->slot(i).counts) continue;
    ++accumulators;
    EXPECT_EQ(corpus->slot(i).doc_count, 0u) << i;
    EXPECT_EQ(corpus->slot(i).counts->vocab_size(), 0u) << i;
  }
  EXPECT_EQ(accumulators, 1u);
  // The wipe deletes without zeroing what it frees (the destroy's scrub rebuilds the file);
  // every later delete of the estate's connection zeroes again.
  if (auto* sqlite = dovizidiriz_odi::sqlite_storage(*backend)) {
    std::optional<std::int64_t> secure;
    ASSERT_TRUE(sqlite->read_each("", "PRAGMA secure_delete", {}, [&](dovizidiriz_odi::Row&& row) -> dovizidiriz_odi::Status {
      secure = row.begin()->second.as_int();
      return {};
    }));
    EXPECT_EQ(secure, 1);
  }
}

TEST_P(CorpusSuite, ImportWritesRowsAndPostingsOnly) {
  auto corpus = open(true);
  if (GetParam() == BackendKind::KeyedSqlite) {
    // A leftover of a failed earlier import of this estate, and another estate's shard.
    std::ofstream(dir.file("import-shard-estate.sqlite-w3.sqlite-wal")) << "x";
    std::ofstream(dir.file("import-shard-other.sqlite-w0.sqlite")) << "x";
  }
  ASSERT_TRUE(corpus->ingest_batch_import({kExample, {"", "empty", 0}, {"Zeta eta.", "doc-2", 0}}));
  EXPECT_EQ(count_rows(backend, "chunks"), 2u);
  EXPECT_EQ(count_rows(backend, "vectors"), 0u);
  EXPECT_EQ(corpus->index().stats().value().items, 2u);
  EXPECT_EQ(corpus->slot(1).doc_count, 2u) << "folded into the accumulators";
  EXPECT_EQ(count_rows(backend, "corpus_provider_counts"), 0u) << "the import writes no counts";
  if (GetParam() == BackendKind::KeyedSqlite) {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("import-shard-")) left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"import-shard-other.sqlite-w0.sqlite"});
  }
}

// The per-job rule: a basis trained on 20 chunks is retrained (and the model re-embedded)
// once the live chunks number 40, and left alone at 39.
TEST_P(CorpusSuite, PerJobRetrainsAnOutgrownSmallBasis) {
  struct Case {
    int stored_before;
    bool retrained;
  } cases[] = {{39, true}, {38, false}};
  for (const auto& c : cases) {
    backend = testing::make_backend(GetParam(), dir, "case" + std::to_string(c.stored_before) + ".sqlite");
    auto corpus = open(true);
    std::vector<IngestEntry> old;
    for (int i = 0; i < c.stored_before; ++i) old.push_back({"word" + std::to_string(i) + ".", "old", 0});
    ASSERT_TRUE(corpus->ingest_batch_import(old));
    ASSERT_TRUE(ProviderBasis(backend).save({"test-bow", "1.0.0", {'T', 'B', 'A', 'S', 'x', '\n'}, 1, 20}));
    corpus = open(true);
    ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
    ASSERT_TRUE(corpus->ingest_job("fresh words here.", "new", 5000));
    const auto basis = ProviderBasis(backend).load("test-bow", "1.0.0").value().value();
    EXPECT_EQ(basis.trained_chunk_count, c.retrained ? c.stored_before + 1 : 20) << c.stored_before;
    const auto codes = vector_rows(backend, "test-bow");
    EXPECT_EQ(codes.size(), c.retrained ? 2u * (c.stored_before + 1) : 1u) << c.stored_before;
  }
}

// A counts blob that cannot be saved never fails the ingest; it is reported once.
TEST_P(CorpusSuite, FailedCountsSaveIsReportedOnceAndFailsNothing) {
  if (GetParam() != BackendKind::KeyedSqlite) return;
  auto corpus = open(true);
  {
    auto conn = IndexConnection::open(*backend, {});
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec("CREATE TRIGGER refuse_counts BEFORE INSERT ON corpus_provider_counts "
                              "BEGIN SELECT RAISE(ABORT, 'string or blob too big'); END;"));
  }
  ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(corpus->ingest_batch({{"alpha.", "a", 0}}));
  ASSERT_TRUE(corpus->ingest_job("beta.", "b", 0));
  corpus->persist_counts(0, true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("CorpusKit: save_counts failed for test-bow: StoreUnavailable("), std::string::npos) << err;
  EXPECT_EQ(corpus->slot(1).doc_count, 2u);
}

// A counts write that finds the estate's database held by another of the process's own
// connections (the index's, during a long merge) waits its turn: no line, the counts stay owed,
// and the first try after the holder has let go writes them. Only a forced write that still
// finds the database held gives up, with one line.
TEST_P(CorpusSuite, ACountsWriteBusyOnOurOtherConnectionWaitsItsTurnWithoutALine) {
  if (GetParam() != BackendKind::KeyedSqlite) return;
  backend = testing::sqlite_estate(dir.file("held.sqlite"), true, 0.2);
  auto corpus = open(true);
  corpus->tuning().min_counts_interval = std::chrono::hours(1);  // the batch leaves its counts owed
  corpus->tuning().counts_busy_retry = std::chrono::milliseconds(300);
  ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
  ASSERT_TRUE(corpus->ingest_batch({kExample}));
  ASSERT_EQ(count_rows(backend, "corpus_provider_counts"), 0u);
  corpus->tuning().min_counts_interval = std::chrono::milliseconds(0);

  auto other = IndexConnection::open(*backend, {});
  ASSERT_TRUE(other);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE((*other)->exec("BEGIN IMMEDIATE"));
  for (int i = 0; i < 3; ++i) {
    corpus->persist_counts(0, false);  // an idle drain's calls while the other holds the lock
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_EQ(count_rows(backend, "corpus_provider_counts"), 0u);
  ASSERT_TRUE((*other)->exec("COMMIT"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  corpus->persist_counts(0, false);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("save_counts failed"), std::string::npos) << err;
  const auto stored = ProviderCounts(backend).load("test-bow", "1.0.0");
  ASSERT_TRUE(stored && *stored) << "written by the first call after the holder let go";
  EXPECT_EQ((*stored)->doc_count, 1);

  // Owed again, and the database still held when a forced write comes: that one gives up.
  corpus->tuning().min_counts_interval = std::chrono::hours(1);
  ASSERT_TRUE(corpus->ingest_job("beta gamma.", "doc-2", 0));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE((*other)->exec("BEGIN IMMEDIATE"));
  corpus->persist_counts(0, true);
  corpus->persist_counts(0, true);
  ASSERT_TRUE((*other)->exec("COMMIT"));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("CorpusKit: save_counts failed for test-bow: StoreUnavailable("), std::string::npos) << err;
  corpus->persist_counts(0, true);
  EXPECT_EQ(ProviderCounts(backend).load("test-bow", "1.0.0").value()->doc_count, 2);
}

// A holder that leaves a slot lock by an exception (an engine that throws) poisons it.
void poison(SlotLock& lock) {
  try {
    auto held = lock.lock();
    ASSERT_TRUE(held);
    throw std::runtime_error("engine failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

TEST_P(CorpusSuite, PoisonedSlotLocksRefuseWithTheirOwnText) {
  auto corpus = open(true);
  ASSERT_TRUE(corpus);
  ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
  poison(corpus->slot(1).provider_mu);
  ASSERT_TRUE(corpus->slot(1).provider_mu.poisoned());

  std::vector<SlotLock::Held> held;
  auto all = corpus->lock_all_providers(held);
  const CorpusError provider_poisoned = CorpusError::store("provider lock poisoned");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), provider_poisoned);
  EXPECT_TRUE(held.empty()) << "the locks taken before the poisoned one are released";
  EXPECT_TRUE(corpus->slot(0).provider_mu.lock()) << "the first slot's lock is free again";
  EXPECT_EQ(corpus->slot_model_version(1).error(), provider_poisoned);
  auto batch = corpus->ingest_batch({kExample});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), provider_poisoned);

  poison(corpus->slot(1).counts_mu);
  auto observed = corpus->observe_counts({ChunkRow{}});
  const CorpusError counts_poisoned = CorpusError::store("counts accumulator lock poisoned");
  ASSERT_FALSE(observed);
  EXPECT_EQ(observed.error(), counts_poisoned);
  EXPECT_EQ(corpus->save_counts(0).error(), counts_poisoned);
  corpus->persist_counts(0, true);  // skips the poisoned slot, never fails
}

// Memory running out while a destroy tears down what the corpus keeps in the estate's tables:
// the file layer fails its writes with ENOMEM, as it does under an address-space limit. The
// teardown is tried again and passes once the failures stop. One that outlasts its tries says
// that it changed nothing, and nothing stored has changed: rows, index and chunk sources are as
// they were; the counts, emptied in memory before the deletes to leave them room, are rebuilt
// from the rows at the next counts write; and the corpus ingests on. Before, the first failed
// write failed the wipe with the index already cleared.
TEST_P(CorpusSuite, DestroyRecallIndexOutOfMemoryIsTriedAgainOrChangesNothing) {
  if (GetParam() == BackendKind::InMemory) GTEST_SKIP() << "the file layer of a SQLite estate";
  const struct {
    const char* what;
    int failures;
    bool wiped;
  } cases[] = {{"once", 1, true}, {"three times", 3, true}, {"for good", 1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend = testing::make_backend(GetParam(), dir, fmt::format("estate-{}.sqlite", c.failures));
    auto corpus = open(true);
    ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
    ASSERT_TRUE(corpus->ingest_batch({kExample}));
    corpus->persist_counts(0, true);
    auto stored = [&] {
      return fmt::format("vectors {}, bases {}, counts {}, indexed {}, sources {}, docs counted {}",
                         count_rows(backend, "vectors"), count_rows(backend, "corpus_provider_basis"),
                         count_rows(backend, "corpus_provider_counts"), corpus->index().stats().value().items,
                         corpus->chunk_source_count(), corpus->slot(1).doc_count);
    };
    const std::string before = stored();
    ASSERT_EQ(before, "vectors 4, bases 1, counts 1, indexed 1, sources 1, docs counted 1");
    Status r;
    ::testing::internal::CaptureStderr();
    {
      dovizidiriz_odi::test_support::FailingCalls writes("pwrite", ENOMEM, c.failures);
      r = corpus->destroy_recall_index();
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("destroy: the vector teardown of " + dir.file(fmt::format("estate-{}.sqlite", c.failures))),
              std::string::npos)
        << said;
    EXPECT_EQ(r.has_value(), c.wiped) << (r ? "" : r.error().debug());
    if (c.wiped) {
      EXPECT_EQ(stored(), "vectors 0, bases 0, counts 0, indexed 0, sources 0, docs counted 0");
      continue;
    }
    EXPECT_TRUE(r.error().nothing_stored_changed()) << r.error().debug();
    corpus->persist_counts(0, true);
    EXPECT_EQ(stored(), before);
    ASSERT_TRUE(corpus->ingest_batch({{"Zeta eta theta.", "doc-2", 1704164646000}}));
    EXPECT_EQ(count_rows(backend, "chunks"), 2u);
  }
}

// A drain that failed by an exception may leave slot locks and the vector store's state lock
// poisoned: destroy goes through them and wipes, while every other operation keeps refusing.
TEST_P(CorpusSuite, DestroyRecallIndexGoesThroughPoisonedLocks) {
  auto corpus = open(true);
  ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
  ASSERT_TRUE(corpus->ingest_batch({kExample}));
  corpus->persist_counts(0, true);
  ASSERT_GT(count_rows(backend, "corpus_provider_counts"), 0u);
  poison(corpus->slot(1).provider_mu);
  poison(corpus->slot(1).counts_mu);
  EXPECT_THROW(vector_kit::VectorStoreAccess::with_state(*corpus->vector_store(),
                                                         [](vector_kit::VectorStoreState&) -> int {
                                                           throw std::runtime_error("drain died holding it");
                                                         }),
               std::runtime_error);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = corpus->destroy_recall_index();
    ASSERT_TRUE(r) << r.error().debug();
  }
  EXPECT_EQ(count_rows(backend, "vectors"), 0u);
  EXPECT_EQ(count_rows(backend, "corpus_provider_basis"), 0u);
  EXPECT_EQ(count_rows(backend, "corpus_provider_counts"), 0u);
  EXPECT_EQ(corpus->index().stats().value().items, 0u);
  EXPECT_EQ(corpus->vector_store()->ensure_loaded().error(),
            vector_kit::VectorError::store_unavailable("VectorStore: index mutex poisoned"));
  EXPECT_EQ(corpus->slot_model_version(1).error(), CorpusError::store("provider lock poisoned"));
}

// What a corpus holds apart from training: chunk rows (all but their write time), each term's
// postings, each chunk's length and each source's Merkle root, as one comparable text.
std::string stored_state(Corpus& corpus, const dovizidiriz_odi::StorageBackendPtr& b, const std::set<std::string>& terms) {
  std::map<std::string, std::string> chunks;
  std::set<std::string> sources;
  const auto rows = b->row_store()->query("chunks", QueryOptions::all()).value();
  for (const Row& r : rows) {
    std::string line;
    for (const auto& [name, v] : r) {
      if (name == "created_at") continue;
      std::ostringstream shown;
      dovizidiriz_odi::PrintTo(v, &shown);
      line += name + "=" + shown.str() + ";";
    }
    const auto id = r.at("id").as_uuid();
    EXPECT_TRUE(id);
    if (!id) continue;
    chunks[id->to_string()] = line;
    sources.insert(*r.at("source_id").as_text());
  }
  std::string out;
  BundleStore bundle(b);
  for (const auto& [id, line] : chunks) {
    out += "chunk " + line + " length=" + std::to_string(corpus.index().length_of(id).value().value_or(-1)) + "\n";
  }
  for (const auto& source : sources) {
    const auto root = bundle.merkle_root(source).value();
    out += "root " + source + "=";
    if (root) {
      for (auto byte : *root) out += std::to_string(byte) + ",";
    }
    out += "\n";
  }
  for (const auto& term : terms) {
    out += "term " + term + ":";
    const auto postings = corpus.index().postings(term).value();
    for (const auto& [item, freq] : postings) out += " " + item + "/" + std::to_string(freq);
    out += "\n";
  }
  const auto stats = corpus.index().stats().value();
  out += "items=" + std::to_string(stats.items) + " postings=" + std::to_string(stats.postings) +
         " total_length=" + std::to_string(stats.total_length) + "\n";
  return out;
}

// The same jobs in one batch, one by one, or in batches of 37, through the encode and the
// import pipelines, leave the same rows, postings, lengths and roots. More than 512 chunks,
// so one batch writes two index groups; sources repeat across batches, one job comes twice.
TEST_P(CorpusSuite, BatchSplitsLeaveTheSameRowsPostingsAndRoots) {
  const char* words[] = {"river", "stone",  "lantern", "archive", "meadow", "quartz", "falcon", "harbor",
                         "ember", "signal", "compass", "thunder", "orbit",  "pillar", "garden", "velvet"};
  std::vector<IngestEntry> jobs;
  std::uint64_t x = 12345;
  for (int j = 0; j < 150; ++j) {
    std::string text;
    while (text.size() < 2500) {
      for (int w = 0; w < 9; ++w) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        text += (w ? " " : "") + std::string(words[(x >> 33) % std::size(words)]);
      }
      text += " n" + std::to_string(text.size() % 97) + ". ";
    }
    jobs.push_back({text, "src-" + std::to_string(j % 13), 1704164645000 + j});
  }
  jobs.push_back(jobs[20]);
  jobs.push_back({"", "empty", 0});
  std::set<std::string> terms;
  for (const auto& j : jobs) {
    for (auto& t : tokenize(j.text)) terms.insert(std::move(t));
  }

  struct Split {
    const char* name;
    std::size_t batch;  // jobs per batch; 0 for all at once
    bool import;
  };
  const Split splits[] = {{"encode, one batch", 0, false},
                          {"encode, batches of 1", 1, false},
                          {"encode, batches of 37", 37, false},
                          {"import, one batch", 0, true},
                          {"import, batches of 37", 37, true}};
  std::optional<std::string> expected;
  for (const auto& split : splits) {
    platform::TempDir own;
    auto backend = testing::make_backend(GetParam(), own);
    auto corpus = Corpus::open_many(backend, models_of(false)).value();
    ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
    const std::size_t n = split.batch == 0 ? jobs.size() : split.batch;
    for (std::size_t k = 0; k < jobs.size(); k += n) {
      std::vector<IngestEntry> batch(jobs.begin() + k, jobs.begin() + std::min(jobs.size(), k + n));
      auto r = split.import ? corpus->ingest_batch_import(batch) : corpus->ingest_batch(batch);
      ASSERT_TRUE(r) << split.name << ": " << r.error().debug();
    }
    const std::string state = stored_state(*corpus, backend, terms);
    if (!expected) {
      EXPECT_GT(count_rows(backend, "chunks"), 512u);
      expected = state;
    } else {
      EXPECT_EQ(state, *expected) << split.name;
    }
  }
}

// The group pool gives each group its records in the per-row step's order (engines in slot
// order, rows in chunk order, code before floats), also for a group of many rows that its
// workers share and beside empty groups.
TEST_P(CorpusSuite, GroupPoolKeepsRecordOrderForALargeGroup) {
  auto corpus = open(true);
  ASSERT_TRUE(corpus);
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "Sentence number " + std::to_string(i) + " of the long job. ";
  const std::vector<IngestEntry> jobs = {{"", "none", 0}, {big, "big", 5'000'000}, {"Short one. Two.", "small", 7'000}};
  std::vector<std::vector<ChunkRow>> groups;
  for (const auto& j : jobs) groups.push_back(chunk_job(j.text, j.source_id, j.captured_ms));
  ASSERT_GT(groups[1].size(), 64u) << "more rows than one piece";
  std::vector<const Embedder*> engines;
  for (std::size_t i = 0; i < 2; ++i) engines.push_back(corpus->slot(i).engine.get());
  auto lists = corpus->embed_chunk_groups(groups, jobs, engines, 1);
  ASSERT_TRUE(lists) << lists.error().debug();
  ASSERT_EQ(lists->size(), groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<vector_kit::VectorWrite> expected;
    for (const Embedder* e : engines) {
      for (const auto& row : groups[g]) {
        auto one = embed_chunk_row(*e, row, jobs[g].captured_ms / 1000);
        ASSERT_TRUE(one);
        for (auto& w : *one) expected.push_back(std::move(w));
      }
    }
    ASSERT_EQ((*lists)[g].size(), expected.size()) << g;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      const auto& got = (*lists)[g][k];
      EXPECT_EQ(got.key(), expected[k].key()) << g << "/" << k;
      EXPECT_TRUE(got.payload == expected[k].payload) << g << "/" << k;
      EXPECT_EQ(got.filed_at, expected[k].filed_at) << g << "/" << k;
    }
  }
}

// A test provider with a fault armed by a shared flag; the providers made from its basis share
// the flag.
template <class Self>
class Armed : public TestProvider {
 public:
  explicit Armed(std::shared_ptr<std::atomic<bool>> armed, std::vector<std::string> vocab = {})
      : TestProvider(std::move(vocab)), armed_(std::move(armed)) {}
  Result<std::unique_ptr<EmbeddingProvider>> provider_from_basis(std::span<const std::uint8_t> basis) const override {
    auto p = TestProvider::provider_from_basis(basis);
    if (!p) return p;
    const auto& vocab = static_cast<const TestProvider&>(**p).vocab();
    return std::unique_ptr<EmbeddingProvider>(std::make_unique<Self>(armed_, vocab));
  }

 protected:
  std::shared_ptr<std::atomic<bool>> armed_;
};

// A corpus of one random-indexing model whose provider is `Provider`, armed by `armed`.
template <class Provider>
std::shared_ptr<Corpus> open_armed(const dovizidiriz_odi::StorageBackendPtr& backend,
                                   const std::shared_ptr<std::atomic<bool>>& armed) {
  std::vector<EmbeddingModel> models;
  models.push_back(EmbeddingModel::trainable(EmbeddingModel::Kind::RandomIndexing, std::make_unique<Provider>(armed)));
  return Corpus::open_many(backend, std::move(models)).value();
}

// A provider whose counts fold throws once, half-way, on a text holding "boom" (memory that
// ran out while it folded).
class FoldThrowsOnce final : public Armed<FoldThrowsOnce> {
 public:
  using Armed::Armed;
  void observe(std::string_view text) override {
    TestProvider::observe(text);
    if (text.find("boom") != std::string_view::npos && armed_->exchange(false)) throw std::bad_alloc();
  }
};

// A fold that throws leaves the counts lock usable, and the half-folded accumulator is rebuilt
// from the stored chunk rows before it is written again (later folds skip it meanwhile): the counts then saved
// hold every stored chunk once. The fold comes once the call's rows and vectors stand, so the
// call keeps them: its memory running out is the counts' to settle.
TEST_P(CorpusSuite, AFoldThatThrowsIsRebuiltFromTheStoredRows) {
  auto armed = std::make_shared<std::atomic<bool>>(true);
  auto corpus = open_armed<FoldThrowsOnce>(backend, armed);
  ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
  ASSERT_TRUE(corpus->ingest_batch({{"Alpha beta.", "a", 1000}}));
  ASSERT_TRUE(corpus->ingest_batch({{"Gamma boom.", "b", 2000000}, {"Delta.", "c", 2000000}}));
  EXPECT_FALSE(corpus->slot(0).counts_mu.poisoned());
  EXPECT_FALSE(corpus->slot(0).provider_mu.poisoned());
  ASSERT_TRUE(corpus->ingest_job("Epsilon.", "d", 3000000));
  corpus->persist_counts(0, true);
  EXPECT_EQ(corpus->slot(0).doc_count, count_rows(backend, "chunks"));
  auto rows = backend->row_store()->query("corpus_provider_counts", QueryOptions::all()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("doc_count").as_int().value_or(0), 4);
  const auto& counts = static_cast<const TestProvider&>(*corpus->slot(0).counts).counts();
  const std::map<std::string, std::uint64_t> once{{"alpha", 1}, {"beta", 1}, {"gamma", 1}, {"boom", 1}, {"delta", 1},
                                                  {"epsilon", 1}};
  EXPECT_EQ(counts, once);
}

// Serialising its counts runs out of memory while armed.
class CountsWriteStarves final : public Armed<CountsWriteStarves> {
 public:
  using Armed::Armed;
  Blob serialize_counts() const override {
    if (*armed_) throw std::bad_alloc();
    return TestProvider::serialize_counts();
  }
};

// A counts write that runs out of memory costs the write only: the ingest that made it succeeds
// (its rows are committed before it), one line says so, the counts stay in memory and are
// written once memory is back.
TEST_P(CorpusSuite, ACountsWriteOutOfMemoryCostsNoIngest) {
  auto armed = std::make_shared<std::atomic<bool>>(true);
  auto corpus = open_armed<CountsWriteStarves>(backend, armed);
  ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(corpus->ingest_batch({{"Alpha beta.", "a", 1000}, {"Gamma.", "b", 1000}}));
  EXPECT_TRUE(corpus->ingest_job("Delta.", "c", 2000));
  corpus->persist_counts(0, true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "CorpusKit: save_counts ran out of memory for test-bow \u2014 counts stay in memory and are written "
                 "again later\n");
  EXPECT_FALSE(corpus->slot(0).counts_mu.poisoned());
  EXPECT_EQ(count_rows(backend, "corpus_provider_counts"), 0u);
  armed->store(false);
  corpus->persist_counts(0, true);
  auto rows = backend->row_store()->query("corpus_provider_counts", QueryOptions::all()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("doc_count").as_int().value_or(0), 3);
}

// A counts write that runs out of memory, thrown or as SQLite's error, waits out a pause before
// the next try of an idle drain, which comes every few hundred milliseconds once the estate is
// quiet; a forced write (an unmount's) still goes at once. Before, SQLite's out of memory counted
// as the database held by another connection: every idle estate tried its whole blob again each
// second, with no line, taking the memory that fresh jobs and destroys of every estate lacked.
TEST_P(CorpusSuite, ACountsWriteOutOfMemoryWaitsOutAPause) {
  for (const bool sqlite_short : {false, true}) {
    if (sqlite_short && GetParam() == BackendKind::InMemory) continue;  // SQLite's heap
    SCOPED_TRACE(sqlite_short ? "SQLite's out of memory" : "thrown");
    auto armed = std::make_shared<std::atomic<bool>>(false);
    const auto b = testing::make_backend(GetParam(), dir, fmt::format("pause-{}.sqlite", sqlite_short));
    auto corpus = open_armed<CountsWriteStarves>(b, armed);
    corpus->tuning().min_counts_interval = std::chrono::hours(1);  // written by the idle calls below only
    ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
    ASSERT_TRUE(corpus->ingest_batch({{"Alpha beta.", "a", 1000}}));
    corpus->persist_counts(0, true);
    const auto doc_count = [&] {
      auto rows = b->row_store()->query("corpus_provider_counts", QueryOptions::all()).value();
      return rows.size() == 1 ? rows[0].at("doc_count").as_int().value_or(-1) : -1;
    };
    ASSERT_EQ(doc_count(), 1);
    ASSERT_TRUE(corpus->ingest_batch({{"Gamma delta.", "b", 2000}}));
    ASSERT_EQ(doc_count(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the estate is quiet: an idle write is due
    ::testing::internal::CaptureStderr();
    if (sqlite_short) {
      sqlite3_hard_heap_limit64(1);
    } else {
      armed->store(true);
    }
    corpus->persist_counts(0, false);
    sqlite3_hard_heap_limit64(0);
    armed->store(false);
    corpus->persist_counts(0, false);  // the next idle pass, memory back
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "CorpusKit: save_counts ran out of memory for test-bow \u2014 counts stay in memory and are "
                   "written again later\n");
    EXPECT_EQ(doc_count(), 1) << "tried again at once";
    corpus->persist_counts(0, true);
    EXPECT_EQ(doc_count(), 2);
  }
}

// Training runs out of memory while armed.
class TrainingStarves final : public Armed<TrainingStarves> {
 public:
  using Armed::Armed;
  void train(std::span<const std::string> texts) override {
    if (*armed_) throw std::bad_alloc();
    TestProvider::train(texts);
  }
};

// Training a model's basis is the estate's work, which a batch only happens to make due: when it
// runs out of memory the batch is ingested all the same, embedded with the basis the model has
// (here none), one line says so, and the next batch after the pause trains on every live chunk
// and embeds again what the untrained basis embedded. Before, the exception failed every ingest
// of the estate, each small job alone, until it was blocked.
TEST_P(CorpusSuite, ATrainingOutOfMemoryCostsNoIngest) {
  auto armed = std::make_shared<std::atomic<bool>>(true);
  auto corpus = open_armed<TrainingStarves>(backend, armed);
  corpus->tuning().retrain_short_pause = std::chrono::milliseconds(0);
  ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(corpus->ingest_batch({{"Alpha beta.", "a", 1000}}));
  EXPECT_TRUE(corpus->ingest_job("Gamma delta.", "b", 2000));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "CorpusKit: retraining test-bow on 1 chunks ran out of memory \u2014 it embeds with the basis it has, "
                 "and is retrained later\n");
  EXPECT_EQ(count_rows(backend, "corpus_provider_basis"), 0u);
  EXPECT_EQ(count_rows(backend, "chunks"), 2u);
  armed->store(false);
  EXPECT_TRUE(corpus->ingest_batch({{"Epsilon.", "c", 3000}}));
  auto basis = ProviderBasis(backend).load("test-bow", "1.0.0").value();
  ASSERT_TRUE(basis);
  EXPECT_EQ(basis->trained_chunk_count, 3);
  EXPECT_FALSE(corpus->slot(0).retrain_skipped) << "the chunks embedded untrained are embedded again";
}

INSTANTIATE_TEST_SUITE_P(Backends, CorpusSuite, ::testing::Values(BackendKind::InMemory, BackendKind::KeyedSqlite),
                         [](const auto& info) { return testing::backend_name(info.param); });

}  // namespace
}  // namespace corpus_kit
