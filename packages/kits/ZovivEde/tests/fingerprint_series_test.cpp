// The event window's fingerprints and one fingerprint bit as a bucket series.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fingerprint.hpp"
#include "locus_support.hpp"

namespace zoviv_ede::testing_locus {
namespace {

using ::testing::ElementsAre;

// Places drawers at exact millisecond offsets from a fixed time E and checks how the store turns
// their fingerprints into results. One query lists the fingerprints in an event window; the other
// reports, for each time bucket, whether some live drawer has a given bit set. The helper at()
// writes rows directly with a chosen fingerprint, and tests then damage or remove single rows to
// reach the edges. A table for keep_ascii_digits closes the tests.
constexpr std::int64_t E = 10'000'000;

class SeriesTest : public LocusTest {
 protected:
  void SetUp() override {
    store_ = make_store();
    ASSERT_TRUE(store_);
  }
  // A drawer at `time` whose fingerprint has bits 5 and 255 set when `marked`.
  void at(const std::string& id, std::int64_t time, bool marked = true, bool tombstoned = false,
          std::optional<std::int64_t> filed = std::nullopt) {
    // The filing time follows the event time unless a test separates the two.
    Drawer d = sample_drawer(id, "room", filed.value_or(time));
    d.eventTime = time;
    if (tombstoned) d.tombstonedAt = 1;
    Fingerprint256 fp;
    if (marked) {
      fp.block0 = 1u << 5;
      // Each block holds 64 bits, so bit 255 is bit 63 of block3: 3 * 64 + 63 = 255.
      fp.block3 = 1ull << 63;
    }
    ASSERT_TRUE(backend_->row_store()->insert("drawers", drawer_to_row(d, fp)));
  }
  std::shared_ptr<LocusStore> store_;
};
LOCUS_BACKENDS(SeriesTest);

TEST_P(SeriesTest, BucketsEndAtTheGivenTime) {
  // Three buckets of 60 seconds start at E - 180000, E - 120000 and E - 60000. Each includes its
  // start, and the last also includes E itself, which is why "at-end" alone makes it true.
  at("first-start", E - 180000);
  at("second-start", E - 120000, false);
  at("second-end", E - 60001);
  at("at-end", E);
  at("before-window", E - 180001);
  at("tombstoned", E - 30000, true, true);
  at("unmarked", E - 10000, false);
  // An event time outside the window keeps the drawer out, even filed inside it.
  at("event-outside", E + 5, true, false, E - 10);
  at("no-event-time", 0, true, false, E - 170000);
  // The helper always writes an event time, so the null has to be put in afterwards.
  ASSERT_TRUE(backend_->row_store()->update("drawers", Row{{"eventTime", Value::Null()}}, eq_text("drawers", "id", "no-event-time")));
  struct Case {
    const char* name;
    std::uint64_t bit;
    std::int64_t seconds;
    std::uint64_t count;
    std::int64_t end;
    std::vector<bool> expected;
  };
  // Ending at E - 1 moves each boundary back by one millisecond. The second bucket becomes
  // [E-120001, E-60001), so "second-end" falls into the third and the unmarked "second-start" is
  // left alone, giving false.
  const Case cases[] = {
      {"three minutes", 5, 60, 3, E, {true, true, true}},
      {"top bit of block3", 255, 60, 3, E, {true, true, true}},
      {"unset bit", 6, 60, 3, E, {false, false, false}},
      {"end moves the boundaries", 5, 60, 3, E - 1, {true, false, true}},
      {"one wide bucket", 5, 3600, 1, E, {true}},
      {"no buckets", 5, 60, 0, E, {}},
  };
  for (const Case& c : cases) {
    auto got = store_->fingerprint_bit_series(c.bit, c.seconds, c.count, c.end);
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
  // Only the second bucket's start drawer is unmarked: [E-120000, E-60000) holds second-end too.
  ASSERT_TRUE(backend_->row_store()->remove("drawers", eq_text("drawers", "id", "second-end")));
  EXPECT_THAT(store_->fingerprint_bit_series(5, 60, 3, E).value(), ElementsAre(true, false, true));
}

// The series reads only what places a drawer, yet a drawer in the window that does not decode
// still fails the whole call; one outside the window does not.
TEST_P(SeriesTest, UndecodableDrawerInTheWindowFailsTheSeries) {
  struct Case {
    const char* name;
    Row change;
    std::int64_t time;
    const char* error;  // empty: the series succeeds
  };
  // The window starts at E - 180000, so a time of E - 1000 is inside it and E - 200000 is before
  // it.
  const Case cases[] = {
      {"lineage not a UUID", Row{{"lineageID", Value::Text("not-a-uuid")}}, E - 1000, "CorruptStoredValue"},
      {"31-byte fingerprint", Row{{"content_fingerprint", Value::Blob(dovizidiriz_odi::Bytes(31, 0))}}, E - 1000,
       "InvalidContent: drawer bad: content_fingerprint is malformed (expected 32 bytes, got 31)"},
      {"lineage not a UUID, outside the window", Row{{"lineageID", Value::Text("not-a-uuid")}}, E - 200000, ""},
  };
  for (const Case& c : cases) {
    // The cases reuse the ids "good" and "bad", so the table is emptied before each one.
    ASSERT_TRUE(backend_->row_store()->remove("drawers", Predicate::true_()));
    at("good", E - 500);
    at("bad", c.time);
    ASSERT_TRUE(backend_->row_store()->update("drawers", c.change, eq_text("drawers", "id", "bad")));
    auto r = store_->fingerprint_bit_series(5, 60, 3, E);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      // The good drawer at E - 500 lies in the last bucket, and the bad row outside the window
      // does not disturb it.
      EXPECT_THAT(*r, ElementsAre(false, false, true)) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // A bad lineage comes back as a typed error with column and text, a bad fingerprint as a
    // message. The branch follows the kind that was returned, then checks that the case expected
    // it.
    if (const auto* corrupt = r.error().get_if<DrawerStoreError::CorruptStoredValue>()) {
      EXPECT_EQ(std::string(c.error), "CorruptStoredValue") << c.name;
      EXPECT_EQ(corrupt->column, "lineageID") << c.name;
      EXPECT_EQ(corrupt->stored_text, "not-a-uuid") << c.name;
    } else {
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
  }
}

TEST_P(SeriesTest, Refusals) {
  struct Case {
    std::uint64_t bit;
    std::int64_t seconds;
    std::uint64_t count;
    std::int64_t end;
    const char* text;
  };
  // Order matters in the second case: bit 300 is reported although the bucket length of 0 is
  // invalid too. The last two have counts under the limit but spans that do not fit in 64 bits:
  // 10^12 seconds is 10^15 milliseconds, and a million such buckets make 10^21.
  const Case cases[] = {
      {256, 60, 3, E, "fingerprint_bit_series: bit 256 out of range [0, 255]"},
      {300, 0, 3, E, "fingerprint_bit_series: bit 300 out of range [0, 255]"},
      {1, 0, 3, E, "fingerprint_bit_series: bucket_seconds 0 must be \u2265 1"},
      {1, -5, 3, E, "fingerprint_bit_series: bucket_seconds -5 must be \u2265 1"},
      {1, 1, 1'048'577, E, "fingerprint_bit_series: bucket_count 1048577 too large"},
      {1, INT64_MAX, 2, E, "fingerprint_bit_series: bucket_count 2 too large"},
      {1, 1'000'000'000'000, 1'000'000, INT64_MIN / 2, "fingerprint_bit_series: bucket_count 1000000 too large"},
  };
  for (const Case& c : cases) {
    auto r = store_->fingerprint_bit_series(c.bit, c.seconds, c.count, c.end);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), std::string("InvalidContent: ") + c.text);
  }
  // The limit itself, 1048576 or 2^20, is accepted, and the result has an entry for each bucket
  // even with no drawers stored.
  EXPECT_EQ(store_->fingerprint_bit_series(1, 1, 1'048'576, E).value().size(), 1'048'576u);
}

TEST_P(SeriesTest, EventWindow) {
  at("b", E);
  at("a", E - 5, false);
  // One millisecond past the end is out, while "b" at exactly E is in, so the end is inclusive.
  at("outside", E + 1);
  at("gone", E, true, true);
  auto fps = store_->drawers_in_event_window(E - 10, E);
  ASSERT_TRUE(fps) << fps.error().display();
  ASSERT_EQ(fps->size(), 2u);
  // The unmarked drawer is still listed, with an all-zero fingerprint.
  EXPECT_EQ((*fps)[0], Fingerprint256{}) << "ascending id: a first";
  EXPECT_EQ((*fps)[1].block0, 1u << 5);
  // A window whose start is after its end gives an empty list, not an error.
  EXPECT_TRUE(store_->drawers_in_event_window(E, E - 10).value().empty());
  // One byte short of the 32 needed. The healthy drawer "b" does not save the call: it fails as a
  // whole and names drawer "a".
  ASSERT_TRUE(backend_->row_store()->update(
      "drawers", Row{{"content_fingerprint", Value::Blob(dovizidiriz_odi::Bytes(31, 0))}}, eq_text("drawers", "id", "a")));
  auto bad = store_->drawers_in_event_window(E - 10, E);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "InvalidContent: drawer a: content_fingerprint is malformed (expected 32 bytes, got 31)");
}

TEST(KeepAsciiDigits, Table) {
  struct Case {
    const char* text;
    std::size_t n;
    const char* expected;
  };
  // The limit counts digits kept, not characters read: the third case has to read past the letter,
  // the non-ASCII digit and the space to reach its second digit. Fewer digits than the limit are
  // returned as they are, without padding.
  for (const Case& c : {Case{"006.6", 4, "0066"}, Case{"12", 4, "12"}, Case{"a1\u0663 2-3", 2, "12"}, Case{"", 4, ""}}) {
    EXPECT_EQ(keep_ascii_digits(c.text, c.n), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace zoviv_ede::testing_locus
