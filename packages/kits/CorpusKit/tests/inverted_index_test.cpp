/*
 * Checks the inverted index, which maps terms to items with counts and keeps a length per item.
 * The parameterized tests run on an in-memory and a keyed SQLite backend and expect the same
 * results from both; two plain tests cover behaviour of a single backend. Data goes in through
 * single items, groups, or shards that are filled, finished and then merged. Transactions, failed
 * merges and the abandon flag are judged by what can still be read afterwards.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <span>
#include <thread>
#include <tuple>

#include "inverted_index.hpp"
#include "index_store.hpp"
#include "test_support.hpp"

namespace corpus_kit {
namespace {

using testing::BackendKind;
using Postings = std::vector<std::pair<std::string, std::int64_t>>;

// Each test gets its own directory, backend and index. A failed assertion in SetUp makes
// GoogleTest skip the test body, so the tests use index without a null check.
class InvertedIndex : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    backend = testing::make_backend(GetParam(), dir);
    auto opened = InvertedIndexStore::open(*backend);
    ASSERT_TRUE(opened) << opened.error().text;
    index = std::move(*opened);
  }
  // Members are destroyed in reverse order, so the index goes before its backend and both go
  // before the directory. Keep this order.
  platform::TempDir dir;
  dovizidiriz_odi::StorageBackendPtr backend;
  std::unique_ptr<InvertedIndexStore> index;
};

TEST_P(InvertedIndex, IndexItemReplacesPostings) {
  ASSERT_TRUE(index->index_item("i1", {"a", "a", "b"}));
  // Repeated tokens collapse into one posting with a count, while the length counts every token:
  // a, a, b gives a count of 2 for a, 1 for b, and a length of 3.
  EXPECT_EQ(index->postings("a").value(), (Postings{{"i1", 2}}));
  EXPECT_EQ(index->postings("b").value(), (Postings{{"i1", 1}}));
  EXPECT_EQ(index->length_of("i1").value(), 3);
  ASSERT_TRUE(index->index_item("i1", {"c"}));
  EXPECT_TRUE(index->postings("a").value().empty());
  EXPECT_EQ(index->length_of("i1").value(), 1);
  ASSERT_TRUE(index->index_item("i1", {}));
  // An item without tokens has no length at all, rather than a length of 0.
  EXPECT_EQ(index->length_of("i1").value(), std::nullopt);
  EXPECT_EQ(index->stats().value().postings, 0u);
  ASSERT_TRUE(index->index_item("i2", {"x"}));
  // This read comes before clear() on purpose, so that a cached result exists which the clear must
  // discard.
  EXPECT_EQ(index->stats().value().items, 1u);
  ASSERT_TRUE(index->clear());
  EXPECT_EQ(index->stats().value().items, 0u) << "a write empties the cached view";
}

// A transaction belongs to the thread that began it: another thread's write waits for its
// end instead of joining it, so a rollback takes only the owner's postings with it.
// A group written at once leaves what index_item per entry in turn leaves: an id given twice
// keeps its last tokens, an empty token list removes the item, stored items are replaced.
TEST_P(InvertedIndex, IndexItemsMatchesIndexItemInTurn) {
  // i3 appears twice, and only d and a from its second entry may survive. The empty i2 and the new
  // tokens of i1 act on items stored beforehand.
  const std::vector<IndexItem> group = {{"i3", {"b", "a", "b"}}, {"i1", {"c"}},      {"i2", {}},
                                        {"i3", {"d", "a"}},      {"i4", {"a", "e"}}, {"i0", {"e", "e", "e"}}};
  platform::TempDir other_dir;
  auto other_backend = testing::make_backend(GetParam(), other_dir);
  auto one_by_one = InvertedIndexStore::open(*other_backend).value();
  for (auto* store : {index.get(), one_by_one.get()}) {
    // Both stores start from the same two items, so the group has something to replace and
    // something to remove.
    ASSERT_TRUE(store->index_item("i1", {"a", "z"}));
    ASSERT_TRUE(store->index_item("i2", {"y"}));
  }
  ASSERT_TRUE(index_items(*index, group));
  for (const auto& item : group) ASSERT_TRUE(one_by_one->index_item(item.item_id, item.tokens));
  for (const char* term : {"a", "b", "c", "d", "e", "y", "z"}) {
    EXPECT_EQ(index->postings(term).value(), one_by_one->postings(term).value()) << term;
  }
  for (const char* item : {"i0", "i1", "i2", "i3", "i4"}) {
    EXPECT_EQ(index->length_of(item).value(), one_by_one->length_of(item).value()) << item;
  }
  // A fixed expectation as well, since two stores with the same mistake would still agree. i1 has
  // lost its a, and i3 counts it once, from its last entry.
  EXPECT_EQ(index->postings("a").value(), (Postings{{"i3", 1}, {"i4", 1}}));
  const auto a = index->stats().value();
  const auto b = one_by_one->stats().value();
  // Four items remain: i0 with 3 tokens, i1 with 1, i3 with 2 and i4 with 2, for a total length of
  // 8.
  EXPECT_EQ(std::tie(a.items, a.postings, a.total_length), std::tie(b.items, b.postings, b.total_length));
}

TEST_P(InvertedIndex, TransactionsBelongToTheirThread) {
  auto tx = IndexTransaction::begin(*index);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(index->index_item("mine", {"a"}));
  std::atomic<bool> other_done{false};
  std::thread other([&] {
    EXPECT_TRUE(index->index_item("theirs", {"a"}));
    other_done = true;
  });
  // The pause gives the other thread time to reach its write. On a slow machine it may be too
  // short to expose a write that does not wait, but it cannot make correct code fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // This must stay a non-fatal check: returning here would destroy a joinable std::thread, which
  // terminates the program.
  EXPECT_FALSE(other_done) << "the other thread's write must wait for the open transaction";
  { auto dropped = std::move(*tx); }  // rolls back
  // Join only after the rollback, because the other thread is waiting for this transaction to end.
  other.join();
  EXPECT_EQ(index->postings("a").value(), (Postings{{"theirs", 1}}));
}

TEST_P(InvertedIndex, ShardsCreateFinishMerge) {
  const std::string path = dir.file("import-shard-e.sqlite-w0.sqlite");
  ASSERT_TRUE(index->index_item("i1", {"a", "z"}));
  auto w = index->create_shard(path);
  ASSERT_TRUE(w) << w.error().text;
  // A shard takes terms that are already counted, plus the item's length, unlike index_item, which
  // gets raw tokens.
  w->add_item("i1", {{"a", 5}}, 5);
  w->add_item("i2", {{"b", 1}, {"a", 1}}, 2);
  auto finished = ShardWriter::finish(std::move(*w));
  ASSERT_TRUE(finished) << finished.error().text;
  EXPECT_EQ(*finished, path);
  // Merging the same shard twice must change nothing: i1 keeps a count of 5 for a, not 10. The
  // second round also needs the file to survive the first merge.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(index->merge_shard(path)) << round;
    EXPECT_EQ(index->postings("a").value(), (Postings{{"i1", 5}, {"i2", 1}})) << round;
    EXPECT_EQ(index->postings("z").value(), (Postings{{"i1", 1}})) << "the merge replaces rows, it deletes none";
    EXPECT_EQ(index->length_of("i1").value(), 5);
  }
  // An existing file is never reused.
  auto again = index->create_shard(path);
  ASSERT_FALSE(again);
  // 14 is SQLITE_CANTOPEN.
  EXPECT_EQ(again.error().code, 14);
  EXPECT_NE(again.error().text.find("import shard exclusive-create failed at " + path + ": File exists"),
            std::string::npos)
      << again.error().text;
  EXPECT_NE(again.error().text.find("(existing file = concurrent import collision, not reused)"), std::string::npos);
  remove_sqlite_files(path);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A shard whose batch fails is rolled back and detached: the index takes later transactions.
TEST_P(InvertedIndex, FailedMergeLeavesNoOpenTransaction) {
  const std::string path = dir.file("broken.sqlite");
  {
    auto w = index->create_shard(path);
    ASSERT_TRUE(w);
    w->add_item("i1", {{"a", 1}}, 1);
    ASSERT_TRUE(ShardWriter::finish(std::move(*w)));
    // The finished shard is reopened and loses its table of lengths, so its postings can still be
    // read but the merge cannot complete. The scope closes this connection before the merge
    // starts.
    auto conn = IndexConnection::open(*backend, {.file = path, .scratch = true, .page_cache_kib = std::nullopt});
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec("DROP TABLE iix_doclens"));
  }
  EXPECT_FALSE(index->merge_shard(path));
  EXPECT_TRUE(index->postings("a").value().empty()) << "the half-merged postings are rolled back";
  auto tx = IndexTransaction::begin(*index);
  ASSERT_TRUE(tx) << "a transaction was left open";
  ASSERT_TRUE(index->index_item("i9", {"q"}));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(index->length_of("i9").value(), 1);
}

// Once the abandon flag is up, ingest writes stop with SQLITE_INTERRUPT and their transaction
// rolls back, leaving what was committed before; clearing the index is not stopped.
TEST_P(InvertedIndex, AbandonStopsIngestWritesAndTheirTransactionRollsBack) {
  std::atomic<bool> abandon{false};
  // The index keeps the pointer, so later changes to the flag take effect without another call.
  index->set_abandon_flag(&abandon);
  std::vector<IndexItem> items;
  for (int i = 0; i < 3000; ++i) items.push_back({"item-" + std::to_string(i), {"t" + std::to_string(i % 7), "common"}});
  // These ten items are committed before the flag goes up and form the baseline for the later
  // counts.
  ASSERT_TRUE(index_items(*index, std::span(items).first(10)));
  {
    auto tx = IndexTransaction::begin(*index);
    ASSERT_TRUE(tx);
    // Raised after the transaction has begun, so it is the writes that are refused and not the
    // begin.
    abandon = true;
    auto r = index_items(*index, items);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, SQLITE_INTERRUPT);
    auto one = index->index_item("late", {"x"});
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().code, SQLITE_INTERRUPT);
  }  // rolled back
  EXPECT_EQ(index->stats().value().items, 10u) << "the earlier commit stays, nothing of the stopped one";
  {
    // The flag is still up here: creating, filling and finishing a shard go through, and only the
    // merge into the index is refused.
    auto shard = index->create_shard(dir.file("shard.sqlite"));
    ASSERT_TRUE(shard);
    shard->add_item("s1", {{"z", 1}}, 1);
    auto path = ShardWriter::finish(std::move(*shard));
    ASSERT_TRUE(path);
    EXPECT_FALSE(index->merge_shard(*path));
  }
  EXPECT_EQ(index->stats().value().items, 10u);
  ASSERT_TRUE(index->clear());
  EXPECT_EQ(index->stats().value().postings, 0u);
  abandon = false;
  ASSERT_TRUE(index->index_item("again", {"x"})) << "a mount after a failed destroy writes again";
  // The flag is a local variable while the index belongs to the fixture and outlives it, so the
  // pointer must be withdrawn before the test returns.
  index->set_abandon_flag(nullptr);
}

// Runs every TEST_P above once per backend, with the backend's name in the test name.
INSTANTIATE_TEST_SUITE_P(Backends, InvertedIndex, ::testing::Values(BackendKind::InMemory, BackendKind::KeyedSqlite),
                         [](const auto& info) { return testing::backend_name(info.param); });

// The index reaches the estate file only at its own name: a symbolic link planted there after
// the estate opened is refused, not followed.
TEST(InvertedIndexFile, RefusesASymbolicLinkAtTheEstateName) {
  platform::TempDir dir;
  auto backend = testing::sqlite_estate(dir.file("estate.sqlite"));
  // Opening works before the swap, and the temporary index is closed again at the end of this
  // statement.
  ASSERT_TRUE(InvertedIndexStore::open(*backend));
  std::filesystem::rename(dir.file("estate.sqlite"), dir.file("real.sqlite"));
  // The link leads to the same valid database, so only the link itself can explain the refusal.
  std::filesystem::create_symlink(dir.file("real.sqlite"), dir.file("estate.sqlite"));
  EXPECT_FALSE(InvertedIndexStore::open(*backend));
}

TEST(InvertedIndexMemory, EmptyAtEveryOpen) {
  auto backend = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  {
    auto index = InvertedIndexStore::open(*backend);
    ASSERT_TRUE(index);
    // The scope then closes this index while the backend lives on, so the second open shows that
    // the items do not outlast the index.
    ASSERT_TRUE((*index)->index_item("i", {"a"}));
  }
  auto index = InvertedIndexStore::open(*backend);
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)->stats().value().items, 0u);
}

}  // namespace
}  // namespace corpus_kit
