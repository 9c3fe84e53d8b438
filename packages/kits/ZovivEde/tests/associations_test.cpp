// Associations: the add with its checks and duplicate rule, get and the live listings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "locus_support.hpp"

namespace zoviv_ede::testing_locus {
namespace {

using ::testing::ElementsAre;

// Checks that associations written through the store come back unchanged, are listed while live
// and are refused when a required field is empty. SetUp builds a store for each test, and the
// tests add variants of one sample record and read them back by id or by place. Where backends
// differ over a repeated id, the expected result depends on differences().
class AssociationTest : public LocusTest {
 protected:
  void SetUp() override {
    store_ = make_store();
    ASSERT_TRUE(store_);
  }
  // Apart from the id and the filing time, only the source drawer id varies, as it is built from
  // the id. A test can therefore change one field and know what caused the result.
  static Association sample(const std::string& id, std::int64_t filed) {
    Association a;
    a.id = id;
    a.sourceWing = "w";
    a.sourceRoom = "r";
    a.targetWing = "w2";
    a.targetRoom = "r2";
    a.label = "related";
    a.addedBy = "me";
    a.filedAt = filed;
    // Mixes present and absent optional parts, so the round trip covers both.
    a.latticeAnchor = {"004", std::nullopt, "Q1", std::nullopt};
    a.sourceDrawerId = id + "-from";
    a.adjectiveBitmap = 3;
    // The top bit has no positive form in a signed 64-bit column, so this shows that the whole
    // word survives storage.
    a.operationalBitmap = 1ull << 63;
    return a;
  }
  std::shared_ptr<LocusStore> store_;
};
LOCUS_BACKENDS(AssociationTest);

TEST_P(AssociationTest, AddGetAndList) {
  const Association late = sample("late", 9);
  Association early = sample("early", 2);
  Association elsewhere = sample("elsewhere", 1);
  elsewhere.sourceRoom = "other";
  elsewhere.targetWing = "w3";
  elsewhere.sourceDrawerId.reset();
  Association gone = sample("gone", 3);
  gone.tombstonedAt = 4;
  gone.removedByBatch = "batch";
  // Filing times go in as 9, 2, 1, 3, so a listing in insertion order would fail the checks below.
  for (const Association& a : {late, early, elsewhere, gone}) ASSERT_TRUE(store_->add_association(a)) << a.id;
  EXPECT_EQ(store_->get_association("late").value(), late) << "every field round-trips";
  EXPECT_EQ(store_->get_association("gone").value(), gone) << "tombstoned ones are found by id";
  EXPECT_EQ(store_->get_association("elsewhere").value(), elsewhere);
  EXPECT_EQ(store_->get_association("none").value(), std::nullopt);
  // The tombstoned record shares this source place but is left out, and "elsewhere" differs in its
  // room alone.
  EXPECT_THAT(ids(store_->associations_from("w", "r")), ElementsAre("early", "late"));
  EXPECT_THAT(ids(store_->associations_to("w2", "r2")), ElementsAre("early", "late"));
  EXPECT_THAT(ids(store_->associations_to("w3", "r2")), ElementsAre("elsewhere"));
  EXPECT_THAT(ids(store_->all_associations()), ElementsAre("elsewhere", "early", "late"));
}

TEST_P(AssociationTest, DuplicatesAndRefusals) {
  ASSERT_TRUE(store_->add_association(sample("a", 1)));
  Association again = sample("a", 1);
  again.label = "changed";
  ASSERT_TRUE(store_->add_association(again)) << "a taken id is no failure";
  // The in-memory store enforces no key on Text ids: it keeps a second row.
  EXPECT_EQ(store_->all_associations().value().size(), differences().text_primary_key_enforced ? 1u : 2u);
  // With two rows under one id, which one get returns is left open, so the first label is checked
  // only where the key holds.
  if (differences().text_primary_key_enforced) {
    EXPECT_EQ(store_->get_association("a").value()->label, "related");
  }

  struct Case {
    const char* name;
    std::function<void(Association&)> spoil;
  };
  // Two cases clear a second field as well: sourceWing must be reported ahead of label, and label
  // ahead of addedBy.
  const Case cases[] = {
      {"sourceWing", [](Association& a) { a.sourceWing.clear(); a.label.clear(); }},
      {"sourceRoom", [](Association& a) { a.sourceRoom.clear(); }},
      {"targetWing", [](Association& a) { a.targetWing.clear(); }},
      {"targetRoom", [](Association& a) { a.targetRoom.clear(); }},
      {"label", [](Association& a) { a.label.clear(); a.addedBy.clear(); }},
      {"addedBy", [](Association& a) { a.addedBy.clear(); }},
      {"latticeAnchor.udcCode", [](Association& a) { a.latticeAnchor.udcCode.clear(); }},
  };
  for (const Case& c : cases) {
    Association a = sample("x", 1);
    c.spoil(a);
    auto r = store_->add_association(a);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), std::string("InvalidContent: ") + c.name + " must not be empty");
  }
  // All the refused records used this id, so finding nothing shows that no refusal left a row
  // behind.
  EXPECT_EQ(store_->get_association("x").value(), std::nullopt);
}

}  // namespace
}  // namespace zoviv_ede::testing_locus
