// Drawer reads, container fingerprints and the wing and room summaries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "RaravuvudirLib/global.hpp"
#include "RaravuvudirLibTesting/capturing_sink.hpp"
#include "ZovivEde/node_store.hpp"
#include "locus_support.hpp"
#include "node_tree.hpp"

namespace zoviv_ede::testing_locus {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Checks what the store derives from drawers and nodes: listings, fingerprint words per container,
// and counts per wing and room. Tests place drawers through drawer_in or put_drawer, which write
// rows directly and leave the fingerprints alone. Fingerprint rows therefore change only when a
// test folds bits in or asks for a refresh, while the summaries reflect the nodes and drawers as
// they stand. Some tests edit rows in place to reach corrupt or tombstoned states, and two use
// many threads or thousands of rows.
class PalaceTest : public PlaceTest {
 protected:
  Drawer drawer_in(const Node& place, std::uint64_t adjective, bool tombstoned = false) {
    // The counter rises before use, so drawers made here get distinct filing times from 101 on.
    Drawer d = sample_drawer(Uuid::new_v4().to_string(), place.id.to_string(), ++filed_);
    d.adjectiveBitmap = adjective;
    if (tombstoned) d.tombstonedAt = 5;
    put_drawer(d);
    return d;
  }

  std::int64_t filed_ = 100;
};
LOCUS_BACKENDS(PalaceTest);

using CountingSink = raravuvudir_lib::test_support::CapturingSink;

TEST_P(PalaceTest, DrawerReads) {
  const Node w = wing("W");
  const Node r = room(w, "R");
  EXPECT_EQ(*store_->get_drawer("nothing"), std::nullopt);
  Drawer b = sample_drawer("b", r.id.to_string(), 10);
  Drawer a = sample_drawer("a", r.id.to_string(), 10);
  Drawer c = sample_drawer("c", r.id.to_string(), 5);
  c.tombstonedAt = 7;
  // The rows go in as b, a, c. The expected order is c, filed at 5, then a and b, which tie at 10
  // and fall back to the id.
  for (const Drawer& d : {b, a, c}) put_drawer(d);
  auto sink = std::make_shared<CountingSink>();
  auto previous = raravuvudir_lib::install_sink(sink, true);
  auto all = store_->all_drawers();
  // The earlier sink goes back before the first assertion, since a failed ASSERT returns at once
  // and would leave the capturing sink installed for later tests.
  raravuvudir_lib::install_sink(previous, false);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], c) << "filing time first, then id; tombstoned drawers included";
  EXPECT_EQ((*all)[1], a);
  EXPECT_EQ((*all)[2], b);
  ASSERT_EQ(sink->samples.size(), 2u);
  EXPECT_EQ(sink->samples[1].name, "zovivede.drawer.query_result_count");
  EXPECT_EQ(sink->samples[1].value, 3.0);
  EXPECT_EQ(sink->samples[1].tags.at("query"), "all");
  EXPECT_EQ(sink->samples[1].tags.at("estate"), store_->estate_uuid().to_string());
  EXPECT_EQ(store_->get_drawer("c").value(), c);
  EXPECT_EQ(*store_->get_drawer("C"), std::nullopt) << "ids compare as text";
  // One unreadable column separates the three reads: the full scan logs the row and skips it, the
  // id listing still includes it, and get_drawer reports it as corrupt.
  ASSERT_TRUE(backend_->row_store()->update("drawers", Row{{"lineageID", Value::Text("bad")}}, eq_text("drawers", "id", "a")));
  ::testing::internal::CaptureStderr();
  auto skipped = store_->all_drawers();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->size(), 2u);
  EXPECT_NE(err.find("in all_drawers scan (table='drawers' column='lineageID' stored_text='bad')"), std::string::npos);
  EXPECT_THAT(store_->all_drawer_ids().value(), UnorderedElementsAre("a", "b", "c"));
  EXPECT_EQ(store_->get_drawer("a").error().display(),
            "CorruptStoredValue: table='drawers' column='lineageID' stored_text='bad'");
}

TEST_P(PalaceTest, FoldsOrIntoRoomAndWingRows) {
  EXPECT_TRUE(store_->container_fingerprints().value().empty());
  EXPECT_EQ(*store_->container_fingerprint("W", "R"), std::nullopt);
  ASSERT_TRUE(store_->fold_container_fingerprint("W", "R", 1, 2, 4, 10));
  // The second fold is ORed into the first: 1 | 8 gives 9, while 2 and 4 stay because the new
  // words are 0. The same words go to the wing row, which is stored under an empty room name.
  ASSERT_TRUE(store_->fold_container_fingerprint("W", "R", 8, 0, 0, 20));
  EXPECT_EQ(store_->container_fingerprint("W", "R").value(), (ContainerBits{9, 2, 4}));
  EXPECT_EQ(store_->container_fingerprint("W", "").value(), (ContainerBits{9, 2, 4}));
  // The listing holds room rows only; the wing row is reached by asking for the empty room name.
  EXPECT_THAT(store_->container_fingerprints().value(), ElementsAre(ContainerFingerprint{"W", "R", 9, 2, 4}));
  // The raw query also sees the wing row, so the loop checks that the later fold stamped both rows
  // with 20.
  auto stamped = backend_->row_store()->query("container_fingerprints", QueryOptions::all()).value();
  for (const Row& r : stamped) EXPECT_EQ(read_int(r, "updatedAt"), 20);
  // A room row without a wing row: the wing row gets exactly the folded words.
  ASSERT_TRUE(backend_->row_store()->remove("container_fingerprints", eq_text("container_fingerprints", "room", "")));
  // The room row still carries 9 from before, yet the new wing row starts at 16 alone: a fold does
  // not rebuild the wing from its rooms.
  ASSERT_TRUE(store_->fold_container_fingerprint("W", "R", 16, 0, 0, 30));
  EXPECT_EQ(store_->container_fingerprint("W", "").value(), (ContainerBits{16, 0, 0}));
}

TEST_P(PalaceTest, RefreshRebuildsRoomsAndDerivesWingsFromTheirRooms) {
  const Node w = wing("W");
  const Node r = room(w, "R");
  const Node q = room(w, "Q");
  // The two live drawers give 1 | 2 = 3, and the tombstoned 4 is left out. With 8 from the other
  // room, the wing row becomes 3 | 8 = 11.
  drawer_in(r, 1);
  drawer_in(r, 2);
  drawer_in(r, 4, /*tombstoned=*/true);
  drawer_in(q, 8);
  drawer_in(w, 32);                                        // directly under the wing: ("Estate", "W")
  put_drawer(sample_drawer("lost", Uuid::new_v4().to_string()));  // under no node: in no row
  // Stale bits the rebuild must clear from the wing row.
  ASSERT_TRUE(store_->fold_container_fingerprint("W", "R", 64, 0, 0, 1));
  ASSERT_TRUE(store_->refresh_container_fingerprints(50));
  EXPECT_EQ(store_->container_fingerprint("W", "R").value(), (ContainerBits{3, 0, 0}));
  EXPECT_EQ(store_->container_fingerprint("W", "Q").value(), (ContainerBits{8, 0, 0}));
  EXPECT_EQ(store_->container_fingerprint("W", "").value(), (ContainerBits{11, 0, 0})) << "the OR of the room rows";
  EXPECT_EQ(store_->container_fingerprint("Estate", "W").value(), (ContainerBits{32, 0, 0}));
  // The three room rows are (W, R), (W, Q) and (Estate, W).
  EXPECT_EQ(store_->container_fingerprints().value().size(), 3u);
  // A room whose last live drawer went keeps its row.
  ASSERT_TRUE(backend_->row_store()->update("drawers", Row{{"tombstonedAt", Value::Timestamp(9)}},
                                            eq_text("drawers", "parent_node_id", q.id.to_string())));
  ASSERT_TRUE(store_->refresh_container_fingerprints(60));
  EXPECT_EQ(store_->container_fingerprint("W", "Q").value(), (ContainerBits{8, 0, 0}));
}

TEST_P(PalaceTest, ConcurrentFoldsLoseNoBit) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        (void)store_->fold_container_fingerprint("W", "R", 1ull << (t * 8 + i), 0, 0, 5);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store_->container_fingerprint("W", "R").value(), (ContainerBits{~0ull, 0, 0}));
  EXPECT_EQ(store_->container_fingerprint("W", "").value(), (ContainerBits{~0ull, 0, 0}));
}

TEST_P(PalaceTest, Summaries) {
  EXPECT_TRUE(store_->wing_summaries().value().empty());
  const Node alpha = wing("alpha");
  const Node zeta = wing("Zeta");
  wing("Empty");
  const Node a1 = room(alpha, "z");
  room(alpha, "a");
  // Room "z" ends with a count of 4: these three drawers and the one with adjective 33. The drawer
  // with a tombstone time is not counted.
  for (int i = 0; i < 3; ++i) drawer_in(a1, 0);
  drawer_in(a1, 33);  // a tombstoned state with no tombstone time still counts
  drawer_in(a1, 0, true);
  drawer_in(alpha, 0);  // under the wing itself: in no count
  const Node ab = wing("ab");
  room(ab, "a");
  const Node gone = room(zeta, "gone");
  drawer_in(gone, 0);
  // Tombstoning the room's node removes both the room and its live drawer from the counts, so Zeta
  // shows 0 and 0.
  ASSERT_TRUE(backend_->row_store()->update("nodes", Row{{"tombstoned_hlc", Value::Int(1)}},
                                            eq_text("nodes", "id", gone.id.to_string())));
  auto wings = store_->wing_summaries();
  ASSERT_TRUE(wings);
  // Names sort by bytes, so the capitals E and Z come before lower-case a, and "ab" comes before
  // "alpha".
  EXPECT_THAT(*wings, ElementsAre(WingSummary{"Empty", 0, 0}, WingSummary{"Zeta", 0, 0}, WingSummary{"ab", 0, 1},
                                  WingSummary{"alpha", 4, 2}));
  EXPECT_EQ(store_->all_wing_summaries().value(), *wings);
  EXPECT_THAT(store_->room_summaries(std::nullopt).value(),
              ElementsAre(RoomSummary{"ab", "a", 0}, RoomSummary{"alpha", "a", 0}, RoomSummary{"alpha", "z", 4}));
  // The filter is matched by the folded lookup name, so case and outer spaces do not matter, and
  // an unknown wing gives an empty list rather than an error.
  EXPECT_THAT(store_->room_summaries("  ALPHA ").value(),
              ElementsAre(RoomSummary{"alpha", "a", 0}, RoomSummary{"alpha", "z", 4}));
  EXPECT_TRUE(store_->room_summaries("nowhere").value().empty());
}

TEST_P(PalaceTest, ThousandsOfRoomsRefreshAndSummarise) {
  const Node w = wing("W");
  std::vector<std::string> rooms;
  ASSERT_TRUE(in_transaction_status(*backend_, [&](StorageView& view) -> Status {
    for (int i = 0; i < 1500; ++i) {
      auto r = node_tree::get_or_create_in(*nodes_, view, "room " + std::to_string(i), w.id, 2);
      if (!r) return std::unexpected(r.error());
      Drawer d = sample_drawer("d" + std::to_string(i), r->id.to_string(), i);
      // With 1500 drawers, i % 64 reaches every bit position, so a chunk of rooms left out of an
      // early or late part of the work shows in the counts or the bits below.
      d.adjectiveBitmap = 1ull << (i % 64);
      auto ins = view.row_store()->insert("drawers", drawer_to_row(d, {}));
      // The storage error is converted because the lambda must return the store's own error type.
      if (!ins) return std::unexpected(DrawerStoreError::from_storage(ins.error()));
    }
    return {};
  }));
  ASSERT_TRUE(store_->refresh_container_fingerprints(7)) << "one IN list per chunk, not one equality per room";
  EXPECT_EQ(store_->container_fingerprint("W", "").value(), (ContainerBits{~0ull, 0, 0}));
  auto wings = store_->wing_summaries();
  ASSERT_TRUE(wings) << wings.error().display();
  // One drawer per room makes both counts 1500, so a join that repeated rows would raise them.
  EXPECT_THAT(*wings, ElementsAre(WingSummary{"W", 1500, 1500}));
  EXPECT_EQ(store_->room_summaries("W").value().size(), 1500u);
}

}  // namespace
}  // namespace zoviv_ede::testing_locus
