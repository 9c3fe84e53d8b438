// The queue's behaviour, run against each backend (chosen at run time). The intended
// differences between the backends are few and written where they apply: a duplicate id is
// refused only by SQLite, and only a SQLite file gives producers that omit `priority` its 50.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "CanonJson/json.hpp"
#include "queue_test_support.hpp"

namespace queue_kit::testing {
namespace {

using namespace std::chrono_literals;
using odi::Value;

// 8-4-4-4-12 lower-case hex digits, version nibble 4, variant 8 to b.
bool is_lower_hyphenated_v4(const std::string& s) {
  // The length comes first because the reads of s[14] and s[19] at the end rely on it; a shorter
  // string would be read past its end.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    // A hyphen is demanded at the four positions and refused at the others in one test. With 'a'
    // at index 8, dash is true and the character test false, so the string is refused; a '-' at
    // index 9 is refused the other way round.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // The third group starts at 14 and the fourth at 19: eight digits and a hyphen, four and a
  // hyphen, then four and a hyphen. The loop has already ruled out upper case, so "89ab" needs no
  // "AB" beside it.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// Fixture for the tests that must hold on both backends. GoogleTest builds a new one for each test
// and parameter, so no rows pass from one test to the next. Tests act through q and then look at
// the raw columns through store, which shows what was written and not only what the queue reports.
class QueueSuite : public ::testing::TestWithParam<Backend> {
 protected:
  QueueStore store{GetParam()};
  // Declared after store because its initializer uses it; members are built in the order of
  // declaration, so swapping the two lines would call into a store not yet constructed.
  std::shared_ptr<QueueBackend> q = store.queue();

  // Returns void because ASSERT_* leaves a function with a plain return. That return ends this
  // helper only: the test that called it goes on, with the failure recorded.
  void enqueue_all(const std::vector<QueuedJob>& jobs) {
    auto n = q->enqueue_batch(jobs);
    ASSERT_TRUE(n) << n.error().debug();
    ASSERT_EQ(*n, jobs.size());
  }
  // Uses EXPECT, since ASSERT cannot leave a function that returns a value. A failed claim
  // therefore comes back as an empty vector, which a caller can tell from an empty stream only by
  // the recorded failure.
  std::vector<ClaimedJob> claim_stream(std::string_view stream) {
    auto r = q->claim_stream(stream);
    EXPECT_TRUE(r) << r.error().debug();
    return r ? *r : std::vector<ClaimedJob>{};
  }
  // A stored row that the queue cannot decode (payload held as text).
  void insert_undecodable(const std::string& id, const std::string& stream) {
    // Written straight to the row store, since a QueuedJob holds its payload as bytes and enqueue
    // could not produce this row. The status is "new" so that a claim finds it, and the clock of 0
    // puts it ahead of jobs enqueued at 1 or later.
    odi::Row row{{"id", Value::Text(id)},           {"stream_id", Value::Text(stream)},
                 {"physical_time", Value::Int(0)},  {"logical_count", Value::Int(0)},
                 {"node_id", Value::Int(0)},        {"priority", Value::Int(50)},
                 {"status", Value::Text("new")},    {"payload", Value::Text("not bytes")},
                 {"extensions", Value::Text("{}")}};
    ASSERT_TRUE(store.storage->row_store()->insert(kJobsTable, row));
  }
};

TEST_P(QueueSuite, EnqueueWritesTheNineColumnsOfANewJob) {
  // The last three arguments are the clock: physical -5, logical -1, node 3, as the checks on the
  // decoded row confirm. Negative values show that the sign survives the trip through the integer
  // columns.
  QueuedJob j = job("a", "encode", -5, -1, 3);
  j.priority = 7;
  // The keys are out of alphabetical order at both levels, zeta before alpha and y before x, so a
  // writer that sorted them would fail the text comparison.
  j.extensions = {{"zeta", 1}, {"alpha", canon_json::Value(canon_json::Object{{"y", 2}, {"x", true}})}};
  ASSERT_TRUE(q->enqueue(j));
  EXPECT_EQ(store.text("a", "status"), "new");
  EXPECT_EQ(store.text("a", "extensions"), R"({"zeta":1,"alpha":{"y":2,"x":true}})") << "insertion order kept";
  // These columns belong to later stages: a claim fills the session, a completion fills the signal
  // and the artifacts. A new job must leave them null, not empty.
  for (const char* c : {"signal_status", "artifacts", "session_id"}) EXPECT_TRUE(store.is_null("a", c)) << c;
  auto back = QueuedJob::from_row(store.row("a"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->physical_time, -5);
  EXPECT_EQ(back->logical_count, -1);
  EXPECT_EQ(back->node_id, 3);
  EXPECT_EQ(back->priority, 7);
  EXPECT_EQ(back->payload, j.payload);
  EXPECT_EQ(canon_json::Value(back->extensions), canon_json::Value(j.extensions));
  // The position of the first key is checked separately, so the order stays pinned even if
  // comparing two objects should disregard it.
  EXPECT_EQ(back->extensions.front().first, "zeta");
  ASSERT_TRUE(q->enqueue(job("b", "encode")));
  EXPECT_EQ(store.text("b", "extensions"), "{}");
}

// A claim that leaves the payloads unread hands over their sizes; the payloads are read later
// only while the session still holds the jobs, and a group of them completes in one call.
TEST_P(QueueSuite, AnUnreadClaimGivesSizesAndReadsPayloadsWhileHeld) {
  QueuedJob big = job("b", "encode", 2);
  big.payload.assign(5000, 'x');
  // The clocks 1 to 4 fix the claim order, so sizes[] below can be matched by index. Job i sits in
  // another stream and stays unclaimed, to serve as the id the session does not hold.
  enqueue_all({job("a", "encode", 1), big, job("c", "encode", 3), job("i", "import", 4)});
  auto claimed = q->claim_stream_unread("encode");
  ASSERT_TRUE(claimed) << claimed.error().debug();
  ASSERT_EQ(claimed->size(), 3u);
  // The jobs made by job() carry a 3-byte payload; only b was given 5000 bytes. The size is
  // reported even though the payload member itself is empty.
  const std::uint64_t sizes[] = {3, 5000, 3};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE((*claimed)[i].payload_unread);
    EXPECT_TRUE((*claimed)[i].job.payload.empty());
    EXPECT_EQ((*claimed)[i].payload_bytes, sizes[i]) << (*claimed)[i].job.id;
  }
  EXPECT_EQ(store.text("b", "status"), "cur");
  const std::string session = claimed->front().session_id;
  const std::vector<std::string> ids{"a", "b", "c", "i"};
  auto payloads = q->read_payloads(session, ids);
  ASSERT_TRUE(payloads);
  // The answer has one slot for each id asked, in the order asked. An id that is not held gives an
  // empty slot and does not shift the others, so callers can pair ids and payloads by index.
  ASSERT_EQ(payloads->size(), 4u);
  EXPECT_EQ((*payloads)[0], job("a", "encode").payload);
  EXPECT_EQ((*payloads)[1], big.payload);
  EXPECT_FALSE((*payloads)[3]) << "a job of no session of this claim";

  // A session that does not hold the job completes nothing and reports 0; it is not an error. The
  // same goes for single ids in the next call: of a, b and i, only the first two are held, so the
  // count is 2.
  EXPECT_EQ(q->complete_many_in_session("another", std::vector<std::string>{"a"}, SignalStatus::Done).value(), 0u);
  EXPECT_EQ(q->complete_many_in_session(session, std::vector<std::string>{"a", "b", "i"}, SignalStatus::Done).value(),
            2u);
  EXPECT_EQ(store.text("a", "signal_status"), "done");
  EXPECT_EQ(store.text("c", "status"), "cur");
  EXPECT_EQ(store.text("i", "status"), "new");
  // The session is the same as before, but a has been completed since. Holding a job means being
  // "cur" under the session, not merely carrying its id in the row.
  payloads = q->read_payloads(session, std::vector<std::string>{"a", "c"});
  ASSERT_TRUE(payloads);
  EXPECT_FALSE((*payloads)[0]) << "completed: no longer held";
  EXPECT_TRUE((*payloads)[1]);
}

// A producer that changes a claimed row before its payload is read: a payload grown over the
// bound, turned TEXT or null, or another column no longer decoding. The read hands none of them
// over, completes each "blocked" with one line on standard error, and leaves none "cur"; the
// untouched job of the same read is read as usual.
TEST_P(QueueSuite, ARowChangedAfterAnUnreadClaimIsCompletedBlockedWhenRead) {
  // One change in two forms, since the in-memory store takes a typed value and the SQLite file an
  // SQL expression. Both members of a case must describe the same change, or the backends would be
  // tested on different things.
  struct Case {
    const char* id;
    const char* column;
    Value value;       // written through the row store (in memory)
    const char* sql;   // the same as a producer's plain SQL writes it (SQLite)
    const char* says;
  };
  // The limit is 33554432 bytes (32 MiB), so one byte more is the smallest payload that must be
  // refused. In SQL, zeroblob makes a value of that length without the statement having to carry
  // it.
  const Case cases[] = {
      {"grown", "payload", Value::Blob(Bytes(kMaxPayloadBytes + 1, 'g')), "zeroblob(33554433)",
       "the payload grew to 33554433 bytes, over the limit of 33554432 bytes"},
      {"text", "payload", Value::Text("now text"), "'now text'", "the payload is no longer a BLOB (stored as text)"},
      {"integer", "payload", Value::Int(7), "7", "the payload is no longer a BLOB (stored as integer)"},
      {"undecodable", "logical_count", Value::Text("soon"), "'soon'", "the row no longer decodes as a job"},
  };
  std::vector<QueuedJob> jobs{job("kept", "encode", 0)};
  // The list's size before the push serves as the clock: 1, 2, 3 and 4, after "kept" at 0. The
  // claim thus returns the jobs in the order of cases, shifted by one, which the index i + 1 below
  // depends on.
  for (const auto& c : cases) jobs.push_back(job(c.id, "encode", static_cast<std::int64_t>(jobs.size())));
  enqueue_all(jobs);
  auto claimed = q->claim_stream_unread("encode");
  ASSERT_TRUE(claimed) << claimed.error().debug();
  ASSERT_EQ(claimed->size(), jobs.size());
  for (const auto& c : cases) {
    // The rows are changed after the claim on purpose. Changed earlier, they would meet the
    // claim's own checks and never reach the ones made when a payload is read.
    if (auto* sqlite = odi::sqlite_storage(*store.storage)) {
      // Column and expression are spliced into the text because SQL parameters can stand neither
      // for a column name nor for an expression such as zeroblob(...). The id is a plain value and
      // is bound. Exactly one row must change, or the case would test an untouched job.
      auto n = sqlite->execute(kJobsTable,
                               "UPDATE \"queuekit_jobs\" SET \"" + std::string(c.column) + "\" = " + c.sql +
                                   " WHERE \"id\" = ?1",
                               {Value::Text(c.id)});
      ASSERT_TRUE(n && *n == 1) << c.id;
    } else {
      odi::Row set{{c.column, c.value}};
      ASSERT_TRUE(store.storage->row_store()->update(kJobsTable, std::move(set),
                                                     odi::Predicate::eq({kJobsTable, "id"}, Value::Text(c.id))));
    }
  }
  const std::string session = claimed->front().session_id;
  ::testing::internal::CaptureStderr();
  auto payloads = q->read_payloads(session, ids_of(*claimed));
  // The capture ends before the first assertion, so that a return from ASSERT_TRUE cannot leave
  // standard error redirected for the tests that follow.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(payloads) << payloads.error().debug();
  ASSERT_EQ(payloads->size(), jobs.size());
  // One bad row does not fail the read: the call succeeds as a whole, and the good job in slot 0
  // gets its payload and stays in flight.
  EXPECT_EQ((*payloads)[0], job("kept", "encode").payload);
  EXPECT_EQ(store.text("kept", "status"), "cur");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.id);
    EXPECT_FALSE((*payloads)[i + 1]);
    EXPECT_EQ(store.text(c.id, "status"), "done");
    EXPECT_EQ(store.text(c.id, "signal_status"), "blocked");
    // Completing a row as blocked keeps the session that claimed it, so the row still tells which
    // claim met it.
    EXPECT_EQ(store.text(c.id, "session_id"), session);
    EXPECT_NE(err.find("QueueKit: job \"" + std::string(c.id) + "\" of stream \"encode\": " + c.says +
                       " when its payload was read; completed \"blocked\" unread\n"),
              std::string::npos)
        << err;
  }
  // One line for each changed row and none for "kept". The search above would not notice an extra
  // or a doubled line; this count does.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<long>(std::size(cases))) << err;
  EXPECT_EQ(ids_of(*q->in_flight()), std::vector<std::string>{"kept"}) << "no changed row is left in flight";
}

TEST_P(QueueSuite, ClaimTakesEveryNewJobInSignedClockOrder) {
  // Physical time decides first, then the logical count, then the node: of the three jobs at 5,
  // (1, -3) precedes (1, 9), which precedes (2, 0). The jobs are enqueued in another order, so
  // insertion order would fail. The last clock needs more than 32 bits; cut to a signed 32-bit
  // value it would be -807049216 and sort first.
  enqueue_all({job("t0", "encode", 0), job("neg", "encode", -1), job("tie-l2", "encode", 5, 2, 0),
               job("tie-l1-n9", "encode", 5, 1, 9), job("tie-l1-n-3", "encode", 5, 1, -3),
               job("late", "encode", 1'700'000'000'000)});
  auto batch = claim_stream("encode");
  EXPECT_EQ(ids_of(batch), (std::vector<std::string>{"neg", "t0", "tie-l1-n-3", "tie-l1-n9", "tie-l2", "late"}));
  EXPECT_TRUE(claim_stream("encode").empty()) << "a second claim finds nothing";
}

TEST_P(QueueSuite, ClaimScopesAndSessions) {
  enqueue_all({job("e1", "encode", 1), job("i1", "import", 2), job("e2", "encode", 3)});
  auto encode = claim_stream("encode");
  EXPECT_EQ(ids_of(encode), (std::vector<std::string>{"e1", "e2"}));
  auto flying = q->in_flight();
  ASSERT_TRUE(flying);
  EXPECT_EQ(ids_of(*flying), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(*q->pending_count_for_stream("import"), 1u) << "the other stream stays new";

  // Enqueued last but with clock 0, so it must come before i1 at 2 in the next claim. That claim
  // must also pass over e1 and e2, which are "cur" under the first session.
  ASSERT_TRUE(q->enqueue(job("e3", "encode", 0)));
  auto all = q->claim();
  ASSERT_TRUE(all);
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"e3", "i1"})) << "claim takes every stream";

  ASSERT_FALSE(encode.empty());
  // A session id belongs to one claim: shared by the jobs taken together, different between two
  // claims, and written to the rows as well as returned.
  EXPECT_TRUE(is_lower_hyphenated_v4(encode[0].session_id)) << encode[0].session_id;
  EXPECT_EQ(encode[0].session_id, encode[1].session_id);
  EXPECT_NE(encode[0].session_id, all->front().session_id);
  EXPECT_EQ(store.text("e1", "session_id"), encode[0].session_id);
  EXPECT_EQ(store.text("i1", "session_id"), all->front().session_id);
  EXPECT_EQ(store.text("i1", "status"), "cur");
}

TEST_P(QueueSuite, UndecodableRowsAreCountedWhileNewAndCompletedBlockedByTheClaim) {
  enqueue_all({job("good", "encode", 1)});
  insert_undecodable("bad", "encode");
  // The count goes by status alone, so a waiter sees the bad row as pending work until a claim has
  // dealt with it.
  EXPECT_EQ(*q->pending_count(), 2u) << "a new row counts whether or not it decodes";
  auto batch = claim_stream("encode");
  EXPECT_EQ(ids_of(batch), std::vector<std::string>{"good"});
  EXPECT_EQ(store.text("bad", "status"), "done") << "completed by the claim, not returned";
  EXPECT_EQ(store.text("bad", "signal_status"), "blocked");
  ASSERT_FALSE(batch.empty());
  EXPECT_EQ(store.text("bad", "session_id"), batch.front().session_id);
  EXPECT_EQ(q->in_flight()->size(), 1u);
  // The bad row carries this session too, but it is already "done", so one job is completed and
  // not two, and its "blocked" signal is not overwritten.
  EXPECT_EQ(*q->complete_session(batch.front().session_id, SignalStatus::Done), 1u);
  EXPECT_EQ(store.text("bad", "signal_status"), "blocked") << "never reported done";
  // With a timeout of zero this succeeds only if nothing is new or in flight at the first look; a
  // bad row left behind in either state would fail it.
  EXPECT_TRUE(q->wait_until_drained(1ms, 0ms));

  // This time no good job comes along. The claim must still succeed, with an empty result, after
  // completing the row; an empty batch therefore does not mean that nothing was written.
  insert_undecodable("alone", "import");
  auto all = q->claim();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(store.text("alone", "signal_status"), "blocked") << "a claim of every stream, too";
  EXPECT_TRUE(q->wait_until_drained(1ms, 0ms));
}

TEST_P(QueueSuite, RowDecoding) {
  struct Case {
    const char* name;
    odi::Row changes;
    bool decodes;
  };
  // Bad extensions are tolerated and read as empty, while a wrong type or a null in the payload or
  // a number column makes the whole row undecodable.
  const Case cases[] = {
      {"extensions [] reads as empty", {{"extensions", Value::Text("[]")}}, true},
      {"extensions not JSON reads as empty", {{"extensions", Value::Text("{oops")}}, true},
      {"payload null", {{"payload", Value::Null()}}, false},
      {"payload text", {{"payload", Value::Text("x")}}, false},
      {"logical_count text", {{"logical_count", Value::Text("1")}}, false},
      {"priority null", {{"priority", Value::Null()}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base row holds numbers too wide for their 32-bit fields. 0x1'8000'0000 keeps 0x8000'0000
    // in its low half, which is the smallest signed value, and 0xFFFF'FFFF becomes -1. Such values
    // are cut down, not refused.
    odi::Row row{{"id", Value::Text("x")},          {"stream_id", Value::Text("s")},
                 {"physical_time", Value::Int(1)},  {"logical_count", Value::Int(0x1'8000'0000LL)},
                 {"node_id", Value::Int(-1)},       {"priority", Value::Int(0xFFFF'FFFFLL)},
                 {"status", Value::Text("new")},    {"payload", Value::Blob({1})},
                 {"extensions", Value::Text(R"({"k":1})")}};
    // Replaces the base row's column; a plain insert would keep the value already there and every
    // case would test the same good row.
    for (const auto& [k, v] : c.changes) row.insert_or_assign(k, v);
    auto j = QueuedJob::from_row(row);
    ASSERT_EQ(j.has_value(), c.decodes);
    if (!j) continue;
    // The base row has an extension "k", so the emptiness comes from the case's replacement text.
    // A new case that decodes must replace the extensions as well, or this check fails.
    EXPECT_TRUE(j->extensions.empty());
    EXPECT_EQ(j->logical_count, std::numeric_limits<std::int32_t>::min()) << "low 32 bits, signed";
    EXPECT_EQ(j->priority, -1);
  }
}

TEST_P(QueueSuite, CompletionWritesSignalAndArtifacts) {
  enqueue_all({job("a", "encode", 1), job("b", "encode", 2), job("c", "encode", 3)});
  auto batch = claim_stream("encode");
  ASSERT_EQ(batch.size(), 3u);
  ASSERT_TRUE(q->complete("a", SignalStatus::DoneWithConcerns, {canon_json::Value(1), canon_json::Value("x")}));
  EXPECT_EQ(store.text("a", "status"), "done");
  EXPECT_EQ(store.text("a", "signal_status"), "done_with_concerns");
  EXPECT_EQ(store.text("a", "artifacts"), R"([1,"x"])");
  EXPECT_EQ(store.text("a", "session_id"), batch[0].session_id) << "the session stays";

  // The session took three jobs and a was completed on its own, which leaves b and c. The signal
  // of a must stay as it was.
  auto rest = q->complete_session(batch[0].session_id, SignalStatus::Blocked);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 2u) << "only what the session still holds";
  EXPECT_EQ(store.text("b", "signal_status"), "blocked");
  // Completing by session passes no artifacts, and the column then holds an empty JSON list rather
  // than null.
  EXPECT_EQ(store.text("b", "artifacts"), "[]");
  EXPECT_EQ(*q->complete_session("00000000-0000-4000-8000-000000000000", SignalStatus::Done), 0u);
  // Completed jobs are listed whatever their signal was: a ended with concerns, b and c blocked.
  // The order is again that of the clock.
  EXPECT_EQ(ids_of(*q->completed_for_stream("encode")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(q->completed_for_stream("import")->empty());
}

TEST_P(QueueSuite, CompletionErrors) {
  // One job for each state that complete can meet: cur stays in flight, done gets completed before
  // the cases run, and other is never claimed.
  enqueue_all({job("cur", "encode", 1), job("done", "encode", 2), job("other", "import", 3)});
  const std::string session = claim_stream("encode").front().session_id;
  ASSERT_TRUE(q->complete("done", SignalStatus::Done, {}));

  struct Case {
    const char* name;
    std::string id;
    SignalStatus signal;
    QueueError expected;
  };
  // Unknown, unclaimed and already finished ids give the same error, so a caller cannot tell them
  // apart by it. The last case uses a job that is in flight, so that nothing but the signal can be
  // the reason for the refusal.
  const Case cases[] = {
      {"unknown id", "nope", SignalStatus::Done, QueueError::JobNotFound{"nope"}},
      {"never claimed", "other", SignalStatus::Done, QueueError::JobNotFound{"other"}},
      {"already done", "done", SignalStatus::Done, QueueError::JobNotFound{"done"}},
      {"running refused", "cur", SignalStatus::Running, QueueError::InvalidTerminalStatus{"running"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = q->complete(c.id, c.signal, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
  EXPECT_EQ(store.text("cur", "status"), "cur") << "the refused completion changed nothing";
  EXPECT_EQ(q->complete_session(session, SignalStatus::Running).error(),
            QueueError(QueueError::InvalidTerminalStatus{"running"}));

  // complete_many stops at the first failure: the first item done, the third untouched.
  ASSERT_TRUE(q->enqueue(job("third", "encode", 9)));
  // This is a second claim, so third and cur are held by different sessions. complete_many goes by
  // id alone and does not mind.
  ASSERT_EQ(claim_stream("encode").size(), 1u);
  const std::vector<std::pair<std::string, SignalStatus>> items{
      {"cur", SignalStatus::Done}, {"nope", SignalStatus::Done}, {"third", SignalStatus::Done}};
  auto many = q->complete_many(items);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), QueueError(QueueError::JobNotFound{"nope"}));
  // Completions made before the failing item stand; nothing is rolled back. A caller that repeats
  // the list must expect JobNotFound for cur, since it is already done.
  EXPECT_EQ(store.text("cur", "status"), "done");
  EXPECT_EQ(store.text("third", "status"), "cur");
}

TEST_P(QueueSuite, CompletionUnderALostSessionIsRefused) {
  // A drainer claims, stalls past its lease, the next holder reclaims and claims again: the
  // first drainer's late completions must not finish the new holder's jobs.
  enqueue_all({job("a", "encode", 1), job("b", "encode", 2)});
  const std::string first = claim_stream("encode").front().session_id;
  // Reclaiming puts the jobs back to "new" and clears their session. That is what makes the first
  // session worthless: the ids stay the same, and only the session tells the two holders apart.
  ASSERT_EQ(*q->reclaim_in_flight_for_stream("encode"), 2u);
  EXPECT_TRUE(store.is_null("a", "session_id"));
  const std::string second = claim_stream("encode").front().session_id;

  // The job is in flight, but under the other session, and the error is the same as for an id that
  // does not exist. Completing by session reports the lost claim differently, as a count of 0.
  auto late = q->complete_in_session("a", first, SignalStatus::Done);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), QueueError(QueueError::JobNotFound{"a"}));
  EXPECT_EQ(*q->complete_session(first, SignalStatus::Done), 0u);
  EXPECT_EQ(store.text("a", "status"), "cur");
  ASSERT_TRUE(q->complete_in_session("a", second, SignalStatus::Done));
  EXPECT_EQ(store.text("a", "artifacts"), "[]");
  EXPECT_FALSE(q->complete_in_session("a", second, SignalStatus::Done)) << "done is final";
  // Job b is held by this very session, so the refusal can come only from the signal.
  EXPECT_EQ(q->complete_in_session("b", second, SignalStatus::Running).error(),
            QueueError(QueueError::InvalidTerminalStatus{"running"}));
}

TEST_P(QueueSuite, ReleaseAndReclaimGiveJobsBack) {
  // Job d has clock 0 and so leads the claim, but it is completed by id before the release. Of the
  // three claimed jobs, two are left to give back.
  enqueue_all({job("e1", "encode", 1), job("e2", "encode", 2), job("i1", "import", 3), job("d", "encode", 0)});
  auto first = claim_stream("encode");
  ASSERT_EQ(first.size(), 3u);
  ASSERT_TRUE(q->complete("d", SignalStatus::Done, {}));
  auto imp = claim_stream("import");

  EXPECT_EQ(*q->release_session(first[0].session_id), 2u) << "the failed pass's jobs, not the done one";
  EXPECT_EQ(store.text("e1", "status"), "new");
  EXPECT_TRUE(store.is_null("e1", "session_id"));
  EXPECT_EQ(store.text("d", "status"), "done");
  // Releasing twice is harmless: the rows no longer carry the session, so the second call finds
  // none and returns 0.
  EXPECT_EQ(*q->release_session(first[0].session_id), 0u);

  auto second = claim_stream("encode");
  EXPECT_EQ(ids_of(second), (std::vector<std::string>{"e1", "e2"}));
  // Reclaiming goes by stream and needs no session, which suits a new holder that does not know
  // the old one's. It must not touch i1, in flight in another stream.
  EXPECT_EQ(*q->reclaim_in_flight_for_stream("encode"), 2u);
  EXPECT_EQ(store.text("i1", "status"), "cur") << "other streams untouched";
  EXPECT_EQ(store.text("i1", "session_id"), imp[0].session_id);
  auto third = claim_stream("encode");
  EXPECT_EQ(ids_of(third), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_NE(third[0].session_id, second[0].session_id);
  EXPECT_EQ(*q->reclaim_in_flight_for_stream("nothing"), 0u);
}

TEST_P(QueueSuite, BacklogIsDrainedExactlyOnceByConcurrentClaimers) {
  std::vector<QueuedJob> backlog;
  for (int i = 0; i < 200; ++i) backlog.push_back(job("j" + std::to_string(i), "encode", i));
  // Two drainers: on SQLite over two connections to the file, in memory over one backend.
  auto other = std::make_shared<QueueBackend>(GetParam() == Backend::KeyedSqlite ? store.open_connection()
                                                                                  : store.storage);
  // A multiset keeps repeats, so a job handed to both drainers shows up as one entry too many; a
  // set would hide it.
  std::multiset<std::string> seen;
  std::mutex seen_mu;
  std::atomic<bool> producing{true};
  auto drain = [&](QueueBackend& queue) {
    for (;;) {
      // The flag must be read before the claim. Read afterwards, it could turn false just after an
      // empty claim, with the last chunk enqueued in between, and the drainer would leave with
      // jobs still waiting.
      const bool last_pass = !producing.load();
      auto batch = queue.claim_stream("encode");
      ASSERT_TRUE(batch) << batch.error().debug();
      for (const auto& c : *batch) {
        // Must succeed for each job of the batch: if the other drainer had taken the job as well,
        // its session would have replaced this one and the completion would be refused.
        ASSERT_TRUE(queue.complete_in_session(c.job.id, c.session_id, SignalStatus::Done));
        std::lock_guard l(seen_mu);
        seen.insert(c.job.id);
      }
      // An empty claim while producing means only that the drainer is ahead of the producer. An
      // empty one begun after the flag fell means that nothing more is coming.
      if (last_pass && batch->empty()) return;
    }
  };
  std::thread t1([&] { drain(*q); });
  std::thread t2([&] { drain(*other); });
  // Ten chunks of 20, enqueued while both drainers run. The end iterator is not clamped, so the
  // backlog's size must remain a multiple of 20.
  for (std::size_t i = 0; i < backlog.size(); i += 20) {
    std::vector<QueuedJob> chunk(backlog.begin() + i, backlog.begin() + i + 20);
    ASSERT_TRUE(q->enqueue_batch(chunk));
  }
  // Lowered only after the last chunk is written; the drainers take it as the promise that no
  // further job will appear.
  producing = false;
  t1.join();
  t2.join();
  // 200 entries in all, and 200 different ones on the next line: together they show that no job
  // was lost and none was taken twice. Either check alone would let one of the two slip through.
  EXPECT_EQ(seen.size(), backlog.size());
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), backlog.size()) << "no job taken twice";
  EXPECT_EQ(q->completed_for_stream("encode")->size(), backlog.size());
}

TEST_P(QueueSuite, EnqueueBatchOfNothingAndDuplicates) {
  EXPECT_EQ(*q->enqueue_batch({}), 0u);
  ASSERT_TRUE(q->enqueue(job("dup", "encode")));
  auto one = q->enqueue(job("dup", "encode"));
  // The good job x1 stands before the duplicate, so a batch written row by row would leave it
  // behind. On SQLite the count of 1 below, which is the first "dup", shows that the batch is all
  // or nothing.
  auto batch = q->enqueue_batch(std::vector<QueuedJob>{job("x1", "encode"), job("dup", "encode")});
  if (GetParam() == Backend::KeyedSqlite) {
    ASSERT_FALSE(one);
    EXPECT_TRUE(one.error().is<QueueError::WriteFailed>()) << one.error().debug();
    ASSERT_FALSE(batch);
    EXPECT_TRUE(batch.error().is<QueueError::WriteFailed>());
    EXPECT_EQ(*q->pending_count(), 1u) << "none of the failed batch is written";
  } else {
    // In memory a text id never collides, so both writes land.
    EXPECT_TRUE(one);
    EXPECT_TRUE(batch);
  }
}

TEST_P(QueueSuite, SchemaAppliedAgainKeepsRows) {
  ASSERT_TRUE(q->enqueue(job("kept", "encode")));
  // The store's schema is already in place, so this is what a second start on the same data does.
  // It must neither drop the table nor raise the version.
  ASSERT_TRUE(QueueBackend::ensure_schema(*store.storage));
  EXPECT_EQ(*q->pending_count(), 1u);
  EXPECT_EQ(store.storage->kit_version("QueueKit"), 1);
}

TEST_P(QueueSuite, Waits) {
  // The arguments are the poll interval and the timeout. With an hour for each, a wait that slept
  // before its first look would hang the test.
  EXPECT_TRUE(q->wait_until_drained(1h, 1h)) << "an empty queue returns at once";
  enqueue_all({job("e1", "encode", 1), job("e2", "encode", 2), job("e3", "encode", 3), job("i1", "import", 4)});
  ASSERT_EQ(q->claim_stream("import")->size(), 1u);

  // Three encode jobs are new and the import job is in flight, hence {3, 1}. The poll interval of
  // an hour would show at once if a zero timeout still slept.
  auto zero = q->wait_until_drained(1h, 0ms);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), QueueError(QueueError::DrainTimeout{3, 1})) << "no sleep with a zero timeout";
  // The same queue seen from one stream: the in-flight import job no longer counts, so the second
  // number falls from 1 to 0.
  auto stream = q->wait_until_stream_drained("encode", 1h, 0ms);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().debug(), "DrainTimeout { pending: 3, in_flight: 0 }");

  // A total that stops falling times out one timeout after its lowest value.
  const auto start = std::chrono::steady_clock::now();
  // Nobody works on the queue, so the total stays at 4. The lowest value is the one seen first,
  // and the 30 ms run from there; the check below is therefore a lower bound and stays valid on a
  // slow machine.
  auto stuck = q->wait_until_drained(5ms, 30ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), QueueError(QueueError::DrainTimeout{3, 1}));
}

// A queue whose in-flight total falls by one on every look, then stays.
class FallingQueue final : public JobQueue {
 public:
  explicit FallingQueue(std::uint64_t total) : total_(total) {}
  QueueStatus enqueue(const QueuedJob&) override { return {}; }
  QueueResult<std::uint64_t> enqueue_batch(std::span<const QueuedJob>) override { return 0; }
  QueueResult<std::vector<ClaimedJob>> claim() override { return std::vector<ClaimedJob>{}; }
  QueueStatus complete(std::string_view, SignalStatus, std::vector<canon_json::Value>) override { return {}; }
  // The list is built before the total drops, so the first look sees the full number given to the
  // constructor and the one that follows a look at one job sees none. The looks change the state;
  // an extra call would shorten the drain.
  QueueResult<std::vector<QueuedJob>> in_flight() override {
    std::vector<QueuedJob> out(total_, job("x", "encode"));
    // The total is unsigned, so the guard is needed: at 0 another decrement would wrap round to a
    // huge number and the queue would never appear drained.
    if (total_ > 0) --total_;
    return out;
  }
  QueueResult<std::vector<QueuedJob>> completed_for_stream(std::string_view) override {
    return std::vector<QueuedJob>{};
  }
  // Nothing is ever pending, so the total that a wait follows is the in-flight count alone.
  QueueResult<std::uint64_t> pending_count() override { return 0; }
  QueueResult<std::vector<ClaimedJob>> claim_stream(std::string_view) override { return std::vector<ClaimedJob>{}; }
  QueueResult<std::uint64_t> pending_count_for_stream(std::string_view) override { return 0; }
  QueueStatus watch(JobHandler) override { return {}; }
  std::any as_any() noexcept override { return this; }

 private:
  std::uint64_t total_;
};

TEST(QueueWaits, ATotalThatKeepsFallingNeverTimesOut) {
  // 40 polls of 10 ms: the drain takes twice the timeout, but every poll finds a new low.
  FallingQueue q(40);
  const auto start = std::chrono::steady_clock::now();
  // The class does not override the wait, so this runs the one it inherits from JobQueue. Its
  // looks find 40, 39 and so on down to 0, with about 40 sleeps of 10 ms between them; the lower
  // bound of 390 ms leaves one sleep as slack.
  auto r = q.wait_until_drained(10ms, 200ms);
  EXPECT_TRUE(r) << r.error().debug();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 390ms);
}

TEST_P(QueueSuite, WatchHandsOverBacklogThenWakesOnInsert) {
  enqueue_all({job("w3", "encode", 3), job("w1", "encode", 1), job("w2", "import", 2)});
  std::vector<std::pair<std::string, std::string>> seen;
  std::mutex mu;
  std::thread producer;
  // A failing handler is how this test ends the watch: after the backlog the call goes on waiting
  // for inserts, and it returns the handler's error as its own.
  auto r = q->watch([&](const QueuedJob& j, const std::string& session) -> QueueStatus {
    {
      std::lock_guard l(mu);
      seen.emplace_back(j.id, session);
    }
    // w3 has the highest clock of the backlog and is handed over last. Enqueuing here ensures that
    // "late" cannot be part of the first claim, so it can arrive only through a second one.
    if (j.id == "w3") {
      // Another thread enqueues through a handle over the same backend: its notice wakes watch.
      producer = std::thread([&] { ASSERT_TRUE(QueueBackend(store.storage).enqueue(job("late", "encode", 9))); });
    }
    if (j.id == "late") return std::unexpected(QueueError::DecodingFailed{"stop"});
    return {};
  });
  // Joined before the first ASSERT, because an early return with the thread still joinable would
  // end the whole process. The thread was never started if w3 did not arrive, hence the test.
  if (producer.joinable()) producer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QueueError(QueueError::DecodingFailed{"stop"}));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].first, "w1");
  EXPECT_EQ(seen[1].first, "w2");
  EXPECT_EQ(seen[2].first, "w3");
  // w1 and w3 share a session with a job of another stream between them: the backlog is taken by
  // one claim over every stream.
  EXPECT_EQ(seen[0].second, seen[2].second);
  EXPECT_EQ(seen[3].first, "late");
  EXPECT_NE(seen[3].second, seen[0].second) << "a new session";
}

TEST_P(QueueSuite, WatchHandlerFailureLeavesTheRestInFlight) {
  enqueue_all({job("a", "encode", 1), job("b", "encode", 2), job("c", "encode", 3)});
  int calls = 0;
  auto r = q->watch([&](const QueuedJob& j, const std::string&) -> QueueStatus {
    ++calls;
    // The error is passed through watch unchanged, and c, though claimed in the same batch, is
    // never handed over. It stays "cur" until somebody releases or reclaims it.
    if (j.id == "b") return std::unexpected(QueueError::JobNotFound{"b"});
    return q->complete(j.id, SignalStatus::Done, {});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(store.text("a", "status"), "done");
  EXPECT_EQ(store.text("c", "status"), "cur");
}

TEST_P(QueueSuite, AsAnyRecoversTheBackend) {
  // The handle is held as the interface, so the cast has to find the concrete type at run time;
  // the same address shows that it yields the object itself.
  JobQueuePtr handle = q;
  EXPECT_EQ(queue_cast<QueueBackend>(*handle), q.get());
}

// Runs each TEST_P of the suite once for each backend, with backend_name supplying the suffix of
// the test's name. The plain TESTs below pick their backend themselves.
INSTANTIATE_TEST_SUITE_P(Backends, QueueSuite, ::testing::Values(Backend::InMemory, Backend::KeyedSqlite),
                         backend_name);

// SQLite rewrites a whole row to change its status, holding its payload and the new record in
// memory at once. A large job whose row cannot be rewritten while memory is short (SQLite's
// heap held to a few MiB over what it uses) stays in flight with the failure returned, and keeps
// no other job there: the small ones go back in the same call, by session and by stream alike.
// Once memory is back, the next call gives the large one back too. Before, the one failing row
// kept every job of the call "cur".
TEST(QueueSqliteMemory, ALargeRowThatCannotBeRewrittenKeepsNoOtherJobInFlight) {
  using GiveBack = std::function<QueueResult<std::uint64_t>(QueueBackend&, const std::string& session)>;
  // Both ways share one signature so that the loop can run the same checks on them. Reclaiming
  // ignores the session, as it selects by stream.
  const std::vector<std::pair<const char*, GiveBack>> ways{
      {"release_session", [](QueueBackend& q, const std::string& session) { return q.release_session(session); }},
      {"reclaim_in_flight_for_stream",
       [](QueueBackend& q, const std::string&) { return q.reclaim_in_flight_for_stream("encode"); }},
  };
  for (const auto& [name, give_back] : ways) {
    SCOPED_TRACE(name);
    QueueStore store(Backend::KeyedSqlite);
    auto q = store.queue();
    QueuedJob big = job("big", "encode", 0);
    // 8 MiB, twice the room that the heap limit below leaves, so this row cannot be rewritten
    // while the small ones easily can.
    big.payload.assign(8 << 20, 'x');
    ASSERT_TRUE(q->enqueue(big));
    for (const char* id : {"s1", "s2", "s3"}) ASSERT_TRUE(q->enqueue(job(id, "encode", 1)));
    // Claimed without payloads and before the limit is set, so the claim itself has memory enough
    // and all four jobs are in flight when it becomes short.
    auto claimed = q->claim_stream_unread("encode");
    ASSERT_TRUE(claimed) << claimed.error().debug();
    ASSERT_EQ(claimed->size(), 4u);
    const std::string session = claimed->front().session_id;

    sqlite3_soft_heap_limit64(0);  // a hard limit also sets the soft one, which stays
    // The limit is counted from what SQLite uses at this moment, as it covers the whole process
    // and not one connection. A fixed number would depend on which tests ran before.
    sqlite3_hard_heap_limit64(sqlite3_memory_used() + (4 << 20));
    auto short_of_memory = give_back(*q, session);
    // Lifted before any check: the checks read through SQLite themselves, and an ASSERT that
    // returned early would leave the limit in force for later tests. Zero switches both limits
    // off.
    sqlite3_hard_heap_limit64(0);
    sqlite3_soft_heap_limit64(0);
    ASSERT_FALSE(short_of_memory) << "the large row was rewritten within the limit";
    EXPECT_NE(short_of_memory.error().debug().find("out of memory"), std::string::npos) << short_of_memory.error().debug();
    for (const char* id : {"s1", "s2", "s3"}) {
      EXPECT_EQ(store.text(id, "status"), "new") << id;
      EXPECT_TRUE(store.is_null(id, "session_id")) << id;
    }
    // The failed row keeps its status and its session together. If the session were lost, a later
    // release by session could no longer find the job.
    EXPECT_EQ(store.text("big", "status"), "cur");
    EXPECT_EQ(store.text("big", "session_id"), session);

    auto later = give_back(*q, session);
    ASSERT_TRUE(later) << later.error().debug();
    // Only the large job is counted; the small ones went back in the failed call, even though that
    // call returned an error and no count.
    EXPECT_EQ(*later, 1u);
    EXPECT_EQ(store.text("big", "status"), "new");
    EXPECT_TRUE(store.is_null("big", "session_id"));
  }
}

// A claim while memory is too short to rewrite a large job's row takes the small jobs all the
// same and leaves the large one new; with nothing else to take it fails, so that the caller backs
// off rather than finding the job pending again at once. Once memory is back the large one is
// claimed. Before, the one row failed the whole claim and no job of the stream was taken.
TEST(QueueSqliteMemory, AClaimTakesTheSmallJobsWhenALargeRowCannotBeRewritten) {
  QueueStore store(Backend::KeyedSqlite);
  auto q = store.queue();
  QueuedJob big = job("big", "encode", 0);
  big.payload.assign(8 << 20, 'x');
  ASSERT_TRUE(q->enqueue(big));
  for (const char* id : {"s1", "s2"}) ASSERT_TRUE(q->enqueue(job(id, "encode", 1)));
  // Runs one call under the limit and lifts it again before returning. The callback should only
  // store its result; the assertions belong after it, when SQLite has its memory back.
  const auto short_of_memory = [&](const std::function<void()>& call) {
    sqlite3_soft_heap_limit64(0);  // a hard limit also sets the soft one, which stays
    sqlite3_hard_heap_limit64(sqlite3_memory_used() + (4 << 20));
    call();
    sqlite3_hard_heap_limit64(0);
    sqlite3_soft_heap_limit64(0);
  };
  QueueResult<std::vector<ClaimedJob>> first = std::vector<ClaimedJob>{};
  short_of_memory([&] { first = q->claim_stream_unread("encode"); });
  // A partial claim is a success. The skipped job is not reported in the result and shows only by
  // staying "new".
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(store.text("big", "status"), "new");
  QueueResult<std::vector<ClaimedJob>> alone = std::vector<ClaimedJob>{};
  // The small jobs are in flight now, so the large one is all that the stream has left. An empty
  // success here would look like an empty stream.
  short_of_memory([&] { alone = q->claim_stream_unread("encode"); });
  ASSERT_FALSE(alone) << "nothing taken, and no failure said so";
  EXPECT_NE(alone.error().debug().find("out of memory"), std::string::npos) << alone.error().debug();
  EXPECT_EQ(store.text("big", "status"), "new");
  auto later = q->claim_stream_unread("encode");
  ASSERT_TRUE(later) << later.error().debug();
  ASSERT_EQ(ids_of(*later), (std::vector<std::string>{"big"}));
  EXPECT_EQ(later->front().payload_bytes, 8u << 20);
  EXPECT_EQ(store.text("big", "session_id"), later->front().session_id);
}

// When memory is too short for the claim's one transaction it goes in parts, in job order: here
// s0 | L1 | s2 | L3 | s4, each large job alone. Both large ones stay new, and the three small ones,
// bounded on either side by a large one, are taken under the claim's one session.
TEST(QueueSqliteMemory, AClaimInPartsTakesTheSmallJobsBetweenTheLargeOnes) {
  QueueStore store(Backend::KeyedSqlite);
  auto q = store.queue();
  // The counter serves as clock, name and kind: even numbers make small jobs, odd ones 8 MiB jobs,
  // so the large ones fall between the small ones in claim order.
  for (int k = 0; k < 5; ++k) {
    QueuedJob j = job((k % 2 ? "L" : "s") + std::to_string(k), "encode", k);
    if (k % 2) j.payload.assign(8 << 20, 'x');
    ASSERT_TRUE(q->enqueue(j));
  }
  sqlite3_soft_heap_limit64(0);  // a hard limit also sets the soft one, which stays
  sqlite3_hard_heap_limit64(sqlite3_memory_used() + (4 << 20));
  auto parts = q->claim_stream("encode");
  sqlite3_hard_heap_limit64(0);
  sqlite3_soft_heap_limit64(0);
  ASSERT_TRUE(parts) << parts.error().debug();
  EXPECT_EQ(ids_of(*parts), (std::vector<std::string>{"s0", "s2", "s4"}));
  // The parts are written separately but must share one session, or completing or releasing by the
  // session of the first job would miss the others.
  for (const auto& c : *parts) EXPECT_EQ(c.session_id, parts->front().session_id);
  for (const char* id : {"L1", "L3"}) EXPECT_EQ(store.text(id, "status"), "new") << id;
  // With the limit lifted the two large jobs are claimed, still in clock order. The unread form
  // leaves their 16 MiB of payload out of the result.
  auto later = q->claim_stream_unread("encode");
  ASSERT_TRUE(later) << later.error().debug();
  EXPECT_EQ(ids_of(*later), (std::vector<std::string>{"L1", "L3"}));
}

// On SQLite the bound is checked in SQL before anything is read (the process tests insert such
// payloads with plain SQL); the in-memory backend checks the payload it hands over.
TEST(QueueInMemory, PayloadOverTheBoundIsCompletedBlocked) {
  QueueStore store(Backend::InMemory);
  auto q = store.queue();
  // Inserted through the row store, which bypasses enqueue, with a payload one byte over the
  // bound. Its other columns decode, so the size is the only reason to block it.
  odi::Row row{{"id", Value::Text("big")},         {"stream_id", Value::Text("encode")},
               {"physical_time", Value::Int(0)},  {"logical_count", Value::Int(0)},
               {"node_id", Value::Int(0)},        {"priority", Value::Int(50)},
               {"status", Value::Text("new")},    {"payload", Value::Blob(Bytes(kMaxPayloadBytes + 1, 0))},
               {"extensions", Value::Text("{}")}};
  ASSERT_TRUE(store.storage->row_store()->insert(kJobsTable, std::move(row)));
  ::testing::internal::CaptureStderr();
  auto batch = q->claim_stream("encode");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(batch) << batch.error().debug();
  EXPECT_TRUE(batch->empty());
  EXPECT_EQ(store.text("big", "status"), "done");
  EXPECT_EQ(store.text("big", "signal_status"), "blocked");
  EXPECT_NE(err.find("QueueKit: job \"big\" of stream \"encode\": payload of 33554433 bytes"), std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line";
  EXPECT_TRUE(q->wait_until_drained(1ms, 0ms));
}

TEST(QueueSchema, TableDefinition) {
  const auto schema = QueueBackend::table_def();
  EXPECT_EQ(schema.kit_id, "QueueKit");
  EXPECT_EQ(schema.version, 1);
  EXPECT_TRUE(schema.migrations.empty());
  ASSERT_EQ(schema.tables.size(), 1u);
  const auto& t = schema.tables[0];
  EXPECT_EQ(t.name, "queuekit_jobs");
  EXPECT_EQ(t.primary_key, std::vector<std::string>{"id"});
  EXPECT_TRUE(t.unique.empty());
  EXPECT_FALSE(t.append_only);
  struct Col {
    const char* name;
    odi::ColumnType type;
    bool nullable;
  };
  const Col cols[] = {{"id", odi::ColumnType::Text, false},          {"stream_id", odi::ColumnType::Text, false},
                      {"physical_time", odi::ColumnType::Int, false}, {"logical_count", odi::ColumnType::Int, false},
                      {"node_id", odi::ColumnType::Int, false},       {"priority", odi::ColumnType::Int, false},
                      {"status", odi::ColumnType::Text, false},       {"payload", odi::ColumnType::Blob, false},
                      {"extensions", odi::ColumnType::Text, false},   {"signal_status", odi::ColumnType::Text, true},
                      {"artifacts", odi::ColumnType::Text, true},     {"session_id", odi::ColumnType::Text, true}};
  // Must be an ASSERT, since the loop indexes cols by the table's column count. The order is
  // compared as well, and index 5 below relies on it to find priority.
  ASSERT_EQ(t.columns.size(), std::size(cols));
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    SCOPED_TRACE(cols[i].name);
    EXPECT_EQ(t.columns[i].name, cols[i].name);
    EXPECT_EQ(t.columns[i].column_type, cols[i].type);
    EXPECT_EQ(t.columns[i].nullable, cols[i].nullable);
    // Demands a default for priority and forbids one for the other columns, so a default added
    // elsewhere fails as surely as one that is missing.
    EXPECT_EQ(t.columns[i].default_value.has_value(), std::string(cols[i].name) == "priority");
  }
  EXPECT_EQ(*t.columns[5].default_value, odi::Value::Int(50));
  ASSERT_EQ(schema.indexes.size(), 3u);
  EXPECT_EQ(schema.indexes[0].name, "idx_queuekit_status");
  EXPECT_EQ(schema.indexes[0].columns, std::vector<std::string>{"status"});
  EXPECT_EQ(schema.indexes[1].name, "idx_queuekit_claim_order");
  // The status comes first, then the clock in the order that a claim sorts by, so the jobs of one
  // status can be read from the index already sorted.
  EXPECT_EQ(schema.indexes[1].columns,
            (std::vector<std::string>{"status", "physical_time", "logical_count", "node_id"}));
  EXPECT_EQ(schema.indexes[2].name, "idx_queuekit_stream");
  EXPECT_EQ(schema.indexes[2].columns, (std::vector<std::string>{"stream_id", "status"}));
  for (const auto& i : schema.indexes) EXPECT_FALSE(i.unique);
}

TEST(QueueVocabulary, SignalsAndStatuses) {
  const std::pair<SignalStatus, const char*> signals[] = {{SignalStatus::Running, "running"},
                                                          {SignalStatus::Done, "done"},
                                                          {SignalStatus::DoneWithConcerns, "done_with_concerns"},
                                                          {SignalStatus::NeedsContext, "needs_context"},
                                                          {SignalStatus::Blocked, "blocked"}};
  for (std::size_t i = 0; i < std::size(signals); ++i) {
    // The position in the list is also the expected number, so inserting or reordering an
    // enumerator fails here even if the names still match.
    EXPECT_EQ(static_cast<int>(signals[i].first), static_cast<int>(i));
    EXPECT_EQ(signal_name(signals[i].first), signals[i].second);
    // Index 0 is Running, the one signal that does not end a job; it is the signal that the
    // completion tests above see refused.
    EXPECT_EQ(is_terminal(signals[i].first), i != 0);
  }
  EXPECT_EQ(job_status_text(JobStatus::New), "new");
  EXPECT_EQ(job_status_text(JobStatus::Cur), "cur");
  EXPECT_EQ(job_status_text(JobStatus::Done), "done");
  EXPECT_EQ(*encode_artifacts({}), "[]");
}

}  // namespace
}  // namespace queue_kit::testing
