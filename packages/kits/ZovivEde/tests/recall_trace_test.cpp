// The recall trace: adds with the time check, reads by time, marks, pruning and the count.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "failing_backend.hpp"
#include "locus_support.hpp"

namespace zoviv_ede::testing_locus {
namespace {

using ::testing::ElementsAre;

// Puts items into the recall trace through LocusStore and reads them back by id and by time, then
// marks, prunes and counts them. SetUp opens a fresh store_ for each test, so every expected count
// starts from an empty trace. Failed calls matter as much as good ones: a refused batch or a write
// that breaks halfway must leave the table as it was. For the latter, a second store works over
// the same backend_ with failures injected, and store_ then reads what is left.
class RecallTest : public LocusTest {
 protected:
  void SetUp() override {
    store_ = make_store();
    ASSERT_TRUE(store_);
  }
  // The 0.5 is fixed, so equal arguments give equal items, which lets AddReadAndCount compare a
  // whole item read back. The last argument is the word later read as operationalBitmap.
  static RecallTraceItem item(const std::string& id, const std::string& target, const std::string& at,
                              std::uint64_t word = 0) {
    return RecallTraceItem{id, target, at, 0.5, word};
  }
  std::shared_ptr<LocusStore> store_;
};
LOCUS_BACKENDS(RecallTest);

TEST_P(RecallTest, AddReadAndCount) {
  EXPECT_EQ(store_->recall_trace_count().value(), 0u);
  // "b" is stored before the earlier "a", so the order in the reads below comes from the times and
  // not from insertion.
  ASSERT_TRUE(store_->add_recall_trace(item("b", "t", "2024-05-01T09:30:00.000Z")));
  ASSERT_TRUE(store_->record_recall({item("a", "t", "2024-05-01T09:00:00.000Z"), item("c", "u", "2024-05-02T00:00:00.000Z")}));
  ASSERT_TRUE(store_->record_recall({})) << "an empty list stores nothing";
  EXPECT_EQ(store_->get_recall_trace_item("b").value(), item("b", "t", "2024-05-01T09:30:00.000Z"));
  EXPECT_EQ(store_->get_recall_trace_item("none").value(), std::nullopt);
  EXPECT_THAT(ids(store_->recall_trace_since("2024-05-01T09:30:00.000Z")), ElementsAre("b", "c")) << "bound included";
  // Both ends of the window count: "a" sits exactly on the lower bound and "b" on the upper one.
  EXPECT_THAT(ids(store_->recall_trace_window("2024-05-01T09:00:00.000Z", "2024-05-01T09:30:00.000Z")),
              ElementsAre("a", "b"));
  EXPECT_EQ(store_->recall_trace_count().value(), 3u);
  // The result is the number of items removed: "a" at 09:00 goes, while "b", exactly on the bound,
  // stays.
  EXPECT_EQ(store_->prune_recall_trace("2024-05-01T09:30:00.000Z").value(), 1u) << "strictly before";
  // An empty bound leaves nothing out, although an empty recalledAt is refused on the way in.
  EXPECT_THAT(ids(store_->recall_trace_since("")), ElementsAre("b", "c"));
}

TEST_P(RecallTest, StoredTimeIsTheCallersTextOrTheCanonicalForm) {
  ASSERT_TRUE(store_->add_recall_trace(item("z", "t", "2024-05-01T09:30:00Z")));
  // SQLite reads the column back as a time and renders it with milliseconds.
  EXPECT_EQ(store_->get_recall_trace_item("z").value()->recalledAt,
            is_sqlite() ? "2024-05-01T09:30:00.000Z" : "2024-05-01T09:30:00Z");
}

TEST_P(RecallTest, TimesThatAreNoTimeAreRefused) {
  // The last text has the right shape but month 13, so checking the shape alone would not be
  // enough.
  for (const char* bad : {"yesterday", "", "2024-13-01T00:00:00Z"}) {
    auto r = store_->add_recall_trace(item("x", "t", bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), std::string("InvalidContent: recalledAt is not a UTC time: ") + bad);
  }
  // The first item would be accepted by itself; the count of 0 below shows that it is not kept
  // when a later one is refused.
  auto batch = store_->record_recall({item("ok", "t", "2024-05-01T09:00:00.000Z"), item("bad", "t", "noon")});
  ASSERT_FALSE(batch);
  EXPECT_EQ(store_->recall_trace_count().value(), 0u) << "a refused batch stores nothing";
  EXPECT_TRUE(ids(store_->recall_trace_since("")).empty()) << "the table stays readable";
}

TEST_P(RecallTest, Marks) {
  // Each item tests one condition: m1 has another bit set, m2 is already marked, m3 lies on the
  // upper bound, m4 has another target and m5 is too late. That leaves m1 and m3, hence the 2.
  ASSERT_TRUE(store_->record_recall({item("m1", "t", "2024-05-01T01:00:00.000Z", 4),
                                     item("m2", "t", "2024-05-01T02:00:00.000Z", 1),
                                     item("m3", "t", "2024-05-01T03:00:00.000Z"),
                                     item("m4", "u", "2024-05-01T02:00:00.000Z"),
                                     item("m5", "t", "2024-05-03T00:00:00.000Z")}));
  EXPECT_EQ(store_->mark_recalls_for_target("t", "2024-05-01T00:00:00.000Z", "2024-05-01T03:00:00.000Z").value(), 2u)
      << "already marked items are not counted";
  EXPECT_EQ(store_->get_recall_trace_item("m1").value()->operationalBitmap, 5u) << "a mark turns word 4 into 5";
  EXPECT_EQ(store_->get_recall_trace_item("m3").value()->operationalBitmap, 1u);
  EXPECT_EQ(store_->get_recall_trace_item("m4").value()->operationalBitmap, 0u);
  EXPECT_EQ(store_->get_recall_trace_item("m5").value()->operationalBitmap, 0u);
  // Marking by id looks at neither target nor time, so it reaches the m5 that the window missed.
  ASSERT_TRUE(store_->update_recall_trace("m5"));
  EXPECT_EQ(store_->get_recall_trace_item("m5").value()->operationalBitmap, 1u);
  ASSERT_TRUE(store_->update_recall_trace("m5")) << "marking twice is no failure";
  auto missing = store_->update_recall_trace("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "RecallTraceItemNotFound: id='nope'");
}

TEST_P(RecallTest, InjectedFailureLeavesMarksAsTheyWere) {
  ASSERT_TRUE(store_->record_recall({item("a", "t", "2024-05-01T01:00:00.000Z"), item("b", "t", "2024-05-01T02:00:00.000Z")}));
  auto counter = std::make_shared<locus_failing::WriteCounter>();
  auto failing = std::make_shared<locus_failing::FailingBackend>(backend_, counter);
  auto store = LocusStore::make(failing, 1, std::nullopt).value();
  // Opening the store may already have written through the counter, so it is reset here; fail_at
  // then counts from the next write.
  counter->seen = 0;
  counter->fail_at = 2;
  // The bounds "" and "z" enclose both stored times as text, so two marks are due and the second
  // one fails.
  ASSERT_FALSE(store->mark_recalls_for_target("t", "", "z"));
  EXPECT_EQ(store_->get_recall_trace_item("a").value()->operationalBitmap, 0u) << "the first mark is rolled back";
  counter->seen = 0;
  counter->fail_at = 1;
  ASSERT_FALSE(store->update_recall_trace("b"));
  EXPECT_EQ(store_->get_recall_trace_item("b").value()->operationalBitmap, 0u);
}

}  // namespace
}  // namespace zoviv_ede::testing_locus
