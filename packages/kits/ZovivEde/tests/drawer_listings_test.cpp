// Drawer listings by place (wing, room, source) and in filing order, full and projected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "RaravuvudirLib/global.hpp"
#include "RaravuvudirLibTesting/capturing_sink.hpp"
#include "ZovivEde/node_store.hpp"
#include "locus_support.hpp"
#include "node_tree.hpp"

namespace zoviv_ede::testing_locus {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Checks which drawers each listing returns, in what order, and what it reports to the metrics
// sink and to stderr. Tests build wings and rooms as nodes, put drawers in them and compare the
// ids listed. Listings by place or source leave out tombstoned drawers, while the bounded ones
// keep them. A corrupt row is skipped with a warning that names the scan, and the rest of the
// listing still succeeds.
class ListingTest : public PlaceTest {
 protected:
  // Writes the drawer straight into the table and returns it, so a test can later compare the full
  // record. A tombstone is dated one unit after filing.
  Drawer drawer_in(const Node& place, const std::string& id, std::int64_t filed, bool tombstoned = false) {
    Drawer d = sample_drawer(id, place.id.to_string(), filed);
    if (tombstoned) d.tombstonedAt = filed + 1;
    put_drawer(d);
    return d;
  }
};
LOCUS_BACKENDS(ListingTest);

using RecordingSink = raravuvudir_lib::test_support::CapturingSink;

TEST_P(ListingTest, ByPlace) {
  const Node w = wing("Work");
  const Node r1 = room(w, "Notes");
  const Node r2 = room(w, "Mail");
  const Node other = wing("Home");
  const Node same_name = room(other, "Notes");
  const Node gone = room(w, "Gone");
  drawer_in(r1, "n2", 20);
  drawer_in(r2, "m1", 10);
  drawer_in(r1, "n3", 30);
  drawer_in(r1, "dead", 15, true);
  // Hangs on the wing node itself, not on a room, so the wing listing below does not include it.
  drawer_in(w, "on-wing", 5);
  drawer_in(same_name, "home", 1);
  drawer_in(gone, "in-gone", 2);
  // Tombstones the room node but leaves its drawer live. The drawer must still vanish from both
  // the wing and the room listing, so the state of the node counts too.
  ASSERT_TRUE(backend_->row_store()->update("nodes", Row{{"tombstoned_hlc", Value::Int(1)}},
                                            eq_text("nodes", "id", gone.id.to_string())));
  struct Case {
    const char* name;
    std::function<Result<std::vector<Drawer>>()> call;
    std::vector<std::string> expected;
  };
  // Names match regardless of case and outer spaces. An unknown wing or room gives an empty list,
  // not an error.
  const Case cases[] = {
      {"wing", [&] { return store_->drawers_in_wing("Work"); }, {"m1", "n2", "n3"}},
      {"wing folded", [&] { return store_->drawers_in_wing("  WORK "); }, {"m1", "n2", "n3"}},
      {"unknown wing", [&] { return store_->drawers_in_wing("Nowhere"); }, {}},
      {"room", [&] { return store_->drawers_in_wing_room("Work", "notes"); }, {"n2", "n3"}},
      {"room of other wing", [&] { return store_->drawers_in_wing_room("Home", "Notes"); }, {"home"}},
      {"tombstoned room", [&] { return store_->drawers_in_wing_room("Work", "Gone"); }, {}},
      {"unknown room", [&] { return store_->drawers_in_wing_room("Work", "None"); }, {}},
      {"room of unknown wing", [&] { return store_->drawers_in_wing_room("Nowhere", "Notes"); }, {}},
  };
  for (const Case& c : cases) EXPECT_THAT(ids(c.call()), ElementsAreArray(c.expected)) << c.name;

  auto sink = std::make_shared<RecordingSink>();
  auto previous = raravuvudir_lib::install_sink(sink, true);
  auto none = store_->drawers_in_wing("Nowhere");
  // Puts the earlier sink back before the assertions, because a failing ASSERT returns at once and
  // would leave the recording sink installed for later tests.
  raravuvudir_lib::install_sink(previous, false);
  ASSERT_TRUE(none);
  // Even an empty result reports twice: first the latency, then the number of drawers, here 0,
  // tagged with the kind of query.
  ASSERT_EQ(sink->samples.size(), 2u);
  EXPECT_EQ(sink->samples[0].name, "zovivede.drawer.query_latency_ms");
  EXPECT_EQ(sink->samples[1].value, 0.0);
  EXPECT_EQ(sink->samples[1].tags.at("query"), "wing");
}

TEST_P(ListingTest, BySource) {
  const Node w = wing("W");
  const Node r = room(w, "R");
  // Index and filing time are set separately, so the test can tell which of them leads the sort
  // order.
  auto chunk = [&](const std::string& id, std::optional<std::string> source, std::int64_t index, std::int64_t filed,
                   bool tombstoned = false) {
    Drawer d = sample_drawer(id, r.id.to_string(), filed);
    d.sourceFile = std::move(source);
    d.chunkIndex = index;
    if (tombstoned) d.tombstonedAt = 1;
    put_drawer(d);
  };
  chunk("c2", "a.md", 2, 1);
  chunk("c0", "a.md", 0, 9);
  chunk("c1-late", "a.md", 1, 8);
  chunk("c1-early", "a.md", 1, 3);
  chunk("dead", "a.md", 0, 1, true);
  // Differs from the wanted source only in case. Source names, unlike wing names, are matched
  // exactly.
  chunk("other", "A.md", 0, 1);
  chunk("none", std::nullopt, 0, 1);
  // Chunk index comes first and filing time breaks ties: "c0" leads although it was filed last,
  // and the two chunks with index 1 follow their times 3 and 8.
  EXPECT_THAT(ids(store_->drawers_by_source("a.md")), ElementsAre("c0", "c1-early", "c1-late", "c2"));
  // An empty source must not match the drawer that has no source at all.
  EXPECT_TRUE(ids(store_->drawers_by_source("")).empty());
}

TEST_P(ListingTest, WingOfManyRoomsAndACorruptRow) {
  const Node w = wing("Big");
  std::vector<std::string> expected;
  ASSERT_TRUE(in_transaction_status(*backend_, [&](StorageView& view) -> Status {
    // Only every 700th of the 4200 rooms gets a drawer, so there are six, from d0 to d3500. Their
    // filing time is 10000 minus the room number, so d3500 at 6500 is the oldest and d0 the
    // newest.
    for (int i = 0; i < 4200; ++i) {
      auto r = node_tree::get_or_create_in(*nodes_, view, "room " + std::to_string(i), w.id, 1);
      if (!r) return std::unexpected(r.error());
      if (i % 700 == 0) {
        // Filing times interleave across the IN chunks, so the merge must restore the order.
        Drawer d = sample_drawer("d" + std::to_string(i), r->id.to_string(), 10'000 - i);
        if (auto put = view.row_store()->insert("drawers", drawer_to_row(d, Fingerprint256{})); !put) {
          return std::unexpected(DrawerStoreError::from_storage(put.error()));
        }
      }
    }
    return {};
  }));
  // Counting down gives the order of filing, oldest first, because a higher room number means an
  // earlier time.
  for (int i = 4200 - 1; i >= 0; --i) {
    if (i % 700 == 0) expected.push_back("d" + std::to_string(i));
  }
  EXPECT_THAT(ids(store_->drawers_in_wing("Big")), ElementsAreArray(expected));
  // Breaks the lineage of one drawer in the table. The listing must then lose d700 alone and keep
  // the other five in order.
  ASSERT_TRUE(backend_->row_store()->update("drawers", Row{{"lineageID", Value::Text("bad")}}, eq_text("drawers", "id", "d700")));
  ::testing::internal::CaptureStderr();
  auto skipped = ids(store_->drawers_in_wing("Big"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::erase(expected, "d700");
  EXPECT_THAT(skipped, ElementsAreArray(expected));
  EXPECT_NE(err.find("in drawers_in_wing scan"), std::string::npos) << err;
}

TEST_P(ListingTest, BoundedListings) {
  const Node w = wing("W");
  const Node r = room(w, "R");
  // Shares its filing time with "a" and is inserted first, so the order of the two depends on the
  // id and not on insertion.
  Drawer b = drawer_in(r, "b", 10);
  drawer_in(r, "a", 10);
  // Tombstoned, yet expected in every unlimited listing below.
  drawer_in(r, "c", 5, true);
  drawer_in(r, "d", 20);
  using Member = Result<std::vector<Drawer>> (LocusStore::*)(std::optional<std::uint64_t>);
  struct Case {
    const char* name;
    Member member;
    std::optional<std::uint64_t> limit;
    std::vector<std::string> expected;
  };
  // No limit lists everything and a limit of 0 lists nothing. The descending order is the exact
  // reverse of the ascending one, ties included: "a" before "b" going up, "b" before "a" going
  // down.
  const Case cases[] = {
      {"asc all", &LocusStore::all_drawers_bounded, std::nullopt, {"c", "a", "b", "d"}},
      {"asc 2", &LocusStore::all_drawers_bounded, 2, {"c", "a"}},
      {"asc 0", &LocusStore::all_drawers_bounded, 0, {}},
      {"desc all", &LocusStore::all_drawers_bounded_desc, std::nullopt, {"d", "b", "a", "c"}},
      {"desc 2", &LocusStore::all_drawers_bounded_desc, 2, {"d", "b"}},
      {"projected all", &LocusStore::all_drawers_bounded_projected, std::nullopt, {"c", "a", "b", "d"}},
      {"projected desc 3", &LocusStore::all_drawers_bounded_projected_desc, 3, {"d", "b", "a"}},
  };
  // The four listings share one signature, so a member pointer lets a single loop call them all on
  // the store.
  for (const Case& c : cases) EXPECT_THAT(ids((*store_.*c.member)(c.limit)), ElementsAreArray(c.expected)) << c.name;

  auto full = store_->all_drawers_bounded(std::nullopt).value();
  auto projected = store_->all_drawers_bounded_projected(std::nullopt).value();
  ASSERT_EQ(full.size(), projected.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    // The projection blanks the content alone. Clearing it in the full record must make the two
    // equal, so any other lost field would show here.
    EXPECT_EQ(projected[i].content, "") << full[i].id;
    Drawer expected = full[i];
    expected.content.clear();
    EXPECT_EQ(projected[i], expected) << "the structure is the full record's";
  }
  EXPECT_EQ(full[2], b);

  struct Tag {
    Member member;
    const char* label;
    const char* query;
  };
  const Tag tags[] = {
      {&LocusStore::all_drawers_bounded, "all_drawers_bounded", "all_bounded"},
      {&LocusStore::all_drawers_bounded_desc, "all_drawers_bounded_desc", "all_bounded_desc"},
      {&LocusStore::all_drawers_bounded_projected, "all_drawers_bounded_projected", "all_bounded_structured"},
      {&LocusStore::all_drawers_bounded_projected_desc, "all_drawers_bounded_projected_desc",
       "all_bounded_structured_desc"},
  };
  // With a limit of 3, "a" is within reach in both directions: c, a, b going up and d, b, a going
  // down. Each listing therefore meets the corrupt row.
  ASSERT_TRUE(backend_->row_store()->update("drawers", Row{{"lineageID", Value::Text("bad")}}, eq_text("drawers", "id", "a")));
  for (const Tag& t : tags) {
    auto sink = std::make_shared<RecordingSink>();
    auto previous = raravuvudir_lib::install_sink(sink, true);
    ::testing::internal::CaptureStderr();
    auto listed = (*store_.*t.member)(3);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Restored before the checks, so a failing ASSERT can't leave this sink in place.
    raravuvudir_lib::install_sink(previous, false);
    ASSERT_TRUE(listed) << t.label;
    EXPECT_EQ(listed->size(), 2u) << t.label << ": the corrupt row inside the limit is not replaced";
    // The name in the warning and the query tag of the metric are different strings, so the table
    // pins both for each listing.
    EXPECT_NE(err.find(std::string("in ") + t.label + " scan"), std::string::npos) << t.label;
    ASSERT_EQ(sink->samples.size(), 2u) << t.label;
    EXPECT_EQ(sink->samples[1].tags.at("query"), t.query);
    // The metric counts the drawers returned, 2, and not the 3 rows the limit allowed.
    EXPECT_EQ(sink->samples[1].value, 2.0) << t.label;
  }
}

}  // namespace
}  // namespace zoviv_ede::testing_locus
