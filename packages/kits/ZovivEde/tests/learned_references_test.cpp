// Learned references and the source catalog: adds with their checks, reads and listings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "locus_support.hpp"

namespace zoviv_ede::testing_locus {
namespace {

using ::testing::ElementsAre;

// Runs the store's learned-reference and source-catalog calls against both backends. SetUp gives a
// test its own store, and the two static builders return valid records in which only id, source or
// handle, and time vary. One test writes records out of time order and reads them back by id, by
// source or handle, and as a listing. The other spoils valid records one case at a time and
// compares refusal texts, then repeats an id, where the backends answer differently.
class ReferenceTest : public LocusTest {
 protected:
  void SetUp() override {
    store_ = make_store();
    ASSERT_TRUE(store_);
  }
  static LearnedReference reference(const std::string& id, const std::string& source, std::int64_t filed) {
    LearnedReference l;
    l.id = id;
    l.sourceCatalogID = source;
    l.handle = "doc/" + id;
    l.addedBy = "me";
    l.filedAt = filed;
    l.latticeAnchor = {"004", "f", std::nullopt, "Q1"};
    // Bit 62 is the highest bit that still gives a positive signed 64-bit integer, so the round
    // trip covers a bitmap far wider than 32 bits.
    l.provenanceBitmap = 1ull << 62;
    return l;
  }
  static SourceCatalogEntry entry(const std::string& id, const std::string& handle, std::int64_t seen) {
    return SourceCatalogEntry{id, 3, handle, "me", seen, {"1", std::nullopt, "Q2", std::nullopt}};
  }
  std::shared_ptr<LocusStore> store_;
};
LOCUS_BACKENDS(ReferenceTest);

TEST_P(ReferenceTest, ReferencesAndCatalog) {
  LearnedReference gone = reference("gone", "s1", 1);
  gone.tombstonedAt = 2;
  gone.removedByBatch = "b";
  const LearnedReference late = reference("late", "s1", 9);
  // The latest record goes in first, so the expected listing order 3, 5, 9 has to come from
  // filedAt. The tombstoned record, filed at 1, would lead both listings if it were not left out.
  for (const LearnedReference& l : {late, reference("early", "s1", 3), reference("other", "s2", 5), gone}) {
    ASSERT_TRUE(store_->add_learned_reference(l)) << l.id;
  }
  EXPECT_EQ(store_->get_learned_reference("late").value(), late);
  EXPECT_EQ(store_->get_learned_reference("gone").value(), gone);
  EXPECT_EQ(store_->get_learned_reference("none").value(), std::nullopt);
  EXPECT_THAT(ids(store_->learned_references_for_source("s1")), ElementsAre("early", "late"));
  EXPECT_THAT(ids(store_->learned_references()), ElementsAre("early", "other", "late"));

  const SourceCatalogEntry later = entry("c2", "h", 20);
  // The entry seen at 10 is written after the one seen at 20, so insertion order cannot produce
  // the expected answer.
  const SourceCatalogEntry first = entry("c1", "h", 10);
  ASSERT_TRUE(store_->add_source_catalog_entry(later));
  ASSERT_TRUE(store_->add_source_catalog_entry(first));
  EXPECT_EQ(store_->get_source_catalog_entry("c2").value(), later);
  EXPECT_EQ(store_->source_catalog_by_handle("h").value(), first) << "the earliest seen";
  EXPECT_EQ(store_->source_catalog_by_handle("H").value(), std::nullopt);
  EXPECT_EQ(store_->get_source_catalog_entry("none").value(), std::nullopt);
}

TEST_P(ReferenceTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(std::string&, std::string&, LatticeAnchor&)> spoil;
  };
  // The first two cases also empty a field that is checked later, so the expected name pins the
  // order of checks: handle, addedBy, udcCode.
  const Case cases[] = {
      {"handle", [](std::string& h, std::string& a, LatticeAnchor&) { h.clear(); a.clear(); }},
      {"addedBy", [](std::string&, std::string& a, LatticeAnchor& l) { a.clear(); l.udcCode.clear(); }},
      {"latticeAnchor.udcCode", [](std::string&, std::string&, LatticeAnchor& l) { l.udcCode.clear(); }},
  };
  for (const Case& c : cases) {
    LearnedReference l = reference("x", "s", 1);
    c.spoil(l.handle, l.addedBy, l.latticeAnchor);
    SourceCatalogEntry e = entry("y", "h", 1);
    c.spoil(e.handle, e.addedBy, e.latticeAnchor);
    const std::string text = std::string("InvalidContent: ") + c.name + " must not be empty";
    auto r1 = store_->add_learned_reference(l);
    auto r2 = store_->add_source_catalog_entry(e);
    ASSERT_FALSE(r1 || r2) << c.name;
    EXPECT_EQ(r1.error().display(), text);
    EXPECT_EQ(r2.error().display(), text);
  }
  ASSERT_TRUE(store_->add_source_catalog_entry(entry("dup", "h", 1)));
  // Only the id repeats; handle and time differ, so a refusal can come from the key alone.
  auto again = store_->add_source_catalog_entry(entry("dup", "h2", 2));
  // The in-memory store enforces no key on Text ids: it keeps a second row.
  EXPECT_EQ(again.has_value(), !differences().text_primary_key_enforced);
  if (!again) {
    EXPECT_EQ(again.error().display().rfind("DatabaseUnavailable: ", 0), 0u);
  }
}

}  // namespace
}  // namespace zoviv_ede::testing_locus
