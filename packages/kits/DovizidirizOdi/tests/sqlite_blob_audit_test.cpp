// The SQLite blob store and audit log: their fixed statements, stored forms and cursor reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sqlite_stores.hpp"
#include "sqlite_test_support.hpp"

namespace dovizidiriz_odi {
namespace {

using namespace testing_sqlite;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Exercises the SQLite blob store and audit log through their public handles, then checks the
// outcome from outside: raw SQL reads or alters the stored rows, and a statement trace compares
// the exact SQL that ran. The tests start from this helper, which opens an in-memory database and
// applies a schema with no tables of its own. That step has to come first, because the internal
// blob and audit tables do not exist until a schema is applied. Traces are started after it, so
// they hold only the statements of the calls under test.
std::shared_ptr<SqliteStorage> open_with_schema() {
  auto b = open_or_die(":memory:");
  KitSchema s;
  s.kit_id = "K";
  s.version = 1;
  EXPECT_TRUE(b->apply_schema(s));
  return b;
}

// ---- blob store -------------------------------------------------------------------------------

TEST(SqliteBlobStore, PutGetLenExistsKeysDelete) {
  auto b = open_with_schema();
  auto blobs = b->blob_store();
  const Bytes one{1, 2, 3};
  const Bytes two{9};
  ASSERT_TRUE(blobs->put("k", one));
  ASSERT_TRUE(blobs->put("k", two));
  // "K" and "k" are two separate keys, and the empty value must stay distinguishable from an
  // absent key in the reads below.
  ASSERT_TRUE(blobs->put("K", Bytes{}));
  EXPECT_EQ(blobs->get("k"), Result<std::optional<Bytes>>(two));
  EXPECT_EQ(blobs->get("K"), Result<std::optional<Bytes>>(Bytes{})) << "present and empty";
  EXPECT_EQ(blobs->len("K"), Result<std::optional<std::uint64_t>>(0u));
  EXPECT_EQ(blobs->exists("K"), Result<bool>(true));
  EXPECT_EQ(blobs->get("never"), Result<std::optional<Bytes>>(std::nullopt));
  EXPECT_EQ(blobs->len("never"), Result<std::optional<std::uint64_t>>(std::nullopt));
  EXPECT_EQ(blobs->exists("never"), Result<bool>(false));
  auto keys = blobs->keys();
  ASSERT_TRUE(keys);
  EXPECT_THAT(*keys, UnorderedElementsAre("k", "K"));
  // Removing a key that was never stored succeeds, just like removing one that exists.
  ASSERT_TRUE(blobs->remove("never"));
  ASSERT_TRUE(blobs->remove("k"));
  EXPECT_EQ(blobs->get("k"), Result<std::optional<Bytes>>(std::nullopt));
  // Only "K" is left by now, so the single result shows that the empty value is stored as a
  // zero-length blob; a NULL would give "null".
  EXPECT_THAT(raw_column(*b, "SELECT typeof(bytes) FROM _zevudavovo_blobs"), ElementsAre("blob"));
}

TEST(SqliteBlobStore, FixedStatementTexts) {
  auto b = open_with_schema();
  auto blobs = b->blob_store();
  StatementTrace trace(*b);
  (void)blobs->put("k", Bytes{1});
  (void)blobs->get("k");
  (void)blobs->len("k");
  (void)blobs->exists("k");
  (void)blobs->keys();
  (void)blobs->remove("k");
  const std::string put =
      "INSERT INTO \"_zevudavovo_blobs\" (\"key\", \"bytes\") VALUES (?, ?)\n"
      "                   ON CONFLICT(\"key\") DO UPDATE SET \"bytes\" = excluded.bytes";
  // The length guards the whitespace inside the literal: 63 characters up to and including the
  // newline, 19 spaces of indent, then 57 more.
  EXPECT_EQ(put.size(), 139u);
  // The LENGTH statement appears twice because len and exists both run it; exists does not fetch
  // the stored bytes.
  EXPECT_THAT(trace.take(), ElementsAre(put, R"(SELECT "bytes" FROM "_zevudavovo_blobs" WHERE "key" = ?)",
                                        R"(SELECT LENGTH("bytes") FROM "_zevudavovo_blobs" WHERE "key" = ?)",
                                        R"(SELECT LENGTH("bytes") FROM "_zevudavovo_blobs" WHERE "key" = ?)",
                                        R"(SELECT "key" FROM "_zevudavovo_blobs")",
                                        R"(DELETE FROM "_zevudavovo_blobs" WHERE "key" = ?)"));
}

TEST(SqliteBlobStore, WritesPublishNothingAndFailuresNameTheTable) {
  auto b = open_with_schema();
  auto all = b->observer()->subscribe_all();
  EXPECT_FALSE(all.recv()) << "closed from the start on SQLite";
  // Goes around put to plant TEXT in the bytes column. The insert names no columns, so it relies
  // on the table having exactly key and bytes, in that order.
  raw_exec(*b, "INSERT INTO _zevudavovo_blobs VALUES ('text', 'not a blob')");
  auto r = b->blob_store()->get("text");
  ASSERT_FALSE(r);
  // Index 0 is the position in the SELECT list of get, not in the table, where bytes comes second.
  // A value of the wrong type is an error and is not converted.
  EXPECT_THAT(r.error().message(), HasSubstr("Invalid column type Text at index: 0, name: bytes"));

  auto fresh = open_or_die(":memory:");  // no schema: no table
  auto missing = fresh->blob_store()->put("k", Bytes{1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().structural(), R"(BackendError { underlying: "no such table: _zevudavovo_blobs" })");
}

// ---- audit log --------------------------------------------------------------------------------

AuditEvent event(uuid::Uuid row, HLC hlc, std::string verb, uuid::Uuid id = uuid::Uuid::new_v4()) {
  // Each call gets a new event id unless one is passed in, so events collide only where a test
  // asks for it. The before fields and the reason are left unset, while -1 and the smallest 64-bit
  // integer check that signed values survive storage.
  AuditEvent e;
  e.event_id = id;
  e.hlc = hlc;
  e.estate_uuid = *uuid::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  e.row_id = row;
  e.verb = std::move(verb);
  e.after_adjective = -1;
  e.after_operational = std::numeric_limits<std::int64_t>::min();
  e.after_provenance = 3;
  e.after_lattice_anchor = 4;
  e.after_lattice_qid = 5;
  e.actor = "tester";
  return e;
}

// Verbs serve as labels here, so the content and order of a read can be compared as a short list.
std::vector<std::string> verbs_of(const std::vector<AuditEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.verb);
  return out;
}

TEST(SqliteAuditLog, RoundTripAndStoredForm) {
  auto b = open_with_schema();
  auto log = b->audit_log();
  auto e = event(uuid::Uuid::new_v4(), HLC{1700000000000, 3, -2}, "capture");
  e.before_adjective = 7;
  // A zero that is present must come back as zero and not as an unset field.
  e.before_lattice_qid = 0;
  e.reason = "because";
  ASSERT_TRUE(log->append(e));
  auto all = log->read_all(e.row_id);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front(), e);
  // before_operational was never set. quote() turns its NULL into the text NULL; without it, one
  // NULL operand would make the whole concatenation NULL.
  EXPECT_THAT(raw_column(*b, "SELECT event_id || '|' || hlc || '|' || node_id || '|' || row_id || '|' || "
                             "quote(before_operational) || '|' || after_operational FROM _zevudavovo_audit"),
              ElementsAre(e.event_id.to_upper_string() + "|" + std::to_string(pack_hlc(e.hlc)) + "|-2|" +
                          e.row_id.to_upper_string() + "|NULL|" +
                          std::to_string(std::numeric_limits<std::int64_t>::min())));
}

// An event's identity is the pair of event id and packed stamp. A repeat of that pair reports
// success, adds no row and ignores its other fields, even a different verb.
TEST(SqliteAuditLog, AppendIsIdempotentPerEventAndPackedStamp) {
  auto b = open_with_schema();
  auto log = b->audit_log();
  const auto row = uuid::Uuid::new_v4();
  const auto id = uuid::Uuid::new_v4();
  ASSERT_TRUE(log->append(event(row, HLC{10, 1, 1}, "a", id)));
  ASSERT_TRUE(log->append(event(row, HLC{10, 1, 1}, "a again", id)));
  EXPECT_EQ(log->count(), Result<std::uint64_t>(1u));
  // The node is part of the packed stamp, so the same event id with node 2 counts as a new event.
  ASSERT_TRUE(log->append(event(row, HLC{10, 1, 2}, "other node", id)));
  EXPECT_EQ(log->count(), Result<std::uint64_t>(2u));
  // Bit 16 of the count lies above the packed width: the same packed stamp, dropped.
  ASSERT_TRUE(log->append(event(row, HLC{10, 1 + (1 << 16), 2}, "wider count", id)));
  // 1 + (1 << 16) is 65537, whose low 16 bits are 1, so the stamp packs like HLC{10, 1, 2}, which
  // is already stored.
  EXPECT_EQ(log->count(), Result<std::uint64_t>(2u));
}

TEST(SqliteAuditLog, ReadAfterCursorRowAndLimit) {
  auto b = open_with_schema();
  auto log = b->audit_log();
  const auto r1 = uuid::Uuid::new_v4();
  const auto r2 = uuid::Uuid::new_v4();
  // Appended out of order; reads come back in stamp order, negative fields included.
  ASSERT_TRUE(log->append_many({event(r1, HLC{5, 2, 0}, "e"), event(r2, HLC{5, 1, 0}, "c"),
                                event(r1, HLC{-1, 0, 0}, "a"), event(r1, HLC{5, 1, 1}, "d"),
                                event(r2, HLC{0, 0, 7}, "b"), event(r1, HLC{5, 1, -3}, "c0")}));
  // A failed read is recorded as a test failure and yields an empty list, so the comparisons after
  // it still run.
  auto read = [&](std::optional<HLC> cursor, std::optional<uuid::Uuid> row, std::uint64_t limit) {
    auto r = log->read_after(cursor, row, limit);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return verbs_of(r.value_or(std::vector<AuditEvent>{}));
  };
  const auto no_limit = std::numeric_limits<std::uint64_t>::max();
  // Order goes by physical time, then count, then node: at time 5 and count 1, nodes -3, 0 and 1
  // give c0, c, d, and count 2 puts e last.
  EXPECT_THAT(read(std::nullopt, std::nullopt, no_limit), ElementsAre("a", "b", "c0", "c", "d", "e"));
  EXPECT_THAT(read(HLC{5, 1, 0}, std::nullopt, no_limit), ElementsAre("d", "e")) << "events at the cursor are not returned";
  // "b" at {0, 0, 7} lies after this cursor but belongs to r2, and "a" at time -1 lies before it.
  EXPECT_THAT(read(HLC{0, 0, 0}, r1, no_limit), ElementsAre("c0", "d", "e"));
  EXPECT_THAT(read(std::nullopt, std::nullopt, 2), ElementsAre("a", "b"));
  // A limit of 0 means no rows; only the largest value stands for no limit.
  EXPECT_THAT(read(std::nullopt, std::nullopt, 0), ::testing::IsEmpty());
  EXPECT_THAT(verbs_of(*log->read_all(r2)), ElementsAre("b", "c"));
  EXPECT_THAT(verbs_of(*log->read_all(uuid::Uuid::new_v4())), ::testing::IsEmpty());
}

TEST(SqliteAuditLog, ReadStatementTexts) {
  const std::string cols = std::string(sqlite_detail::kAuditColumns);
  // The flags say whether there is a cursor and a row filter. With both, the three cursor values
  // are bound before the row id. The strict row comparison uses the same three columns as the
  // sort, so a read can resume from the last stamp returned.
  EXPECT_EQ(sqlite_detail::audit_read_sql(true, true, 100),
            "SELECT " + cols +
                R"( FROM "_zevudavovo_audit" WHERE ("physical_time", "logical_count", "node_id") > (?, ?, ?) AND "row_id" = ? ORDER BY "physical_time" ASC, "logical_count" ASC, "node_id" ASC LIMIT 100)");
  // The largest unsigned value does not fit SQLite's signed LIMIT and is written as -1, which
  // SQLite takes as no limit.
  EXPECT_EQ(sqlite_detail::audit_read_sql(false, false, std::numeric_limits<std::uint64_t>::max()),
            "SELECT " + cols +
                R"( FROM "_zevudavovo_audit" ORDER BY "physical_time" ASC, "logical_count" ASC, "node_id" ASC LIMIT -1)");
  EXPECT_EQ(sqlite_detail::audit_read_sql(false, true, 0),
            "SELECT " + cols +
                R"( FROM "_zevudavovo_audit" WHERE "row_id" = ? ORDER BY "physical_time" ASC, "logical_count" ASC, "node_id" ASC LIMIT 0)");
  EXPECT_EQ(cols.find(' '), std::string::npos);

  auto b = open_with_schema();
  StatementTrace trace(*b);
  const auto row = uuid::Uuid::new_v4();
  ASSERT_TRUE(b->audit_log()->append(event(row, HLC{1, 0, 0}, "v")));
  ASSERT_TRUE(b->audit_log()->read_all(row));
  // One placeholder plus nineteen more makes twenty, one for each audit column.
  std::string places = "?";
  for (int i = 1; i < 20; ++i) places += ", ?";
  // read_all runs the same statement as a read with a row filter, no cursor and no limit.
  EXPECT_THAT(trace.take(),
              ElementsAre("INSERT INTO \"_zevudavovo_audit\" (" + cols + ") VALUES (" + places +
                              ") ON CONFLICT(\"event_id\",\"hlc\") DO NOTHING",
                          sqlite_detail::audit_read_sql(false, true, std::numeric_limits<std::uint64_t>::max())));
}

TEST(SqliteAuditLog, RowsWithVerbsRunsInChunks) {
  auto b = open_with_schema();
  auto log = b->audit_log();
  std::vector<uuid::Uuid> ids;
  // 1201 ids split into chunks of 500, 500 and 201. The hits at 3, 700 and 1200 put one in each
  // chunk, the last at the very end, so a skipped or cut chunk would lose a row.
  for (int i = 0; i < 1201; ++i) ids.push_back(uuid::Uuid::new_v4());
  ASSERT_TRUE(log->append(event(ids[3], HLC{1, 0, 0}, "supersede")));
  ASSERT_TRUE(log->append(event(ids[700], HLC{2, 0, 0}, "expunge")));
  // "capture" is not among the verbs asked for; this row is found through its later "supersede".
  ASSERT_TRUE(log->append(event(ids[1200], HLC{3, 0, 0}, "capture")));
  ASSERT_TRUE(log->append(event(ids[1200], HLC{4, 0, 0}, "supersede")));

  StatementTrace trace(*b);
  auto found = log->rows_with_verbs(ids, {"supersede", "expunge"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::set<uuid::Uuid>{ids[3], ids[700], ids[1200]}));
  EXPECT_THAT(trace.take(), ElementsAre(sqlite_detail::audit_rows_with_verbs_sql(500, 2),
                                        sqlite_detail::audit_rows_with_verbs_sql(500, 2),
                                        sqlite_detail::audit_rows_with_verbs_sql(201, 2)));
  EXPECT_EQ(sqlite_detail::audit_rows_with_verbs_sql(2, 1),
            R"(SELECT DISTINCT "row_id" FROM "_zevudavovo_audit" WHERE "row_id" IN (?, ?) AND "verb" IN (?))");

  // An empty list on either side matches nothing; it does not lift that filter.
  EXPECT_EQ(log->rows_with_verbs(ids, {}), Result<std::set<uuid::Uuid>>(std::set<uuid::Uuid>{}));
  EXPECT_EQ(log->rows_with_verbs({}, {"capture"}), Result<std::set<uuid::Uuid>>(std::set<uuid::Uuid>{}));
}

TEST(SqliteAuditLog, AppendManyKeepsWhatWasAppendedBeforeAFailure) {
  auto b = open_with_schema();
  // The trigger makes the third insert of the batch fail inside SQLite, and ABORT undoes only that
  // one statement.
  raw_exec(*b,
           "CREATE TRIGGER refuse_bad BEFORE INSERT ON _zevudavovo_audit WHEN NEW.verb = 'bad' "
           "BEGIN SELECT RAISE(ABORT, 'verb refused'); END");
  auto log = b->audit_log();
  const auto row = uuid::Uuid::new_v4();
  auto r = log->append_many({event(row, HLC{1, 0, 0}, "one"), event(row, HLC{2, 0, 0}, "two"),
                             event(row, HLC{3, 0, 0}, "bad"), event(row, HLC{4, 0, 0}, "four")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().structural(), R"(BackendError { underlying: "verb refused" })");
  // The batch is not rolled back as a whole: events before the failure stay, and "four" after it
  // is not stored.
  EXPECT_THAT(verbs_of(*log->read_all(row)), ElementsAre("one", "two"));
  EXPECT_TRUE(log->append_many({}));
}

TEST(SqliteAuditLog, UnreadableRowFailsTheWholeRead) {
  auto b = open_with_schema();
  auto log = b->audit_log();
  const auto row = uuid::Uuid::new_v4();
  ASSERT_TRUE(log->append(event(row, HLC{1, 0, 0}, "good")));
  ASSERT_TRUE(log->append(event(row, HLC{2, 0, 0}, "bad id")));
  // The damaged row has the later stamp, so the read meets "good" first and must still return an
  // error instead of a partial list.
  raw_exec(*b, "UPDATE _zevudavovo_audit SET event_id = 'nope' WHERE verb = 'bad id'");
  auto r = log->read_all(row);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().structural(),
            R"(BackendError { underlying: "Invalid column type Text at index: 0, name: UUID TEXT" })");

  // The event id is made valid again, otherwise its error at index 0 would come up first. The byte
  // FF is never valid UTF-8, and index 18 is the position of actor in the column list.
  raw_exec(*b, "UPDATE _zevudavovo_audit SET event_id = '" + uuid::Uuid::new_v4().to_string() +
                   "', actor = CAST(X'FF' AS TEXT) WHERE verb = 'bad id'");
  auto bad_text = log->read_all(row);
  ASSERT_FALSE(bad_text);
  EXPECT_THAT(bad_text.error().message(), HasSubstr("at index: 18"));
  // With limit 1 the read ends at "good" with stamp 1, before the damaged row at stamp 2.
  EXPECT_EQ(log->read_after(HLC{0, 0, 0}, row, 1)->size(), 1u) << "a read that does not meet the row succeeds";
}

}  // namespace
}  // namespace dovizidiriz_odi
