// Tunnel flags and reviews, reparenting, the tunnel listings and the ancestor walk.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "failing_backend.hpp"
#include "locus_support.hpp"

namespace zoviv_ede::testing_locus {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Changes tunnels through flagging, review and reparenting, and reads them back by wing, by room
// and along parent links. A parent link is itself a tunnel, with the child drawer as its source
// and the parent as its target, so reparenting means tombstoning one tunnel and adding another.
// Tombstoned tunnels drop out of the listings but stay in the count. Each test gets a new store_,
// which also serves to look at the data after a second store over the same backend_ has failed.
class TunnelOpsTest : public LocusTest {
 protected:
  void SetUp() override {
    store_ = make_store();
    ASSERT_TRUE(store_);
  }
  // Checks with EXPECT because gtest's ASSERT macros return without a value and so cannot be used
  // in a function that returns one; parent_link does the same for that reason.
  Tunnel add(const std::string& id, std::uint64_t operational = 0) {
    Tunnel t = simple_tunnel(id, "see also");
    t.operationalBitmap = operational;
    EXPECT_TRUE(store_->add_tunnel(t));
    return t;
  }
  // kind_id 9 is what makes the tunnel a parent link; the k3 tunnel in ListingsAndAncestors has
  // the same target but another kind and is not listed as a child. Without a parent the tunnel has
  // no target drawer, which marks the top of a chain.
  Tunnel parent_link(const std::string& id, const std::string& child, std::optional<std::string> parent,
                     std::optional<double> order = std::nullopt) {
    Tunnel t = simple_tunnel(id, "parent");
    t.kind_id = 9;
    t.sourceDrawerId = child;
    t.targetDrawerId = std::move(parent);
    t.order_key = order;
    EXPECT_TRUE(store_->add_tunnel(t));
    return t;
  }
  std::uint64_t word(const std::string& id) { return store_->get_tunnel(id).value()->operationalBitmap; }

  std::shared_ptr<LocusStore> store_;
};
LOCUS_BACKENDS(TunnelOpsTest);

TEST_P(TunnelOpsTest, FlagAndReviewWords) {
  struct Case {
    const char* name;
    std::uint64_t before;
    std::function<Status(LocusStore&, const std::string&)> op;
    std::uint64_t after;
  };
  // Bit 13 is 0x2000, so flagging turns 0x1C3 into 0x21C3. The review state sits in bits 3 to 5,
  // where 1, or 0x08, means proposed. Accepting sets it to 0, so 0x200F becomes 0x2007; rejecting
  // sets it to 3, or 0x18, giving 0x201F. The flag and the low three bits survive both.
  const Case cases[] = {
      {"flag sets bit 13", 0x1C3, [](LocusStore& s, const std::string& id) { return s.flag_tunnel(id); }, 0x21C3},
      {"flag twice", 0x2001, [](LocusStore& s, const std::string& id) { return s.flag_tunnel(id); }, 0x2001},
      {"unflag clears it", 0xFFFF, [](LocusStore& s, const std::string& id) { return s.unflag_tunnel(id); }, 0xDFFF},
      {"accept proposed", 0x2008 | 0x7, [](LocusStore& s, const std::string& id) { return s.review_tunnel(id, true); }, 0x2007},
      {"reject proposed", 0x2008 | 0x7, [](LocusStore& s, const std::string& id) { return s.review_tunnel(id, false); }, 0x201F},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    add(id, c.before);
    ASSERT_TRUE(c.op(*store_, id)) << c.name;
    EXPECT_EQ(word(id), c.after) << c.name;
  }
  // Bit 13 is clear in 0x1234, so flagging and unflagging must lead back to the very same word.
  add("round", 0x1234);
  ASSERT_TRUE(store_->flag_tunnel("round"));
  ASSERT_TRUE(store_->unflag_tunnel("round"));
  EXPECT_EQ(word("round"), 0x1234u);

  struct Refusal {
    std::uint64_t bits;
    const char* state;
  };
  // State 1 is left out because it is the one that can be reviewed. The codes 4 and 7 have no name
  // of their own and are reported as Active, yet the stored bits stay unchanged.
  for (const Refusal& r : {Refusal{0, "Active"}, Refusal{2, "Superseded"}, Refusal{3, "Withdrawn"},
                           Refusal{4, "Active"}, Refusal{7, "Active"}}) {
    const std::string id = "r" + std::to_string(r.bits);
    add(id, r.bits << 3);
    auto refused = store_->review_tunnel(id, true);
    ASSERT_FALSE(refused) << r.state;
    EXPECT_EQ(refused.error().display(),
              fmt::format("InvalidContent: tunnel {} is {} — only a proposed tunnel can be reviewed", id, r.state));
    EXPECT_EQ(word(id), r.bits << 3);
  }
  // The plus turns each lambda into a plain function pointer; without it the three would have
  // different types and could not share one list.
  for (auto op : {+[](LocusStore& s) { return s.flag_tunnel("nope"); }, +[](LocusStore& s) { return s.unflag_tunnel("nope"); },
                  +[](LocusStore& s) { return s.review_tunnel("nope", true); }}) {
    auto missing = op(*store_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "TunnelNotFound: id='nope'");
  }
}

TEST_P(TunnelOpsTest, Reparent) {
  parent_link("old", "child", "p1");
  // The time 77 is used twice: as the tombstone of the old link and as filedAt of the new one.
  ASSERT_TRUE(store_->reparent("child", "p2", 2.5, "W", "R", "bob", 77));
  auto old = store_->get_tunnel("old").value();
  EXPECT_EQ(old->tombstonedAt, std::optional<std::int64_t>(77));
  auto children = store_->child_tunnels("p2").value();
  ASSERT_EQ(children.size(), 1u);
  const Tunnel& t = children[0];
  // The new link gets an id of its own, a generated UUID, so the test has to find it through its
  // parent.
  EXPECT_EQ(Uuid::parse(t.id).has_value(), true);
  EXPECT_EQ(t.label, "parent");
  EXPECT_EQ(t.kind_id, 9u);
  EXPECT_EQ(t.sourceWing, "W");
  // The room passed in is used for the target end as well as for the source.
  EXPECT_EQ(t.targetRoom, "R");
  EXPECT_EQ(t.sourceDrawerId, std::optional<std::string>("child"));
  EXPECT_EQ(t.filedAt, 77);
  EXPECT_EQ(t.order_key, std::optional<double>(2.5));
  EXPECT_EQ(t.adjectiveBitmap | t.operationalBitmap | t.provenanceBitmap, 0u);

  // Two rows at this point, the tombstoned "old" and its successor. None of the calls below may
  // change that number.
  const auto count = store_->tunnel_count().value();
  struct Refusal {
    const char* name;
    std::string wing, room, by;
    const char* text;
  };
  const Refusal refusals[] = {
      {"empty wing", "", "R", "bob", "InvalidContent: sourceWing must not be empty"},
      {"empty room", "W", "", "bob", "InvalidContent: sourceRoom must not be empty"},
      {"empty actor", "W", "R", "", "InvalidContent: addedBy must not be empty"},
  };
  // The place and the actor are checked before anything is written; otherwise a refusal would
  // leave the child without its old parent.
  for (const Refusal& r : refusals) {
    auto refused = store_->reparent("child", "p3", 1, r.wing, r.room, r.by, 88);
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(refused.error().display(), r.text);
    EXPECT_EQ(ids(store_->child_tunnels("p2")), std::vector<std::string>{t.id}) << r.name << ": the old parent stays";
  }
  EXPECT_EQ(store_->tunnel_count().value(), count);

  // Without a new parent no tunnel is inserted, so the empty wing, room and actor are not checked,
  // and the existing link is tombstoned.
  ASSERT_TRUE(store_->reparent("child", std::nullopt, 0, "", "", "", 99)) << "detaching needs no place";
  EXPECT_TRUE(store_->child_tunnels("p2").value().empty());
  ASSERT_TRUE(store_->reparent("orphan", std::nullopt, 0, "", "", "", 99)) << "nothing to detach";
  EXPECT_EQ(store_->tunnel_count().value(), count) << "tombstoned rows still count";
}

TEST_P(TunnelOpsTest, ReparentFailureLeavesNothing) {
  auto counter = std::make_shared<locus_failing::WriteCounter>();
  auto failing = std::make_shared<locus_failing::FailingBackend>(backend_, counter);
  auto store = LocusStore::make(failing, 1, std::nullopt).value();
  // Written through store_, which does not pass the counter, so this insert is not one of the
  // counted writes.
  parent_link("old", "child", "p1");
  counter->seen = 0;
  counter->fail_at = 2;  // the insert, after the old tunnel's tombstone
  ASSERT_FALSE(store->reparent("child", "p2", 1, "W", "R", "bob", 5));
  // The tombstone written first is undone together with the failed insert, so the child still
  // hangs under p1.
  EXPECT_THAT(ids(store_->child_tunnels("p1")), ElementsAre("old"));
  EXPECT_EQ(store_->tunnel_count().value(), 1u);
  counter->seen = 0;
  counter->fail_at = 1;
  // Flagging needs a single write, so the first one is made to fail.
  ASSERT_FALSE(store->flag_tunnel("old"));
  EXPECT_EQ(word("old"), 0u);
}

TEST_P(TunnelOpsTest, ListingsAndAncestors) {
  Tunnel a = simple_tunnel("a", "x");
  // "a" is added first but filed later than "b", so the listings show that the order follows
  // filedAt.
  a.filedAt = 3;
  Tunnel b = simple_tunnel("b", "x");
  b.filedAt = 1;
  b.sourceRoom = "other";
  b.operationalBitmap = 0x2008;  // flagged and proposed: still listed
  Tunnel c = simple_tunnel("c", "x");
  c.sourceWing = "elsewhere";
  c.tombstonedAt = 4;
  for (const Tunnel& t : {a, b, c}) ASSERT_TRUE(store_->add_tunnel(t));
  EXPECT_THAT(ids(store_->tunnels_from_wing("w")), ElementsAre("b", "a"));
  EXPECT_THAT(ids(store_->tunnels_from_room("w", "r")), ElementsAre("a"));
  // "c" points into w2 like the other two, so its tombstone alone keeps it out.
  EXPECT_THAT(ids(store_->tunnels_into_wing("w2")), ElementsAre("b", "a"));
  EXPECT_TRUE(ids(store_->tunnels_from_wing("elsewhere")).empty());

  // k2 is added before k1 but has the larger order_key, so children come out by that key and not
  // by insertion.
  parent_link("k2", "kid2", "mum", 2.0);
  parent_link("k1", "kid1", "mum", 1.0);
  Tunnel other_kind = simple_tunnel("k3", "x");
  other_kind.targetDrawerId = "mum";
  ASSERT_TRUE(store_->add_tunnel(other_kind));
  EXPECT_THAT(ids(store_->child_tunnels("mum")), ElementsAre("k1", "k2"));

  parent_link("g1", "mum", "gran");
  parent_link("g2", "gran", std::nullopt);  // no target drawer ends the chain
  // The walk goes from kid1 to mum to gran, and the result is turned round: the farthest ancestor
  // is first and the direct parent last.
  EXPECT_THAT(store_->ancestor_ids("kid1").value(), ElementsAre("gran", "mum"));
  EXPECT_TRUE(store_->ancestor_ids("gran").value().empty());
  EXPECT_TRUE(store_->ancestor_ids("nobody").value().empty());

  // x and y are each other's parent, so the chain has no end and the walk stops after 256
  // ancestors. The steps alternate y, x, y and so on; with the nearest last, y is at the back and
  // x just before it.
  parent_link("c1", "x", "y");
  parent_link("c2", "y", "x");
  auto cycle = store_->ancestor_ids("x").value();
  ASSERT_EQ(cycle.size(), 256u);
  EXPECT_EQ(cycle.back(), "y");
  EXPECT_EQ(cycle[cycle.size() - 2], "x");
  // Three listed tunnels, three with mum as target, two further up the chain and two in the cycle
  // make 10, the tombstoned "c" included.
  EXPECT_EQ(store_->tunnel_count().value(), 10u);
}

}  // namespace
}  // namespace zoviv_ede::testing_locus
