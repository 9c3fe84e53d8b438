// Withdrawing facts, the fact listings and their metric, and proposals for one row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "RaravuvudirLib/global.hpp"
#include "RaravuvudirLibTesting/capturing_sink.hpp"
#include "failing_backend.hpp"
#include "locus_support.hpp"

namespace zoviv_ede::testing_locus {
namespace {

using ::testing::ElementsAre;

// Follows facts from filing through withdrawal and checks which listings still show them. Facts go
// in through the store, and the state held in the low bits of adjectiveBitmap decides whether the
// per-drawer listing includes them, while the full timeline and the count ignore it. One test
// swaps in a failing backend to see that a refused write changes nothing, and another captures the
// metric samples the listings emit. Proposals are looked up by their target row.
class FactOpsTest : public LocusTest {
 protected:
  void SetUp() override {
    store_ = make_store();
    ASSERT_TRUE(store_);
  }
  // The fixed 7 and 9 are non-zero, so a withdrawal that cleared those fields would show when
  // whole facts are compared.
  KgFact fact(const std::string& id, std::uint64_t adjective, std::int64_t filed, const std::string& drawer = "d") {
    KgFact f{id, "s", "p", "o", drawer, adjective, 7, 9, filed};
    EXPECT_TRUE(store_->add_kg_fact(f));
    return f;
  }
  std::shared_ptr<LocusStore> store_;
};
LOCUS_BACKENDS(FactOpsTest);

using SampleSink = raravuvudir_lib::test_support::CapturingSink;

TEST_P(FactOpsTest, Withdraw) {
  // 0x1C3 is state 3 under the higher bits 0x1C0. Withdrawing puts 18 (0x12) in place of the state
  // and keeps the rest: 0x1C0 | 0x12 = 0x1D2.
  const KgFact f = fact("f", 0x1C3, 1);
  ASSERT_TRUE(store_->withdraw_kg_fact("f"));
  KgFact expected = f;
  expected.adjectiveBitmap = 0x1D2;
  EXPECT_EQ(store_->get_kg_fact("f").value(), expected) << "only the state bits change";
  // Withdrawing again succeeds and leaves the same bits, so a repeated call is harmless.
  ASSERT_TRUE(store_->withdraw_kg_fact("f"));
  EXPECT_EQ(store_->get_kg_fact("f").value()->adjectiveBitmap, 0x1D2u);
  EXPECT_TRUE(ids(store_->kg_facts_for_drawer("d")).empty());
  EXPECT_THAT(ids(store_->all_kg_facts()), ElementsAre("f"));
  EXPECT_EQ(store_->kg_fact_count().value(), 1u);
  struct Case {
    const char* id;
    const char* text;
  };
  // An empty id is refused with its own message, not reported as a fact that was not found.
  for (const Case& c : {Case{"", "InvalidContent: id must not be empty"}, Case{"zz", "InvalidContent: kgFact not found: zz"}}) {
    auto r = store_->withdraw_kg_fact(c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }

  auto counter = std::make_shared<locus_failing::WriteCounter>();
  // A second store over the same data. Only writes made through it can fail, while store_ keeps
  // working on the plain backend.
  auto failing = std::make_shared<locus_failing::FailingBackend>(backend_, counter);
  auto store = LocusStore::make(failing, 1, std::nullopt).value();
  fact("g", 3, 2);
  // Restarts the numbering, so that writes made while the second store was being built do not
  // count and the next one is the one to fail.
  counter->seen = 0;
  counter->fail_at = 1;
  ASSERT_FALSE(store->withdraw_kg_fact("g"));
  EXPECT_EQ(store_->get_kg_fact("g").value()->adjectiveBitmap, 3u);
}

TEST_P(FactOpsTest, ListingsByState) {
  // States on both sides of 16. Of these, 0 to 3 appear in the drawer's listing.
  const std::uint64_t states[] = {0, 1, 2, 3, 16, 17, 18, 19, 32, 33};
  std::int64_t filed = 100;
  // The extra bit 0x40 lies above the state, so a query comparing the whole bitmap would miss
  // these facts. The falling filing time makes s0 the newest at 100 and s3 older at 97, hence the
  // order s3 to s0.
  for (std::uint64_t s : states) fact("s" + std::to_string(s), s | 0x40, filed--);
  fact("elsewhere", 0, 1, "other");
  EXPECT_THAT(ids(store_->kg_facts_for_drawer("d")), ElementsAre("s3", "s2", "s1", "s0"));
  auto all = ids(store_->all_kg_facts());
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all.front(), "elsewhere") << "oldest first";
  EXPECT_EQ(all.back(), "s0");
  EXPECT_EQ(store_->kg_fact_count().value(), 11u);

  auto sink = std::make_shared<SampleSink>();
  auto previous = raravuvudir_lib::install_sink(sink, true);
  auto none = store_->kg_facts_for_drawer("nobody");
  auto timeline = store_->all_kg_facts();
  // The earlier sink goes back before the first assertion, because a failed ASSERT returns at once
  // and would leave the capturing one installed.
  raravuvudir_lib::install_sink(previous, false);
  ASSERT_TRUE(none && timeline);
  // One sample for each listing call, including the one that found nothing, which reports 0.
  ASSERT_EQ(sink->samples.size(), 2u);
  EXPECT_EQ(sink->samples[0].name, "zovivede.kgfact.query_result_count");
  EXPECT_EQ(sink->samples[0].value, 0.0);
  EXPECT_EQ(sink->samples[0].tags.at("query"), "drawer");
  EXPECT_EQ(sink->samples[1].value, 11.0);
  EXPECT_EQ(sink->samples[1].tags.at("query"), "timeline");
  EXPECT_EQ(sink->samples[1].tags.at("estate"), store_->estate_uuid().to_string());
}

TEST_P(FactOpsTest, ProposalsForOneRow) {
  auto propose = [&](const std::string& id, const std::string& target, std::int64_t filed, std::uint64_t state) {
    Proposal p;
    p.id = id;
    p.targetRowID = target;
    p.candidateState = state;
    p.latticeAnchor.udcCode = "1";
    p.filedAt = filed;
    ASSERT_TRUE(store_->add_proposal(p));
  };
  // Filed later but added first, and in state 33: the listing orders by filing time and does not
  // filter by state. The target is matched with its case, so "ROW" stays out.
  propose("late", "row", 9, 33);
  propose("early", "row", 2, 0);
  propose("case", "ROW", 1, 0);
  std::vector<std::string> got;
  const auto listed = store_->proposals_for("row");
  ASSERT_TRUE(listed) << listed.error().display();
  for (const Proposal& p : *listed) got.push_back(p.id);
  EXPECT_THAT(got, ElementsAre("early", "late"));
  EXPECT_TRUE(store_->proposals_for("nothing").value().empty());
}

}  // namespace
}  // namespace zoviv_ede::testing_locus
