// Change records: emitting a record, the expunge-orphan events and a row's history.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DezaradudIrodo/simhash.hpp"
#include "ZovivEde/node_store.hpp"
#include "locus_support.hpp"

namespace zoviv_ede::testing_locus {
namespace {

// Follows what the store records about a drawer as it is captured, changed and expunged. SetUp
// builds an estate root, a wing and a room, each needing the id of the one before, and fresh()
// makes drawers for that room. The tests then act on a drawer and read its events back through
// row_history, which takes UUID row ids only.
class ChangeRecordTest : public LocusTest {
 protected:
  void SetUp() override {
    store_ = make_store(kNow);
    ASSERT_TRUE(store_);
    NodeStore nodes(backend_);
    auto root = nodes.ensure_root("Estate", 1).value();
    auto wing = nodes.get_or_create("W", root.id, 1).value();
    room_ = nodes.get_or_create("R", wing.id, 1).value();
  }
  Drawer fresh() { return sample_drawer(Uuid::new_v4().to_string(), room_.id.to_string(), kNow); }

  std::shared_ptr<LocusStore> store_;
  Node room_;
};
LOCUS_BACKENDS(ChangeRecordTest);

TEST_P(ChangeRecordTest, HistoryAfterCaptureAndVerbs) {
  Drawer d = fresh();
  ASSERT_TRUE(store_->capture(d, kNow));
  ASSERT_TRUE(store_->reanchor(d.id, std::nullopt, std::nullopt, LatticeAnchor{"004", {}, {}, {}}, "bob", "checked", kNow + 5));
  // Its clock reading is 105 behind the previous call, and it passes no new value at all. It still
  // adds a third event, and that event must sort after the second.
  ASSERT_TRUE(store_->reanchor(d.id, std::nullopt, std::nullopt, std::nullopt, "bob", std::nullopt, kNow - 100));
  auto history = store_->row_history(d.id);
  ASSERT_TRUE(history) << history.error().display();
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[0].verb, "capture");
  EXPECT_FALSE((*history)[0].before.has_value()) << "a capture has no before words";
  EXPECT_EQ((*history)[1].verb, "mutate");
  ASSERT_TRUE((*history)[1].before.has_value());
  // The record holds the 64-bit FNV-1a hash of the anchor code, not its text.
  EXPECT_EQ((*history)[1].after_lattice_anchor, dezaradud_irodo::fnv1a64("004"));
  EXPECT_EQ((*history)[1].reason, std::optional<std::string>("checked"));
  EXPECT_LT((*history)[1].hlc, (*history)[2].hlc) << "a clock reading behind the last still moves forward";
  // A well-formed id without events gives an empty history, while a malformed id is an error.
  EXPECT_TRUE(store_->row_history(Uuid::new_v4().to_string()).value().empty());
  auto bad = store_->row_history("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "InvalidContent: rowID is not a UUID: nope");
}

TEST_P(ChangeRecordTest, EmitTwiceKeepsOneEvent) {
  Drawer d = fresh();
  ASSERT_TRUE(store_->capture(d, kNow));
  const ChangeRecord first = store_->row_history(d.id).value().at(0);
  // The record carries the event id already stored, so emitting it again succeeds and adds
  // nothing.
  ASSERT_TRUE(store_->emit_change_record(first));
  EXPECT_EQ(store_->row_history(d.id).value().size(), 1u);
  // Builds a new event from the first one: it keeps the after words but gets its own event id, so
  // it is not dropped as a repeat.
  ASSERT_TRUE(store_->emit_expunge_orphan(first, "sweeper", kNow));
  auto history = store_->row_history(d.id).value();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].verb, "expungeOrphan");
  EXPECT_EQ(history[1].actor, "sweeper");
  EXPECT_EQ(history[1].after, first.after);
  EXPECT_NE(history[1].event_id, first.event_id);
}

TEST_P(ChangeRecordTest, DrawerExpungeOrphanTakesItOutOfTheTombstoneList) {
  Drawer d = fresh();
  d.udcCode = "004";
  d.adjectiveBitmap = 33;
  d.tombstonedAt = kNow;
  // The row is written without a capture, so its history starts empty and the single event found
  // below comes from the expunge call.
  put_drawer(d);
  ASSERT_EQ(store_->tombstoned_drawers().value().size(), 1u);
  ASSERT_TRUE(store_->emit_drawer_expunge_orphan(d.id, "sweeper", kNow));
  EXPECT_TRUE(store_->tombstoned_drawers().value().empty());
  auto history = store_->row_history(d.id).value();
  ASSERT_EQ(history.size(), 1u);
  // The after words come from the stored drawer: its adjective bitmap of 33 is the first of them.
  EXPECT_EQ(history[0].after[0], 33u);
  EXPECT_EQ(history[0].after_lattice_anchor, dezaradud_irodo::fnv1a64("004"));
  EXPECT_FALSE(history[0].before.has_value());
  struct Case {
    std::string id;
    std::string text;
  };
  const std::string missing = Uuid::new_v4().to_string();
  // A malformed id and a valid but unknown one fail with different errors, so a caller can tell
  // them apart.
  for (const Case& c : {Case{"x", "InvalidContent: drawerId is not a UUID: x"},
                        Case{missing, "DrawerNotFound: id='" + missing + "'"}}) {
    auto r = store_->emit_drawer_expunge_orphan(c.id, "sweeper", kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

}  // namespace
}  // namespace zoviv_ede::testing_locus
