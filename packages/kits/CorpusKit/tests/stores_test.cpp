#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "stores.hpp"
#include "DovizidirizOdi/predicate.hpp"
#include "RurerivezOvidov/sha256.hpp"
#include "test_support.hpp"

namespace corpus_kit {
namespace {

using dovizidiriz_odi::Row;
using dovizidiriz_odi::Value;
using testing::BackendKind;

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

class CorpusStores : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    backend = testing::make_backend(GetParam(), dir);
    for (const auto& s : {BundleStore::schema(), ProviderBasis::schema(), ProviderCounts::schema(),
                          RemovedSources::schema()}) {
      ASSERT_TRUE(backend->ensure_schema(s)) << s.kit_id;
    }
  }
  platform::TempDir dir;
  dovizidiriz_odi::StorageBackendPtr backend;
};

TEST_P(CorpusStores, ExampleChunkHashAndRoot) {
  BundleStore store(backend);
  auto rows = chunk_job("Alpha beta gamma. Delta epsilon!", "doc-1", 1704164645000);
  auto first = store.insert_chunks(rows);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1u);
  EXPECT_EQ(hex(chunk_content_hash(rows[0].id, rows[0].text)),
            "7f1d257d3bf9a4445f21b445ca8cf8906c9f90087ee20b8084d722e59cd5948d");
  auto root = store.merkle_root("doc-1");
  ASSERT_TRUE(root && *root);
  EXPECT_EQ(hex(**root), "1853fccd08a4a73eb8ce7b5f98119bc380f24e3532724e7d1505a9220d28b016");

  auto stored = backend->row_store()->query("chunks", dovizidiriz_odi::QueryOptions::all());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  const Row& r = stored->front();
  EXPECT_EQ(r.at("metadata"), Value::Json("{}"));
  const auto created = r.at("created_at").as_timestamp();
  ASSERT_TRUE(created);
  EXPECT_LT(*created, 100000000000) << "created_at counts seconds";

  // The same chunk again: nothing inserted, the row and the root unchanged.
  auto again = store.insert_chunks(rows);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(*store.merkle_root("doc-1"), *root);
  auto back = store.chunks_by_hlc();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  // SQLite keeps the packed stamp (low 40 bits of the physical time); compare that form.
  ChunkRow got = back->front();
  EXPECT_EQ(dovizidiriz_odi::pack_hlc(got.hlc), 72058198690945160);
  got.hlc = rows[0].hlc;
  EXPECT_EQ(got, rows[0]);
  EXPECT_TRUE(store.insert_chunks({}).value().empty());
}

TEST_P(CorpusStores, MerkleRootIgnoresInsertOrderAndEmptyTextHash) {
  auto rows = chunk_job(std::string(499, 'a') + "." + std::string(499, 'b') + "." + std::string(499, 'c') + ".", "s",
                        5);
  ASSERT_EQ(rows.size(), 3u);
  BundleStore store(backend);
  ASSERT_TRUE(store.insert_chunks({rows[2], rows[0]}));
  ASSERT_TRUE(store.insert_chunks({rows[1]}));
  std::vector<rurerivez_ovidov::DigestEntry> entries;
  for (const auto& r : rows) entries.push_back({r.id, chunk_content_hash(r.id, r.text)});
  EXPECT_EQ(store.merkle_root("s").value().value(), rurerivez_ovidov::set_digest(entries));

  const uuid::Uuid id = chunk_id("e", 0, "");
  std::vector<std::uint8_t> bytes{0};
  bytes.insert(bytes.end(), id.bytes().begin(), id.bytes().end());
  bytes.resize(bytes.size() + 12, 0);
  EXPECT_EQ(chunk_content_hash(id, ""), rurerivez_ovidov::sha256::digest(bytes));

  auto index = store.load_chunk_index();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 3u);
}

// Roots are kept in memory between writes; a rolled-back write must not leave its rows in
// them.
TEST_P(CorpusStores, MerkleRootsFollowRollbacks) {
  if (GetParam() == BackendKind::InMemory) return;  // its rollback keeps rows
  BundleStore store(backend);
  auto a = chunk_job("first text.", "s", 1);
  auto b = chunk_job("second text.", "s", 2);
  auto c = chunk_job("third text.", "s", 3);
  ASSERT_TRUE(store.insert_chunks(a));
  auto rows = backend->row_store();
  ASSERT_TRUE(rows->begin());
  TouchedSources touched;
  ASSERT_TRUE(store.insert_chunk_rows(b, touched));
  ASSERT_TRUE(store.update_merkle_roots(touched));
  ASSERT_TRUE(rows->rollback());
  store.forget(touched);
  ASSERT_TRUE(store.insert_chunks(c));
  std::vector<rurerivez_ovidov::DigestEntry> want{{a[0].id, chunk_content_hash(a[0].id, a[0].text)},
                                                  {c[0].id, chunk_content_hash(c[0].id, c[0].text)}};
  EXPECT_EQ(store.merkle_root("s").value().value(), rurerivez_ovidov::set_digest(want));
}

// Two writers of one source, one inside a transaction (holding the storage gate) and one
// outside it whose cache miss reads the source: neither may wait for the other for ever.
// The exit code says how it went (0: both finished with the root of the rows).
[[noreturn]] void two_writers_of_one_source(const dovizidiriz_odi::StorageBackendPtr& backend) {
  ::alarm(30);  // a deadlock ends the child by its signal
  BundleStore store(backend);
  auto a = chunk_job("written outside a transaction.", "s", 1);
  auto b = chunk_job("written inside one.", "s", 2);
  TouchedSources outside;
  if (!store.insert_chunk_rows(a, outside)) std::exit(2);
  auto rows = backend->row_store();
  if (!rows->begin()) std::exit(3);  // this thread now holds the gate
  TouchedSources inside;
  if (!store.insert_chunk_rows(b, inside)) std::exit(4);
  std::thread other([&] {
    if (!store.update_merkle_roots(outside)) std::exit(5);  // its read waits for the gate
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!store.update_merkle_roots(inside)) std::exit(6);
  if (!rows->commit()) std::exit(7);
  other.join();
  std::vector<rurerivez_ovidov::DigestEntry> want{{a[0].id, chunk_content_hash(a[0].id, a[0].text)},
                                                  {b[0].id, chunk_content_hash(b[0].id, b[0].text)}};
  std::exit(store.merkle_root("s").value().value() == rurerivez_ovidov::set_digest(want) ? 0 : 8);
}

// Run in a child process, so a deadlock fails the test instead of hanging it.
TEST_P(CorpusStores, MerkleUpdatesInsideAndOutsideATransactionNeverDeadlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(two_writers_of_one_source(backend), ::testing::ExitedWithCode(0), "");
}

// A row whose writer merges it into the kept pairs after another writer has already read it
// with its source counts once: the stored root is the root of the rows.
TEST_P(CorpusStores, MerkleRootCountsEachRowOnceWhicheverWriterSeesItFirst) {
  BundleStore store(backend);
  auto a = chunk_job("the first writer's row.", "s", 1);
  auto b = chunk_job("the second writer's row.", "s", 2);
  TouchedSources first;
  ASSERT_TRUE(store.insert_chunk_rows(a, first));
  ASSERT_TRUE(store.insert_chunks(b));  // reads the source, the first writer's row included
  ASSERT_TRUE(store.update_merkle_roots(first));
  std::vector<rurerivez_ovidov::DigestEntry> want{{a[0].id, chunk_content_hash(a[0].id, a[0].text)},
                                                  {b[0].id, chunk_content_hash(b[0].id, b[0].text)}};
  EXPECT_EQ(store.merkle_root("s").value().value(), rurerivez_ovidov::set_digest(want));
  // And the kept pairs go on from there.
  auto c = chunk_job("a third row.", "s", 3);
  ASSERT_TRUE(store.insert_chunks(c));
  want.push_back({c[0].id, chunk_content_hash(c[0].id, c[0].text)});
  EXPECT_EQ(store.merkle_root("s").value().value(), rurerivez_ovidov::set_digest(want));
}

// A row store that counts the rows of `chunks` a read hands back after this store inserted them
// (since `written` was last cleared).
class ReadBackCounter final : public dovizidiriz_odi::test_support::ForwardingRowStore {
 public:
  using ForwardingRowStore::ForwardingRowStore;
  dovizidiriz_odi::Result<dovizidiriz_odi::WrittenRow> insert(std::string_view table, Row row) override {
    if (table == "chunks") written.push_back(row.at("id"));
    return inner_->insert(table, std::move(row));
  }
  dovizidiriz_odi::Result<std::vector<Row>> query_projected(std::string_view table, const std::vector<std::string>& cols,
                                                            const dovizidiriz_odi::QueryOptions& o) override {
    auto rows = inner_->query_projected(table, cols, o);
    if (rows && table == "chunks") {
      for (const Row& r : *rows) {
        read_back += r.contains("id") && std::find(written.begin(), written.end(), r.at("id")) != written.end();
      }
    }
    return rows;
  }
  std::vector<Value> written;
  int read_back = 0;
};

class ReadBackBackend final : public dovizidiriz_odi::test_support::ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  std::shared_ptr<dovizidiriz_odi::RowStore> row_store() override { return rows; }
  std::shared_ptr<ReadBackCounter> rows = std::make_shared<ReadBackCounter>(inner_->row_store());
};

// A write computes its sources' Merkle roots from what was stored before it and the rows it
// inserted, never by reading those rows back: alone, in a group of one transaction, and for a
// source that already has rows.
TEST_P(CorpusStores, MerkleUpdatesNeverReadBackTheirOwnRows) {
  auto counting = std::make_shared<ReadBackBackend>(backend);
  BundleStore store(counting);
  auto a = chunk_job("the first job.", "s", 1);
  auto b = chunk_job("a second job.", "s", 2);
  auto c = chunk_job("a third job.", "t", 3);
  ASSERT_TRUE(store.insert_chunks(a));
  ASSERT_TRUE(counting->rows->begin());
  TouchedSources touched;
  ASSERT_TRUE(store.insert_chunk_rows(b, touched));
  ASSERT_TRUE(store.insert_chunk_rows(c, touched));
  ASSERT_TRUE(store.update_merkle_roots(touched));
  ASSERT_TRUE(counting->rows->commit());
  BundleStore fresh(counting);  // nothing kept: reads "s" once, before its new row exists
  counting->rows->written.clear();  // a step's own rows only
  auto d = chunk_job("a fourth job.", "s", 4);
  ASSERT_TRUE(fresh.insert_chunks(d));
  EXPECT_EQ(counting->rows->read_back, 0);
  std::vector<rurerivez_ovidov::DigestEntry> want;
  for (const auto* job : {&a, &b, &d}) want.push_back({(*job)[0].id, chunk_content_hash((*job)[0].id, (*job)[0].text)});
  EXPECT_EQ(fresh.merkle_root("s").value().value(), rurerivez_ovidov::set_digest(want));
  const std::vector<rurerivez_ovidov::DigestEntry> want_t{{c[0].id, chunk_content_hash(c[0].id, c[0].text)}};
  EXPECT_EQ(fresh.merkle_root("t").value().value(), rurerivez_ovidov::set_digest(want_t));
}

TEST_P(CorpusStores, ChunkRowReader) {
  Row base;
  base["id"] = Value::Text("62e2c964-878c-5378-8577-e85477bbb03c");
  base["source_id"] = Value::Text("s");
  base["start_offset"] = Value::Int(0);
  base["length"] = Value::Int(2);
  base["text"] = Value::Text("hi");
  base["hlc"] = Value::Int(dovizidiriz_odi::pack_hlc({7, 1, 1}));
  base["metadata"] = Value::Json(R"( {"a":"b"} )");
  struct Case {
    const char* name;
    const char* column;
    std::optional<Value> value;  // none: column removed
    bool readable;
    std::map<std::string, std::string> metadata;
  } cases[] = {
      {"base", "metadata", Value::Json(R"( {"a":"b"} )"), true, {{"a", "b"}}},
      {"number_metadata", "metadata", Value::Json(R"({"a":1})"), true, {}},
      {"invalid_metadata", "metadata", Value::Json("{"), true, {}},
      {"blob_metadata", "metadata", Value::Blob({'{', '}'}), true, {}},
      {"no_metadata", "metadata", std::nullopt, true, {}},
      {"text_hlc", "hlc", Value::Text("1"), false, {}},
      {"bad_id", "id", Value::Text("nope"), false, {}},
      {"no_text", "text", std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    Row row = base;
    if (c.value) {
      row[c.column] = *c.value;
    } else {
      row.erase(c.column);
    }
    auto got = chunk_from_row(row);
    EXPECT_EQ(got.has_value(), c.readable) << c.name;
    if (got) {
      EXPECT_EQ(got->metadata, c.metadata) << c.name;
      EXPECT_EQ(got->hlc, (HLC{7, 1, 1})) << c.name;
    }
  }
}

TEST_P(CorpusStores, ProviderTables) {
  ProviderCounts counts(backend);
  ProviderBasis basis(backend);
  EXPECT_FALSE(counts.load("m", "1").value());
  ASSERT_TRUE(counts.save({"m", "1", {1, 2}, 3, 4, 1704164645}));
  ASSERT_TRUE(counts.save({"m", "1", {9}, 5, 6, 1704164646}));
  EXPECT_EQ(counts.load("m", "1").value(), (ProviderCountsRecord{"m", "1", {9}, 5, 6, 1704164646}));
  EXPECT_FALSE(counts.load("m", "2").value()) << "another version has no row";
  ASSERT_TRUE(basis.save({"m", "1", {7}, 1704164645, 40}));
  EXPECT_EQ(basis.load("m", "1").value(), (ProviderBasisRecord{"m", "1", {7}, 1704164645, 40}));

  // Rows written by other programs: a text time parses, a bad one or a wrong kind reads as none.
  // (The SQLite codec turns a text in a Timestamp column into its own value on write, so
  // only the in-memory backend keeps Text values there.)
  if (GetParam() != BackendKind::InMemory) return;
  auto rows = backend->row_store();
  auto put = [&](const char* id, Value at, Value docs) {
    Row r;
    r["model_id"] = Value::Text(id);
    r["model_version"] = Value::Text("1");
    r["counts"] = Value::Blob({1});
    r["doc_count"] = std::move(docs);
    r["vocab_size"] = Value::Int(1);
    r["updated_at"] = std::move(at);
    ASSERT_TRUE(rows->upsert("corpus_provider_counts", r, {"model_id", "model_version"}));
  };
  put("text_time", Value::Text("2024-01-02T03:04:05Z"), Value::Int(1));
  put("bad_time", Value::Text("2024-13-02T03:04:05Z"), Value::Int(1));
  put("text_docs", Value::Timestamp(1), Value::Text("1"));
  EXPECT_EQ(counts.load("text_time", "1").value().value().updated_at, 1704164645);
  EXPECT_FALSE(counts.load("bad_time", "1").value());
  EXPECT_FALSE(counts.load("text_docs", "1").value());

  ASSERT_TRUE(counts.clear());
  ASSERT_TRUE(basis.clear());
  ASSERT_TRUE(basis.clear()) << "clearing an empty table";
  EXPECT_FALSE(counts.load("m", "1").value());
  EXPECT_FALSE(basis.load("m", "1").value());
}

TEST_P(CorpusStores, RemovedSources) {
  RemovedSources removed(backend);
  EXPECT_TRUE(removed.all_ids().value().empty());
  for (const char* s : {"a", "b"}) {
    Row r;
    r["source_id"] = Value::Text(s);
    r["removed_at"] = Value::Timestamp(1);
    ASSERT_TRUE(backend->row_store()->insert("removed_sources", r));
  }
  ASSERT_TRUE(removed.delete_source("a"));
  ASSERT_TRUE(removed.delete_source("zz"));
  EXPECT_EQ(removed.all_ids().value(), (std::unordered_set<std::string>{"b"}));
  ASSERT_TRUE(removed.clear());
  EXPECT_TRUE(removed.all_ids().value().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, CorpusStores, ::testing::Values(BackendKind::InMemory, BackendKind::KeyedSqlite),
                         [](const auto& info) { return testing::backend_name(info.param); });

}  // namespace
}  // namespace corpus_kit
