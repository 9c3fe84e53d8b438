/*
 * Checks the status report in two halves: how a filled StatusSurface is printed, and how
 * Manager::status_surface gathers one from a store. The printing tests build the surface by hand
 * and compare the text exactly, so they need no database. The gathering tests open a store in a
 * temporary directory, plant events and metrics through a raw handle and compare counts, order and
 * the shortened list of recent events. keep_newest_first, which reverses and shortens a list of
 * events, is tested alone.
 */
#include <gtest/gtest.h>

#include <TimeText/time_text.hpp>

#include "manager/manager.hpp"
#include "manager/status.hpp"
#include "test_support.hpp"

namespace tolv_mgr {
namespace {

using testing_support::add_event;
using testing_support::add_metric;
using testing_support::RawDb;
using testing_support::TempDir;

// Event i gets the kind "k" plus i and the time i, so the list is oldest first and a kind tells
// its original position.
std::vector<EventSample> ascending_events(int n) {
  std::vector<EventSample> out;
  for (int i = 0; i < n; ++i) {
    EventSample e;
    e.kind = "k" + std::to_string(i);
    e.ts = i;
    out.push_back(e);
  }
  return out;
}

TEST(KeepNewestFirst, KeepsTheTailReversed) {
  struct Case {
    const char* name;
    int size;
    std::size_t n;
    std::vector<std::string> expected_first_last;  // empty: expect an empty result
    std::size_t expected_size;
  };
  // The input is oldest first, so the newest events are at its end. Of 150 events with n = 100,
  // k50 to k149 survive, and k149 comes out first. An n above the size returns the whole list
  // reversed.
  const Case cases[] = {
      {"longer_than_n", 150, 100, {"k149", "k50"}, 100},
      {"shorter_than_n", 3, 100, {"k2", "k0"}, 3},
      {"equal", 4, 4, {"k3", "k0"}, 4},
      {"zero", 5, 0, {}, 0},
      {"empty", 0, 10, {}, 0},
  };
  for (const auto& c : cases) {
    auto got = keep_newest_first(ascending_events(c.size), c.n);
    ASSERT_EQ(got.size(), c.expected_size) << c.name;
    if (!c.expected_first_last.empty()) {
      EXPECT_EQ(got.front().kind, c.expected_first_last[0]) << c.name;
      EXPECT_EQ(got.back().kind, c.expected_first_last[1]) << c.name;
    }
  }
}

TEST(RenderStatusReport, EveryLineFormWithHealthFields) {
  StatusSurface s;
  s.monitoring = false;
  s.total_metrics = 12;
  s.total_events = 3;
  s.by_dropbox = {{"D", 0, 1}, {"d", 12, 2}};
  s.by_estate = {{"", 0, 1}, {"e1", 0, 2}};
  EventSample e;
  e.kind = "drawer.captured";
  e.noun_type = -3;
  e.estate = "e1";
  e.dropbox_id = "d";
  e.ts = 1714557600.25;
  s.recent = {e};
  s.health.size_bytes = 8192;
  s.health.page_count = 2;
  s.health.freelist_page_count = 0;
  s.health.wal_frame_count = 4294967295u;  // printed as a signed 32-bit number
  s.health.cache_hit_ratio = 1.0;
  // The empty estate name leaves nothing before its colon. A zero that is set is printed, as in
  // the freelist line, and a ratio of 1.0 appears as "1". The report ends without a line break.
  EXPECT_EQ(render_status_report(s),
            "tolv-mgr status\n"
            "  monitoring: OFF\n"
            "  totals: 12 metrics, 3 events\n"
            "  by dropbox:\n"
            "    D: 0 metrics, 1 events\n"
            "    d: 12 metrics, 2 events\n"
            "  by estate:\n"
            "    : 1 events\n"
            "    e1: 2 events\n"
            "  recent events:\n"
            "    [2024-05-01T10:00:00.250Z] drawer.captured noun=-3 estate=e1 dropbox=d\n"
            "  store health:\n"
            "    size: 8192 bytes\n"
            "    pages: 2\n"
            "    freelist pages: 0\n"
            "    WAL frames: -1\n"
            "    cache hit ratio: 1");
  s.health.cache_hit_ratio = 0.125;
  EXPECT_TRUE(render_status_report(s).ends_with("\n    cache hit ratio: 0.125"));
}

// Names come from the producers' records: one with a line break and an escape sequence can
// neither add a line of its own nor reach the terminal.
TEST(RenderStatusReport, NamesAreShownEscaped) {
  StatusSurface s;
  s.by_dropbox = {{"d\n  by estate:", 0, 1}};
  s.by_estate = {{"e\x1b[2J", 0, 1}};
  EventSample e;
  e.kind = "k\r";
  e.estate = "e\x1b[2J";
  e.dropbox_id = "d\n  by estate:";
  s.recent = {e};
  const std::string report = render_status_report(s);
  // The line breaks at both ends of the searched text prove that the name stays on a single line:
  // its own line break is shown as a backslash and the letter n.
  EXPECT_NE(report.find("\n    d\\n  by estate:: 0 metrics, 1 events\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n    e\\u001b[2J: 1 events\n"), std::string::npos) << report;
  EXPECT_NE(report.find(R"( k\r noun=0 estate=e\u001b[2J dropbox=d\n  by estate:)" "\n"), std::string::npos) << report;
  EXPECT_EQ(report.find('\x1b'), std::string::npos);
  EXPECT_EQ(report.find('\r'), std::string::npos);
}

TEST(RenderStatusReport, AbsentHealthFieldsLeaveTheirLinesOut) {
  StatusSurface s;
  s.monitoring = true;
  // Empty lists print "(none)", while health fields that are not set print nothing; the size has
  // no unset state and appears as 0.
  EXPECT_EQ(render_status_report(s),
            "tolv-mgr status\n"
            "  monitoring: ON\n"
            "  totals: 0 metrics, 0 events\n"
            "  by dropbox:\n"
            "    (none)\n"
            "  by estate:\n"
            "    (none)\n"
            "  recent events:\n"
            "    (none)\n"
            "  store health:\n"
            "    size: 0 bytes");
}

class StatusSurfaceTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes gtest skip the test body, so the tests may use manager_ without
  // checking it.
  void SetUp() override {
    StatsConfig c;
    c.store_path = dir_.file("stats.sqlite");
    manager_.emplace(c);
    ASSERT_TRUE(manager_->open_store());
  }
  // Members are destroyed in reverse order, so the manager goes before the directory that holds
  // its store file. manager_ is an optional because its configuration is put together only in
  // SetUp.
  TempDir dir_;
  std::optional<Manager> manager_;
};

TEST_F(StatusSurfaceTest, EmptyStore) {
  // The first argument is the time of the check, returned as checked_at; the second caps the
  // recent events.
  auto s = manager_->status_surface(1e9, 20);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->monitoring);
  EXPECT_EQ(s->total_metrics, 0);
  EXPECT_EQ(s->total_events, 0);
  EXPECT_TRUE(s->by_dropbox.empty());
  EXPECT_TRUE(s->by_estate.empty());
  EXPECT_TRUE(s->recent.empty());
  EXPECT_GT(s->health.size_bytes, 0);
  EXPECT_EQ(s->health.checked_at, 1000000000);
}

TEST_F(StatusSurfaceTest, CountsPerDropboxAndEstate) {
  {
    RawDb db(manager_->config().store_path);
    // 25 events, one a second, over estates "b", "A", "a" and dropboxes "d2", "d1", "".
    const char* estates[] = {"b", "A", "a"};
    const char* dropboxes[] = {"d2", "d1", ""};
    // Estate and dropbox share the index i % 3. Index 0 is hit at 0, 3, up to 24, which is 9
    // times, and the other two 8 times each; hence 9 events for "b" and "d2".
    for (int i = 0; i < 25; ++i) {
      char ts[32];
      std::snprintf(ts, sizeof ts, "2024-05-01T10:00:%02d.000Z", i);
      add_event(db, "k" + std::to_string(i), i, estates[i % 3], ts, dropboxes[i % 3]);
    }
    for (int i = 0; i < 4; ++i) add_metric(db, "m", i, "{}", "2024-05-01T10:00:00.000Z", "d1");
    add_metric(db, "m", 1, "{}", "2024-05-01T10:00:00.000Z", "metrics-only");
  }
  auto s = manager_->status_surface(1e9, 20);
  ASSERT_TRUE(s) << s.error().structural();
  EXPECT_EQ(s->total_metrics, 5);
  EXPECT_EQ(s->total_events, 25);
  ASSERT_EQ(s->by_dropbox.size(), 3u);  // "metrics-only" has no events and is not listed
  // An empty dropbox name forms a group of its own and sorts first.
  EXPECT_EQ(s->by_dropbox[0].name, "");
  EXPECT_EQ(s->by_dropbox[0].events, 8);
  EXPECT_EQ(s->by_dropbox[0].metrics, 0);
  EXPECT_EQ(s->by_dropbox[1].name, "d1");
  EXPECT_EQ(s->by_dropbox[1].events, 8);
  EXPECT_EQ(s->by_dropbox[1].metrics, 4);
  EXPECT_EQ(s->by_dropbox[2].name, "d2");
  EXPECT_EQ(s->by_dropbox[2].events, 9);
  EXPECT_EQ(s->by_dropbox[2].metrics, 0);
  ASSERT_EQ(s->by_estate.size(), 3u);
  EXPECT_EQ(s->by_estate[0].name, "A");  // bytes: upper case first
  EXPECT_EQ(s->by_estate[1].name, "a");
  EXPECT_EQ(s->by_estate[2].name, "b");
  EXPECT_EQ(s->by_estate[2].events, 9);
  // Estate rows count events only; their metrics stay 0 although the store holds five.
  for (const auto& r : s->by_estate) EXPECT_EQ(r.metrics, 0);
  ASSERT_EQ(s->recent.size(), 20u);
  // Twenty of 25 events, newest first, run from k24 down to k5. The cap shortens only this list,
  // not the totals.
  EXPECT_EQ(s->recent.front().kind, "k24");
  EXPECT_EQ(s->recent.back().kind, "k5");
}

}  // namespace
}  // namespace tolv_mgr
