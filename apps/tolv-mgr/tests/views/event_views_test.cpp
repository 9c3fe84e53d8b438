/*
 * Checks the payloads built by events_payload, estates_payload and lexicon_payload, partly as
 * exact JSON text and partly field by field. The store tests write rows through raw() and then ask
 * for a payload through manager(), so the rows must be in place before that call. estates_payload
 * also takes a daemon client; it gets one aimed at a port with no listener, so the outcome rests
 * on the stored rows. The lexicon tests need no store, and a manager that was never started must
 * answer not_started.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <platform/net.hpp>

#include "views/event_views.hpp"
#include "views_fixture.hpp"

namespace tolv_mgr {
namespace {

using views_testing::estate_tag;
using views_testing::kT0;
using views_testing::StoreTest;

// A port on 127.0.0.1 that nothing listens on: the daemon's requests are refused at once.
std::uint16_t closed_port() {
  // Port 0 lets the system pick a free port, which avoids a fixed number that another process may
  // already hold.
  auto l = platform::tcp_listen("127.0.0.1", 0);
  if (!l) throw std::runtime_error("listen: " + l.error().text);
  return l->local_port();  // closed when the listener goes
}

OvraDaemonClient absent_daemon() {
  const std::string base = fmt::format("http://127.0.0.1:{}", closed_port());
  DaemonClientOptions o;
  // The variable lookup is replaced, so the environment of the test run cannot point the client at
  // a live daemon. base is captured by value because the lambda may be called after this function
  // has returned.
  o.env = [base](std::string_view name) -> std::optional<std::string> {
    if (name == kDaemonApiBaseVar) return base;
    return std::nullopt;
  };
  return OvraDaemonClient(o);
}

class EventsViewTest : public StoreTest {};

TEST_F(EventsViewTest, GoldenDocumentNewestFirst) {
  // The rows are written in the time order 0, +2.5, +1, so insertion order cannot pass for newest
  // first. With a limit of 2 the oldest event, the capture at kT0, is the one dropped. The empty
  // drawer id of the recall event must come out as null, not as an empty string.
  raw().add_event("capture", 0, "alpha", kT0, "db-a", "drawer-1");
  raw().add_event("recall", 5, "beta", kT0 + 2.5, "db-b", "");
  raw().add_event("mutate", 2, "alpha", kT0 + 1, "db-a", "drawer-1");
  auto p = events_payload(manager(), 2);
  ASSERT_TRUE(p.has_value()) << p.error().structural();
  EXPECT_EQ(p->to_json(),
            R"({"events":[)"
            R"({"drawerId":null,"dropbox":"db-b","estate":"beta","kind":"recall","nounType":5,)"
            R"("ts":"2023-11-14T22:13:22.500Z"},)"
            R"({"drawerId":"drawer-1","dropbox":"db-a","estate":"alpha","kind":"mutate","nounType":2,)"
            R"("ts":"2023-11-14T22:13:21.000Z"}]})");
}

TEST_F(EventsViewTest, CutAtTheLimit) {
  // One transaction spares a separate commit for each of the 150 inserts.
  raw().exec("BEGIN");
  for (int i = 0; i < 150; ++i) raw().add_event(fmt::format("k{:03}", i), 0, "e", kT0 + i, "db");
  raw().exec("COMMIT");
  struct Case {
    std::size_t limit;
    std::size_t count;
  };
  for (Case c : {Case{100, 100}, Case{150, 150}, Case{500, 150}, Case{0, 0}}) {
    auto p = events_payload(manager(), c.limit);
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->events.size(), c.count) << c.limit;
    // front() and back() on an empty vector are undefined, so the limit of 0 stops after the count
    // check.
    if (c.count == 0) continue;
    EXPECT_EQ(p->events.front().kind, "k149");
    // Event number i lies i seconds after kT0, so the kind tells which rows were kept: a count of
    // 100 ends at k050 (150 - 100), and a count of 150 ends at k000.
    EXPECT_EQ(p->events.back().kind, fmt::format("k{:03}", 150 - c.count));
  }
}

class EstatesViewTest : public StoreTest {};

TEST_F(EstatesViewTest, GoldenDocument) {
  auto& db = raw();
  // The two alpha events come from different dropboxes but must merge into one row with eventCount
  // 2 and the later time, kT0 + 7, which reads 22:13:27.
  db.add_event("capture", 0, "alpha", kT0, "db-a");
  db.add_event("capture", 0, "alpha", kT0 + 7, "db-b");
  db.add_event("capture", 0, "beta", kT0 + 3, "db-a");
  db.add_event("capture", 0, "unknown", kT0 + 1, "db-c");
  // Every catalogue metric for alpha, written by two dropboxes: the later sample wins.
  db.add_metric("queue.depth", 5, estate_tag("alpha"), kT0 + 1, "db-a");
  db.add_metric("queue.depth", 8, estate_tag("alpha"), kT0 + 2, "db-b");
  db.add_metric("queue.drain_count", 12, estate_tag("alpha"), kT0, "db-a");
  db.add_metric("queue.idle_nonempty", 1, estate_tag("alpha"), kT0, "db-a");
  db.add_metric("queue.latency_p50_ms", 1.5, estate_tag("alpha"), kT0, "db-a");
  db.add_metric("queue.latency_p95_ms", 9.25, estate_tag("alpha"), kT0, "db-a");
  db.add_metric("queue.head_of_line_age_s", 0.5, estate_tag("alpha"), kT0, "db-a");
  db.add_metric("zovivede.gate.admit_count", 40, estate_tag("alpha"), kT0, "db-a");
  db.add_metric("zovivede.gate.reject_count", 2, estate_tag("alpha"), kT0, "db-a");
  // Without an estate tag a metric counts for "unknown".
  db.add_metric("queue.idle_nonempty", 0, "{}", kT0, "db-c");
  // An estate named only in metric tags gets no row; a metric outside the catalogue is not read.
  db.add_metric("queue.depth", 3, estate_tag("gamma"), kT0, "db-a");
  db.add_metric("queue.other", 3, estate_tag("beta"), kT0, "db-a");

  auto p = estates_payload(manager(), absent_daemon());
  ASSERT_TRUE(p.has_value()) << p.error().structural();
  // A missing queue and an empty reading differ. beta has no catalogue metric, so its queue key is
  // left out, while unknown has a single one, so its queue object is present with null for the
  // other fields. The stored 0 of idle_nonempty must read as false, not as null. The unreachable
  // daemon gives a null admin and does not fail the payload.
  EXPECT_EQ(p->to_json(),
            R"({"admin":null,"estates":[)"
            R"({"eventCount":2,"id":"alpha","lastEventTs":"2023-11-14T22:13:27.000Z","queue":{)"
            R"("depth":8.0,"drainCount":12.0,"gateAdmitCount":40.0,"gateRejectCount":2.0,"headOfLineAgeS":0.5,)"
            R"("idleNonempty":true,"latencyP50Ms":1.5,"latencyP95Ms":9.25}},)"
            R"({"eventCount":1,"id":"beta","lastEventTs":"2023-11-14T22:13:23.000Z"},)"
            R"({"eventCount":1,"id":"unknown","lastEventTs":"2023-11-14T22:13:21.000Z","queue":{)"
            R"("depth":null,"drainCount":null,"gateAdmitCount":null,"gateRejectCount":null,"headOfLineAgeS":null,)"
            R"("idleNonempty":false,"latencyP50Ms":null,"latencyP95Ms":null}}]})");
}

// Rows come from events alone. The untagged metric belongs to "unknown", which has no event here,
// so it must neither create a row nor leak into alpha's queue.
TEST_F(EstatesViewTest, UntaggedMetricsNeedAnUnknownEstateEvent) {
  raw().add_event("capture", 0, "alpha", kT0, "db-a");
  raw().add_metric("queue.depth", 4, "{}", kT0, "db-a");
  auto p = estates_payload(manager(), absent_daemon());
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->estates.size(), 1u);
  EXPECT_EQ(p->estates[0].id, "alpha");
  EXPECT_EQ(p->estates[0].queue, std::nullopt);
}

TEST_F(EstatesViewTest, OnlyTheFirst200DropboxesAreRead) {
  raw().exec("BEGIN");
  // Dropboxes d000 .. d200: 201 of them, each with one event; d200 sorts last.
  for (int i = 0; i <= 200; ++i) {
    // Padding to three digits makes text order equal to number order, so index i in the result is
    // estate e{i} and d200 really is the last dropbox.
    const std::string dropbox = fmt::format("d{:03}", i);
    const std::string estate = fmt::format("e{:03}", i);
    raw().add_event("capture", 0, estate, kT0, dropbox);
    raw().add_metric("queue.depth", i, estate_tag(estate), kT0, dropbox);
  }
  raw().exec("COMMIT");
  auto p = estates_payload(manager(), absent_daemon());
  ASSERT_TRUE(p.has_value()) << p.error().structural();
  ASSERT_EQ(p->estates.size(), 201u);
  ASSERT_TRUE(p->estates[199].queue.has_value());
  EXPECT_EQ(p->estates[199].queue->depth, 199.0);
  // The limit touches the metric reads only: e200 keeps its row from its event but has no queue,
  // because its depth sample sits in the 201st dropbox.
  EXPECT_EQ(p->estates[200].id, "e200");
  EXPECT_EQ(p->estates[200].queue, std::nullopt);
}

TEST_F(EstatesViewTest, NewestSampleOfEachDropboxCounts) {
  // Within one dropbox the newest sample is the one read; across dropboxes the later one wins
  // and an equal time keeps the dropbox read first (ascending id).
  raw().add_event("capture", 0, "alpha", kT0, "db-a");
  raw().add_event("capture", 0, "alpha", kT0, "db-b");
  // For depth, db-a offers 2 (its newest, at +5) and db-b offers 3, also at +5. The tie keeps
  // db-a, so 2 is expected.
  raw().add_metric("queue.depth", 1, estate_tag("alpha"), kT0 + 1, "db-a");
  raw().add_metric("queue.depth", 2, estate_tag("alpha"), kT0 + 5, "db-a");
  raw().add_metric("queue.depth", 3, estate_tag("alpha"), kT0 + 5, "db-b");
  // Here the dropbox read first holds the later sample (+9 against +3), so a merge that simply let
  // the last dropbox read overwrite the value would give 6 instead of 7.
  raw().add_metric("queue.drain_count", 7, estate_tag("alpha"), kT0 + 9, "db-a");
  raw().add_metric("queue.drain_count", 6, estate_tag("alpha"), kT0 + 3, "db-b");
  auto p = estates_payload(manager(), absent_daemon());
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->estates.size(), 1u);
  ASSERT_TRUE(p->estates[0].queue.has_value());
  EXPECT_EQ(p->estates[0].queue->depth, 2.0);
  EXPECT_EQ(p->estates[0].queue->drain_count, 7.0);
}

// The check uses operator<, so a metric name added to the catalogue has to go in at its sorted
// place, not at the end.
TEST(QueueCatalogue, AskedInAscendingOrder) {
  EXPECT_TRUE(std::is_sorted(kQueueMetricCatalogue.begin(), kQueueMetricCatalogue.end()));
}

TEST(ViewsWithoutStore, EventViewsNotStarted) {
  Manager m(StatsConfig{});
  EXPECT_EQ(events_payload(m, 100).error(), ResidentError::not_started());
  EXPECT_EQ(estates_payload(m, absent_daemon()).error(), ResidentError::not_started());
}

// Two orders meet in this document: nouns and verbs keep their table order, while the verb names
// under each noun in acceptance are sorted by text. A noun that accepts nothing, such as vector,
// still gets an entry with an empty list.
TEST(LexiconView, GoldenDocument) {
  EXPECT_EQ(lexicon_payload().to_json(),
            R"({"acceptance":{"association":["associate","expunge","mutate","recall"],"diaryEntry":["recall"],)"
            R"("drawer":["capture","expunge","mutate","reanchor","recall","withdraw"],)"
            R"("kgFact":["expunge","mutate","recall","withdraw"],)"
            R"("learnedReference":["expunge","learn","mutate","recall","withdraw"],)"
            R"("proposal":["expunge","mutate","propose","recall","withdraw"],)"
            R"("tunnel":["capture","expunge","mutate","recall","withdraw"],"vector":[]},)"
            R"("adjectives":["state","trust","sensitivity","exportability"],"fdcAvailable":true,)"
            R"("fdcDataVersion":"2.0.0","latticeVersion":"1.0.0",)"
            R"("nouns":["drawer","tunnel","kgFact","vector","diaryEntry","proposal","association","learnedReference"],)"
            R"("verbs":["capture","reanchor","mutate","withdraw","expunge","recall","propose","associate","learn"]})");
}

TEST(LexiconView, KindsOutsideTheTableGetTheDrawerVerbs) {
  // Kind 0 is drawer itself and sets the baseline. The eight nouns take kinds 0 to 7, so 8 is the
  // first one outside the table and 255 the largest a uint8_t can hold.
  for (int kind : {0, 8, 9, 255}) {
    EXPECT_EQ(verbs_for_noun_kind(static_cast<std::uint8_t>(kind)), (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}))
        << kind;
  }
  // The codes index the verbs list of the document and stay in table order: 6, 2, 3, 4, 5 are
  // propose, mutate, withdraw, expunge and recall, which the document shows sorted by name.
  EXPECT_EQ(verbs_for_noun_kind(5), (std::vector<std::uint8_t>{6, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace tolv_mgr
