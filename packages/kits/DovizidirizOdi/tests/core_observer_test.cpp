/*
 * Checks how change events travel from a publisher to subscribers through in-process channels, and
 * how a row write turns into a content notice. Hub tests subscribe first, publish, then drain the
 * receivers without blocking. A closed receiver stays listed until a publish that would have
 * reached it, so several assertions depend on the exact order of events. The last test drives
 * write_and_notify against a fake row store that records what it was asked to insert.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "observer.hpp"

namespace dovizidiriz_odi {
namespace {

using namespace std::chrono_literals;

// The row id is random on each call, so tests tell events apart by kind or by row content and not
// by id.
ChangeEvent event(const char* table, ChangeKind kind, std::optional<Row> row = std::nullopt) {
  ChangeEvent e;
  e.table = table;
  e.row_id = uuid::Uuid::new_v4();
  e.kind = kind;
  e.row = std::move(row);
  return e;
}

// Takes what is queued and stops at the first empty answer without waiting, so it must run after
// the publishing is done.
std::vector<ChangeKind> drain_kinds(ChangeReceiver& rx) {
  std::vector<ChangeKind> out;
  while (auto e = rx.try_recv()) out.push_back(e->kind);
  return out;
}

TEST(ObserverHub, FiltersByTableAndKind) {
  ObserverHub hub;
  auto jobs = hub.subscribe("queuekit_jobs", {ChangeKind::Insert, ChangeKind::Update});
  // An empty kind set matches nothing, which makes this a subscriber that stays registered but
  // never receives.
  auto none = hub.subscribe("queuekit_jobs", {});
  auto other = hub.subscribe("Queuekit_jobs", {ChangeKind::Insert});
  // Of these four publishes only the insert and the update pass both filters of the first
  // subscriber; the delete fails on kind and "chunks" on table.
  hub.publish(event("queuekit_jobs", ChangeKind::Insert));
  hub.publish(event("queuekit_jobs", ChangeKind::Delete));
  hub.publish(event("queuekit_jobs", ChangeKind::Update));
  hub.publish(event("chunks", ChangeKind::Insert));
  EXPECT_EQ(drain_kinds(jobs), (std::vector<ChangeKind>{ChangeKind::Insert, ChangeKind::Update}));
  EXPECT_TRUE(drain_kinds(none).empty());
  EXPECT_TRUE(drain_kinds(other).empty()) << "table names match byte for byte";
  EXPECT_EQ(hub.subscription_count(), 3u) << "an empty kind set is never removed by a publish";
}

TEST(ObserverHub, EachSubscriberGetsItsOwnCopyInOrder) {
  ObserverHub hub;
  auto a = hub.subscribe("t", {ChangeKind::Insert});
  auto b = hub.subscribe("t", {ChangeKind::Insert});
  for (int i = 0; i < 3; ++i) hub.publish(event("t", ChangeKind::Insert, Row{{"n", Value::Int(i)}}));
  // Reading the first receiver to its end must not take anything from the second, which still sees
  // n = 0, 1, 2.
  for (auto* rx : {&a, &b}) {
    for (int i = 0; i < 3; ++i) {
      auto e = rx->try_recv();
      ASSERT_TRUE(e);
      ASSERT_TRUE(e->row);
      EXPECT_EQ(e->row->at("n"), Value::Int(i));
    }
  }
}

TEST(ObserverHub, DropsClosedSubscribersAtTheNextMatchingPublish) {
  ObserverHub hub;
  auto keep = hub.subscribe("t", {ChangeKind::Insert});
  {
    // Destroying the receiver closes its end, but the hub isn't told, so the count below is still
    // 2.
    auto gone = hub.subscribe("t", {ChangeKind::Insert});
  }
  EXPECT_EQ(hub.subscription_count(), 2u);
  hub.publish(event("other", ChangeKind::Insert));
  EXPECT_EQ(hub.subscription_count(), 2u) << "a publish for another table leaves it";
  hub.publish(event("t", ChangeKind::Delete));
  EXPECT_EQ(hub.subscription_count(), 2u) << "a kind it does not want leaves it";
  // Table and kind both match the closed subscriber now, so this publish tries to deliver to it
  // and drops it: the count goes from 2 to 1.
  hub.publish(event("t", ChangeKind::Insert));
  EXPECT_EQ(hub.subscription_count(), 1u);
  EXPECT_EQ(drain_kinds(keep).size(), 1u);
}

TEST(ObserverHub, ReceiverClosesWhenHubGoes) {
  // Held by pointer so the hub can be destroyed while the receiver is still alive.
  auto hub = std::make_unique<ObserverHub>();
  auto rx = hub->subscribe("t", {ChangeKind::Insert});
  hub->publish(event("t", ChangeKind::Insert));
  hub.reset();
  EXPECT_TRUE(rx.recv()) << "what was sent is still delivered";
  EXPECT_FALSE(rx.recv()) << "then the channel reports closed";
}

TEST(ObserverHub, PublishingNeverWaitsForAReader) {
  ObserverHub hub;
  auto rx = hub.subscribe("t", {ChangeKind::Insert});
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) hub.publish(event("t", ChangeKind::Insert));
  });
  // Nothing is read until the writer has finished. If publishing waited for room in a bounded
  // queue, this join would never return.
  writer.join();
  int n = 0;
  while (rx.try_recv()) ++n;
  EXPECT_EQ(n, 1000);
}

TEST(HubObserverTest, BlobAndContentChannels) {
  auto hub = std::make_shared<ObserverHub>();
  auto blobs = std::make_shared<BlobNoticeList>();
  HubObserver in_memory(hub, blobs);
  // With a null notice list there is no source of blob events, so subscribe_all has nothing to
  // register with.
  HubObserver sqlite(hub, nullptr);

  auto closed_blobs = sqlite.subscribe_all();
  // The time limit keeps the test from hanging if the channel were left open; a plain recv would
  // wait without end.
  EXPECT_FALSE(closed_blobs.recv_for(1s)) << "SQLite has no blob notices";
  EXPECT_FALSE(sqlite.subscribe_content().recv_for(1s));
  EXPECT_FALSE(in_memory.subscribe_content().recv_for(1s));

  auto blob_rx = in_memory.subscribe_all();
  // Broadcasting goes straight to the shared list, and the receiver obtained through the observer
  // sees it. A put carries its bytes, a delete carries none.
  blobs->broadcast(BlobChangeEvent{"k", Bytes{1, 2}, BlobChangeKind::Put});
  blobs->broadcast(BlobChangeEvent{"k", std::nullopt, BlobChangeKind::Delete});
  auto put = blob_rx.try_recv();
  ASSERT_TRUE(put);
  EXPECT_EQ(put->bytes, (Bytes{1, 2}));
  auto del = blob_rx.try_recv();
  ASSERT_TRUE(del);
  EXPECT_EQ(del->kind, BlobChangeKind::Delete);
  EXPECT_FALSE(del->bytes);

  auto rows = in_memory.subscribe("t", {ChangeKind::Update});
  ASSERT_TRUE(rows);
  hub->publish(event("t", ChangeKind::Update));
  EXPECT_TRUE(rows->try_recv());

  { auto dropped = in_memory.subscribe_all(); }
  // The list holds two receivers here, blob_rx and the one just dropped. The broadcast removes the
  // closed one and leaves 1.
  blobs->broadcast(BlobChangeEvent{"x", std::nullopt, BlobChangeKind::Delete});
  EXPECT_EQ(blobs->size(), 1u) << "a closed blob subscriber is removed on broadcast";
}

// A row store that records inserts and can be told to refuse them.
class RecordingStore final : public RowStore {
 public:
  std::vector<Row> inserted;
  bool refuse = false;
  Result<WrittenRow> insert(std::string_view table, Row row) override {
    // The refusal comes before the row is stored, so a refused insert leaves no trace in the
    // inserted list.
    if (refuse) return std::unexpected(StorageError{StorageError::DuplicateKey{std::string(table), "k"}});
    inserted.push_back(std::move(row));
    return WrittenRow{std::string(table), uuid::Uuid::new_v4()};
  }
  Result<WrittenRow> upsert(std::string_view, Row, const std::vector<std::string>&) override { return fail(); }
  Result<std::uint64_t> update(std::string_view, Row, const Predicate&) override { return fail(); }
  Result<std::uint64_t> remove(std::string_view, const Predicate&) override { return fail(); }
  Result<std::vector<Row>> query(std::string_view, const QueryOptions&) override { return fail(); }
  Result<std::vector<Row>> query_projected(std::string_view, const std::vector<std::string>&,
                                           const QueryOptions&) override {
    return fail();
  }
  Result<std::uint64_t> count(std::string_view, const std::optional<Predicate>&) override { return fail(); }
  Result<SkippedRows> query_projected_skip_corrupt(std::string_view, const std::vector<std::string>&,
                                                   const QueryOptions&) override {
    return fail();
  }
  Result<SkippedRows> query_skip_corrupt(std::string_view, const QueryOptions&) override { return fail(); }
  // The transaction calls succeed and do nothing, so rows recorded by insert stay recorded even
  // after a rollback.
  Status begin() override { return {}; }
  Status commit() override { return {}; }
  Status rollback() override { return {}; }

 private:
  // Returns a bare std::unexpected because that converts to a Result of whatever value type,
  // letting one helper serve all the unused methods.
  static std::unexpected<StorageError> fail() { return std::unexpected(StorageError::backend("unused")); }
};

TEST(WriteAndNotify, HashesTrackedRowsAndAnnouncesChanges) {
  auto store = std::make_shared<RecordingStore>();
  auto notices = std::make_shared<ContentNoticeList>();
  ContentHash h_new{};
  h_new.fill(7);
  ContentHash h_old{};
  h_old.fill(1);
  // The writer gets the store, the list of tracked tables, a function computing a row's new hash,
  // one looking up the previous hash, and the list to announce on. Both functions return fixed
  // values, so the notice can be compared exactly.
  ContentHashWriter w{store, {"chunks"}, [&](std::string_view, const uuid::Uuid&, const Row&) { return h_new; },
                      [&](std::string_view, const uuid::Uuid&) { return std::optional<ContentHash>(h_old); },
                      notices};
  auto rx = notices->register_receiver();
  const auto id = uuid::Uuid::new_v4();

  // The caller's own content_hash, the text "x", must be overwritten by the computed hash stored
  // as a blob.
  ASSERT_TRUE(write_and_notify(w, "chunks", Row{{"id", Value::Uuid(id)}, {"content_hash", Value::Text("x")}}));
  ASSERT_EQ(store->inserted.size(), 1u);
  EXPECT_EQ(store->inserted[0].at("content_hash"), Value::Blob(Bytes(h_new.begin(), h_new.end())));
  auto n = rx.try_recv();
  ASSERT_TRUE(n);
  // The store returns a random id of its own, so equality here shows the notice takes its id from
  // the row.
  EXPECT_EQ(n->row_id, id);
  EXPECT_EQ(n->previous_hash, h_old);
  EXPECT_EQ(n->new_hash, h_new);

  // The table is tracked, but an id that isn't a Uuid value gives nothing to announce under. The
  // row is still inserted, without a hash.
  ASSERT_TRUE(write_and_notify(w, "chunks", Row{{"id", Value::Text("not a uuid")}}));
  EXPECT_FALSE(store->inserted[1].contains("content_hash"));
  // Here the id is fine but the table isn't in the tracked list, so the row again goes through
  // without a hash.
  ASSERT_TRUE(write_and_notify(w, "other", Row{{"id", Value::Uuid(id)}}));
  EXPECT_FALSE(store->inserted[2].contains("content_hash"));
  EXPECT_FALSE(rx.try_recv()) << "untracked writes announce nothing";

  store->refuse = true;
  auto failed = write_and_notify(w, "chunks", Row{{"id", Value::Uuid(id)}});
  ASSERT_FALSE(failed);
  // The store's error reaches the caller with its kind intact.
  EXPECT_EQ(failed.error().kind(), StorageErrorKind::DuplicateKey);
  EXPECT_FALSE(rx.try_recv()) << "a failed insert announces nothing";
}

}  // namespace
}  // namespace dovizidiriz_odi
