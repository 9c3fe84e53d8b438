// Reanchoring a drawer: new anchor, moves between wings and rooms, the gate, and atomicity.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "DezaradudIrodo/simhash.hpp"
#include "ZovivEde/node_store.hpp"
#include "failing_backend.hpp"
#include "locus_support.hpp"

namespace zoviv_ede::testing_locus {
namespace {

// Drives reanchor, which can change a drawer's lattice anchor and its place in one call and
// records the change in the audit log. The fixture files a drawer under Work/Notes, and its
// helpers read the stored row, the audit events and the node count straight from the backend.
// Tests compare these before and after a call, so a refused or failed call has to leave the three
// as they were. The last test repeats one call while failing a later write each time.
class ReanchorTest : public PlaceTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // next line would use a null nodes_.
    ASSERT_NO_FATAL_FAILURE(PlaceTest::SetUp());
    wing_ = wing("Work");
    room_ = room(wing_, "Notes");
  }
  Drawer placed(std::uint64_t adjective = 0) {
    Drawer d = sample_drawer(Uuid::new_v4().to_string(), room_.id.to_string());
    d.adjectiveBitmap = adjective;
    put_drawer(d);
    return d;
  }
  Row row_of(const std::string& id) {
    auto rows = backend_->row_store()->query("drawers", QueryOptions::where(eq_text("drawers", "id", id))).value();
    EXPECT_EQ(rows.size(), 1u);
    // An empty row lets the test go on to a plain failure when the id is missing, since front() on
    // an empty vector is undefined.
    return rows.empty() ? Row{} : rows.front();
  }
  std::vector<dovizidiriz_odi::AuditEvent> events(const std::string& id) {
    // Audit events are keyed by UUID, so the drawer id must parse as one; placed makes such ids.
    return backend_->audit_log()->read_all(*Uuid::parse(id)).value();
  }
  std::uint64_t node_count() { return backend_->row_store()->count("nodes", std::nullopt).value(); }
  NodePath place_of(const std::string& id) {
    const std::string parent = read_text(row_of(id), "parent_node_id");
    return store_->node_paths({parent}).value()[parent];
  }

  Node wing_, room_;
};
LOCUS_BACKENDS(ReanchorTest);

TEST_P(ReanchorTest, NewAnchorWithoutMove) {
  const Drawer d = placed();
  const Row before = row_of(d.id);
  const LatticeAnchor anchor{"004.8", std::nullopt, "Q11660", "Q2539"};
  ASSERT_TRUE(store_->reanchor(d.id, std::nullopt, std::nullopt, anchor, "bob", "tidy", kNow));
  const Row after = row_of(d.id);
  EXPECT_EQ(read_text(after, "udcCode"), "004.8");
  EXPECT_TRUE(column(after, "udcFacets") == nullptr || column(after, "udcFacets")->is_null()) << "absent facets are null";
  EXPECT_EQ(read_text(after, "wikidataQID"), "Q11660");
  EXPECT_EQ(read_text(after, "wikidataQidsSecondary"), "Q2539");
  EXPECT_EQ(read_text(after, "parent_node_id"), d.parent_node_id);
  // The text did not change, so the new fingerprint shows that the anchor is part of what it
  // covers.
  EXPECT_NE(*column(after, "content_fingerprint"), *column(before, "content_fingerprint"));
  auto log = events(d.id);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].verb, "mutate");
  EXPECT_EQ(log[0].actor, "bob");
  EXPECT_EQ(log[0].reason, std::optional<std::string>("tidy"));
  // The event holds a 64-bit FNV-1a hash of the UDC code in a signed field, so it is cast back to
  // unsigned before the comparison.
  EXPECT_EQ(static_cast<std::uint64_t>(log[0].after_lattice_anchor), dezaradud_irodo::fnv1a64("004.8"));
}

TEST_P(ReanchorTest, MovesKeepTheMissingHalfOfThePlace) {
  const Drawer d = placed();
  const auto nodes_before = node_count();
  // Only the wing is given, so the room name Notes is kept. Notes under Home is a different node
  // from Notes under Work, hence two new nodes.
  ASSERT_TRUE(store_->reanchor(d.id, std::nullopt, "Home", std::nullopt, "bob", std::nullopt, kNow));
  EXPECT_EQ(place_of(d.id), (NodePath{"Home", "Notes"}));
  EXPECT_EQ(node_count(), nodes_before + 2) << "wing and room created";
  ASSERT_TRUE(store_->reanchor(d.id, std::nullopt, "Home", std::nullopt, "bob", std::nullopt, kNow));
  EXPECT_EQ(node_count(), nodes_before + 2) << "a second identical call creates nothing";
  ASSERT_TRUE(store_->reanchor(d.id, "Mail", std::nullopt, std::nullopt, "bob", std::nullopt, kNow));
  EXPECT_EQ(place_of(d.id), (NodePath{"Home", "Mail"}));
  // The identical second call created no node but still wrote its own event.
  EXPECT_EQ(events(d.id).size(), 3u);
}

TEST_P(ReanchorTest, NothingToChangeStillAudits) {
  const Drawer d = placed();
  const Row before = row_of(d.id);
  ASSERT_TRUE(store_->reanchor(d.id, std::nullopt, std::nullopt, std::nullopt, "bob", std::nullopt, kNow));
  EXPECT_EQ(row_of(d.id), before);
  auto log = events(d.id);
  ASSERT_EQ(log.size(), 1u);
  // An event without a change carries the same adjective before and after. The after value is
  // wrapped because the before value is optional.
  EXPECT_EQ(log[0].before_adjective, std::optional<std::int64_t>(log[0].after_adjective));
}

TEST_P(ReanchorTest, Refusals) {
  const Drawer active = placed();
  const Drawer superseded = placed(16);
  struct Case {
    const char* name;
    std::string id;
    std::string actor;
    std::string expected_prefix;
  };
  // The upper-case id is the same UUID but different text, and ids are matched as text, so the
  // drawer is not found.
  std::string upper = active.id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const Case cases[] = {
      {"empty id", "", "bob", "InvalidContent: drawerId must not be empty"},
      {"empty actor", active.id, "", "InvalidContent: changedBy must not be empty"},
      {"missing drawer", upper, "bob", "DrawerNotFound: id='" + upper + "'"},
      {"superseded", superseded.id, "bob", "InvalidContent: reanchor rejected by gate: "},
  };
  const auto nodes_before = node_count();
  for (const Case& c : cases) {
    // The upper-case case has no row of its own, so the active drawer's row is watched in its
    // place.
    const Row before = c.id.empty() ? Row{} : row_of(c.id == upper ? active.id : c.id);
    // The request names a new room, a new wing and a new anchor, so work done before a refusal
    // would show as an extra node or a changed row.
    auto r = store_->reanchor(c.id, "Elsewhere", "Other", LatticeAnchor{"1", {}, {}, {}}, c.actor, std::nullopt, kNow);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display().rfind(c.expected_prefix, 0), 0u) << c.name << ": " << r.error().display();
    if (!c.id.empty()) {
      EXPECT_EQ(row_of(c.id == upper ? active.id : c.id), before) << c.name;
    }
  }
  EXPECT_TRUE(events(active.id).empty());
  EXPECT_TRUE(events(superseded.id).empty());
  EXPECT_EQ(node_count(), nodes_before);
}

TEST_P(ReanchorTest, InjectedWriteFailureLeavesNothing) {
  auto counter = std::make_shared<locus_failing::WriteCounter>();
  auto failing = std::make_shared<locus_failing::FailingBackend>(backend_, counter);
  auto store = LocusStore::make(failing, kNow, std::nullopt).value();
  const Drawer d = placed();
  // The snapshot reads through the plain backend rather than the failing wrapper, so its reads
  // take no part in the injected failures.
  auto snapshot = [&] {
    auto drawers = backend_->row_store()->query("drawers", QueryOptions::all()).value();
    return std::make_tuple(drawers, node_count(), backend_->audit_log()->count().value());
  };
  bool done = false;
  int failures = 0;
  // The failure point moves one write later per round until the call completes. If the call made
  // four writes, rounds 1 to 4 would fail and round 5 succeed; the cap of 19 rounds ends the loop
  // if it never does.
  for (int n = 1; n < 20 && !done; ++n) {
    // The count restarts per round, so that fail_at is measured from the start of this call.
    counter->seen = 0;
    counter->fail_at = n;
    const auto before = snapshot();
    done = store->reanchor(d.id, "New room", "New wing", LatticeAnchor{"5", {}, {}, {}}, "bob", std::nullopt, kNow).has_value();
    if (!done) {
      ++failures;
      EXPECT_EQ(snapshot(), before) << "failing at write " << n;
    }
  }
  EXPECT_TRUE(done);
  EXPECT_GE(failures, 3) << "two nodes, the row and the event";
}

}  // namespace
}  // namespace zoviv_ede::testing_locus
