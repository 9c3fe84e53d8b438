// Agent diaries: the add with its checks, get and the two live listings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "locus_support.hpp"

namespace zoviv_ede::testing_locus {
namespace {

using ::testing::ElementsAre;

// Checks that agent diary entries are stored whole, refused when a required field is empty and
// listed in the right order. Each test gets a new store from SetUp and adds variants of one sample
// entry. The wing listing runs newest first under a limit, while the full listing runs oldest
// first over all agents and wings; both leave out tombstoned entries.
class DiaryTest : public LocusTest {
 protected:
  void SetUp() override {
    store_ = make_store();
    ASSERT_TRUE(store_);
  }
  static DiaryEntry sample(const std::string& id, std::int64_t filed, const std::string& agent = "ada",
                           const std::string& wing = "w") {
    return DiaryEntry{id, agent, "noted", "topic", wing, "r", filed, "model", std::nullopt, std::nullopt, 5, std::nullopt,
                      std::nullopt};
  }
  std::shared_ptr<LocusStore> store_;
};
LOCUS_BACKENDS(DiaryTest);

TEST_P(DiaryTest, AddGetAndList) {
  DiaryEntry rewarded = sample("rewarded", 3);
  rewarded.reward = 0.25;
  rewarded.rewardProvenance = "judge";
  // A different room must not matter, as the listing below selects by agent and wing alone.
  rewarded.room = "other room";
  DiaryEntry gone = sample("gone", 4);
  gone.tombstonedAt = 5;
  gone.removedByBatch = "b";
  for (const DiaryEntry& e : {sample("old", 1), rewarded, gone, sample("new", 9), sample("bob's", 2, "bob"),
                              sample("elsewhere", 6, "ada", "w2")}) {
    ASSERT_TRUE(store_->add_diary_entry(e)) << e.id;
  }
  EXPECT_EQ(store_->get_diary_entry("rewarded").value(), rewarded);
  EXPECT_EQ(store_->get_diary_entry("gone").value(), gone);
  EXPECT_EQ(store_->get_diary_entry("none").value(), std::nullopt);
  // Entry "bob's" shares the wing but not the agent, "elsewhere" the agent but not the wing, and
  // "gone" is tombstoned.
  EXPECT_THAT(ids(store_->diary_entries_in_wing("ada", "w", 10)), ElementsAre("new", "rewarded", "old"));
  EXPECT_THAT(ids(store_->diary_entries_in_wing("ada", "w", 2)), ElementsAre("new", "rewarded")) << "newest kept";
  // A limit of 0 means no entries, not an unlimited listing.
  EXPECT_TRUE(ids(store_->diary_entries_in_wing("ada", "w", 0)).empty());
  EXPECT_THAT(ids(store_->all_diary_entries()), ElementsAre("old", "bob's", "rewarded", "elsewhere", "new"));
}

TEST_P(DiaryTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(DiaryEntry&)> spoil;
  };
  // The first case also clears the entry text but expects agentName in the message, so the agent
  // must be checked first.
  const Case cases[] = {
      {"agentName", [](DiaryEntry& e) { e.agentName.clear(); e.entry.clear(); }},
      {"entry", [](DiaryEntry& e) { e.entry.clear(); }},
      {"topic", [](DiaryEntry& e) { e.topic.clear(); }},
      {"wing", [](DiaryEntry& e) { e.wing.clear(); }},
      {"room", [](DiaryEntry& e) { e.room.clear(); }},
      {"embeddingModelID", [](DiaryEntry& e) { e.embeddingModelID.clear(); }},
  };
  for (const Case& c : cases) {
    // A new sample each time keeps one case's damage out of the next.
    DiaryEntry e = sample("x", 1);
    c.spoil(e);
    auto r = store_->add_diary_entry(e);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), std::string("InvalidContent: ") + c.name + " must not be empty");
  }
  DiaryEntry blank = sample("blank", 1);
  blank.entry = " ";
  EXPECT_TRUE(store_->add_diary_entry(blank)) << "white space is content";
  // Where the key is enforced, a taken diary id is an error, unlike a taken association id, which
  // is accepted quietly.
  auto again = store_->add_diary_entry(sample("blank", 2));
  // The in-memory store enforces no key on Text ids: it keeps a second row.
  EXPECT_EQ(again.has_value(), !differences().text_primary_key_enforced);
  if (!again) {
    // rfind with position 0 tests the prefix only, so the wording after it may differ.
    EXPECT_EQ(again.error().display().rfind("DatabaseUnavailable: ", 0), 0u);
  }
}

}  // namespace
}  // namespace zoviv_ede::testing_locus
