// Paging live drawers, unaudited tombstoned drawers, lineage siblings, the count and the wipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "locus_support.hpp"

namespace zoviv_ede::testing_locus {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Exercises the drawer queries of a LocusStore through its public calls: paging, the list of
// tombstoned drawers, lineage siblings, the count and the content wipe. SetUp builds a store for
// each test, and the small helpers fill it or turn a page into bare ids. Where a test needs a row
// the typed helpers would not write, or wants to compare raw columns, it goes to backend_, which
// reaches the same tables beneath the store. The parameterised tests run for each backend that
// LOCUS_BACKENDS supplies.
class PagingTest : public LocusTest {
 protected:
  void SetUp() override {
    store_ = make_store();
    ASSERT_TRUE(store_);
  }
  // The state goes into adjectiveBitmap whole, and lineageID keeps the value from sample_drawer
  // unless one is passed.
  Drawer put(const std::string& id, std::optional<std::int64_t> tombstoned = std::nullopt, std::uint64_t state = 0,
             std::optional<Uuid> lineage = std::nullopt) {
    Drawer d = sample_drawer(id, "room");
    d.tombstonedAt = tombstoned;
    d.adjectiveBitmap = state;
    if (lineage) d.lineageID = *lineage;
    put_drawer(d);
    return d;
  }
  // A failed page is reported here and comes back as an empty list, so a loop that stops on an
  // empty page still ends.
  std::vector<std::string> page_ids(std::optional<std::string> cursor, std::uint64_t limit) {
    auto page = store_->live_drawers_page(std::move(cursor), limit);
    EXPECT_TRUE(page) << page.error().display();
    std::vector<std::string> ids;
    if (page) for (const Drawer& d : *page) ids.push_back(d.id);
    return ids;
  }
  // The id must parse as a UUID because the parse result is dereferenced unchecked. Tests that
  // audit a drawer therefore give it a generated UUID as its id.
  void audit(const std::string& id, const std::string& verb) {
    dovizidiriz_odi::AuditEvent e;
    e.event_id = Uuid::new_v4();
    e.estate_uuid = store_->estate_uuid();
    e.row_id = *Uuid::parse(id);
    e.verb = verb;
    e.actor = "tester";
    ASSERT_TRUE(backend_->audit_log()->append(e));
  }

  std::shared_ptr<LocusStore> store_;
};
LOCUS_BACKENDS(PagingTest);

TEST_P(PagingTest, PagesFollowTheCursor) {
  // Inserted out of order, so the ascending ids expected below cannot come from insertion order.
  put("b");
  put("d");
  put("a", 9);  // tombstoned: never listed
  put("c", std::nullopt, 33);  // live whatever its state
  put("e");
  struct Case {
    const char* name;
    std::optional<std::string> cursor;
    std::uint64_t limit;
    std::vector<std::string> expected;
  };
  // The cursor is exclusive and need not name a stored id: "c" resumes at "d", and "bb" resumes at
  // "c".
  const Case cases[] = {
      {"no cursor", std::nullopt, 10, {"b", "c", "d", "e"}},
      {"limit zero", std::nullopt, 0, {}},
      {"limit two", std::nullopt, 2, {"b", "c"}},
      {"cursor on an id", "c", 10, {"d", "e"}},
      {"cursor between ids", "bb", 1, {"c"}},
      {"empty cursor", "", 10, {"b", "c", "d", "e"}},
      {"cursor past every id", "z", 10, {}},
  };
  for (const Case& c : cases) EXPECT_THAT(page_ids(c.cursor, c.limit), ElementsAreArray(c.expected)) << c.name;

  std::vector<std::string> walked;
  std::optional<std::string> cursor;
  // Two ids at a time give b, c and then d, e. The page after "e" is empty, and that is what ends
  // the walk.
  for (;;) {
    auto page = page_ids(cursor, 2);
    if (page.empty()) break;
    walked.insert(walked.end(), page.begin(), page.end());
    cursor = page.back();
  }
  EXPECT_THAT(walked, ElementsAre("b", "c", "d", "e")) << "a walk visits every live drawer once";
}

TEST_P(PagingTest, CorruptRowEndsThePage) {
  put("a");
  put("b");
  // Written through the row store, since a typed Drawer cannot hold a lineage that is not a UUID.
  // Drawer "a" still decodes, yet the whole page must fail rather than come back short.
  ASSERT_TRUE(backend_->row_store()->update("drawers", Row{{"lineageID", Value::Text("bad")}}, eq_text("drawers", "id", "b")));
  auto page = store_->live_drawers_page(std::nullopt, 10);
  ASSERT_FALSE(page);
  auto* corrupt = page.error().get_if<DrawerStoreError::CorruptStoredValue>();
  ASSERT_NE(corrupt, nullptr) << page.error().display();
  EXPECT_EQ(corrupt->column, "lineageID");
}

TEST_P(PagingTest, TombstonedDrawersLeaveOutAuditedOnes) {
  EXPECT_TRUE(store_->tombstoned_drawers().value().empty());
  const std::string ids[] = {Uuid::new_v4().to_string(), Uuid::new_v4().to_string(), Uuid::new_v4().to_string(),
                             Uuid::new_v4().to_string()};
  // The tombstone times 30, 10, 20 and 5 are out of order. With 10 and 5 removed by their audit
  // verbs, 20 then 30 remain.
  put(ids[0], 30);
  put(ids[1], 10);
  put(ids[2], 20);
  put(ids[3], 5);
  put(Uuid::new_v4().to_string());  // live
  audit(ids[1], "tombstone");
  audit(ids[3], "expungeOrphan");
  audit(ids[2], "reanchor");  // other verbs do not count
  auto listed = store_->tombstoned_drawers();
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> got;
  for (const Drawer& d : *listed) got.push_back(d.id);
  EXPECT_THAT(got, ElementsAre(ids[2], ids[0])) << "oldest tombstone first";

  // One tombstoned drawer whose id is not a UUID fails the whole listing, and the error names that
  // id.
  put("not-a-uuid", 1);
  auto refused = store_->tombstoned_drawers();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "InvalidContent: drawerId is not a UUID: not-a-uuid");
}

TEST_P(PagingTest, LineageSibling) {
  const Uuid lineage_id = Uuid::new_v4();
  const std::string lineage = lineage_id.to_string();
  const Uuid other = Uuid::new_v4();
  put("self", std::nullopt, 0, lineage_id);
  EXPECT_EQ(store_->lineage_sibling(lineage, "self").value(), std::nullopt) << "only the excluded drawer";
  put("superseded", std::nullopt, 16, lineage_id);
  put("tombstoned", std::nullopt, 33, lineage_id);
  put("elsewhere", std::nullopt, 0, other);
  EXPECT_EQ(store_->lineage_sibling(lineage, "self").value(), std::nullopt) << "every other one is 16 or above";
  // State 3 with a tombstone time qualifies, while 16 and 33 without one did not.
  put("accepted", 4, 3, lineage_id);
  EXPECT_EQ(store_->lineage_sibling(lineage, "self").value(), std::optional<std::string>("accepted"))
      << "state alone decides, not tombstonedAt";
}

TEST_P(PagingTest, CountAndWipe) {
  EXPECT_EQ(store_->drawer_count().value(), 0u);
  EXPECT_TRUE(store_->wipe_all_content()) << "an empty table wipes";
  put("a");
  put("b");
  put("c", 7);
  EXPECT_EQ(store_->drawer_count().value(), 3u) << "tombstoned drawers count";
  auto before = backend_->row_store()->query("drawers", QueryOptions::all()).value();
  ASSERT_TRUE(store_->wipe_all_content());
  auto after = backend_->row_store()->query("drawers", QueryOptions::all()).value();
  ASSERT_EQ(before.size(), after.size());
  auto by_id = [](std::vector<Row>& rows) {
    // Sorting both snapshots by id lets them be compared index by index, whatever order the query
    // returns.
    std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return read_text(x, "id") < read_text(y, "id"); });
  };
  by_id(before);
  by_id(after);
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(read_text(after[i], "content"), "") << read_text(after[i], "id");
    // Walks the columns of the earlier row, so a column that vanished is caught as well as one
    // whose value changed.
    for (const auto& [name, value] : before[i]) {
      if (name == "content") continue;
      const Value* now = column(after[i], name);
      ASSERT_NE(now, nullptr) << name;
      EXPECT_EQ(*now, value) << "column " << name << " of " << read_text(after[i], "id") << " unchanged";
    }
  }
}

}  // namespace
}  // namespace zoviv_ede::testing_locus
