// One suite, every backend: the operations of the five storage interfaces, with the places
// where the backends answer differently checked against each backend's own table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "observer.hpp"
#include "conformance_support.hpp"

namespace dovizidiriz_odi::conformance {
namespace {

using namespace std::chrono_literals;

ColumnRef col(const char* table, const char* column) { return ColumnRef(table, column); }

// A missing column reads as null, so most tests need not care whether a backend leaves out an
// unset column or returns it as null. The test about exactly that looks at the row itself.
Value at(const Row& row, const std::string& column) {
  auto it = row.find(column);
  return it == row.end() ? Value::Null() : it->second;
}

std::vector<std::string> names_of(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    const Value v = at(r, "name");
    // A name that is not text is shown in angle brackets instead of being dropped, so a wrong kind
    // of value shows up in the comparison and the number of rows stays right.
    out.push_back(v.as_text() ? *v.as_text() : "<" + debug_text(v) + ">");
  }
  return out;
}

// Without an order term the backends may return rows in any order, so unordered answers are sorted
// before they are compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

uuid::Uuid fixed_uuid(std::uint8_t n) {
  uuid::Uuid::Bytes b{};
  // The number stands in the first and the last byte, and bytes 6 and 8 mark a version 4 uuid. For
  // n = 1 this is 01000000-0000-4000-8000-000000000001. Larger numbers give larger uuids.
  b[0] = n;
  b[6] = 0x40;
  b[8] = 0x80;
  b[15] = n;
  return uuid::Uuid(b);
}

KitSchema test_schema(std::int32_t version = 1) {
  TableDef items;
  items.name = "items";
  items.columns = {ColumnDef::of("id", ColumnType::Uuid),          ColumnDef::of("name", ColumnType::Text),
                   ColumnDef::of("n", ColumnType::Int, true),       ColumnDef::of("flags", ColumnType::Bitmap, true),
                   ColumnDef::of("parent", ColumnType::Uuid, true), ColumnDef::of("note", ColumnType::Text, true),
                   ColumnDef::of("score", ColumnType::Float, true)};
  items.primary_key = {"id"};
  // The column keeps the low four bits of flags and is worked out by the backend; no test writes
  // it. Flags of 0x5A give 10.
  items.computed = {ComputedColumn{"low", ComputedExpr::and_(ComputedExpr::column("flags"), ComputedExpr::literal(15)),
                                   ColumnType::Bitmap}};

  TableDef events;
  events.name = "events";
  events.columns = {ColumnDef::of("id", ColumnType::Uuid), ColumnDef::of("msg", ColumnType::Text)};
  events.primary_key = {"id"};
  // Inserts are allowed in this table, while changing or deleting a stored row is an error.
  events.append_only = true;

  TableDef labels;  // a text key: written rows get fresh random ids
  labels.name = "labels";
  labels.columns = {ColumnDef::of("k", ColumnType::Text), ColumnDef::of("v", ColumnType::Text, true)};
  labels.primary_key = {"k"};

  TableDef shifts;
  shifts.name = "shifts";
  shifts.columns = {ColumnDef::of("id", ColumnType::Uuid), ColumnDef::of("x", ColumnType::Int)};
  shifts.primary_key = {"id"};
  // The two amounts are picked where arithmetic may differ: 60 shows whether the sign bit is
  // carried along for negative numbers, and 68 is more than the 64 bits there are. The results
  // come from each backend's table.
  shifts.computed = {
      ComputedColumn{"sr60", ComputedExpr::shift_right(ComputedExpr::column("x"), 60), ColumnType::Int},
      ComputedColumn{"sl68", ComputedExpr::shift_left(ComputedExpr::column("x"), 68), ColumnType::Int}};

  TableDef payloads;  // a blob column with columns after it, as the corpus's model rows have
  payloads.name = "payloads";
  payloads.columns = {ColumnDef::of("k", ColumnType::Text), ColumnDef::of("v", ColumnType::Text),
                      ColumnDef::of("payload", ColumnType::Blob), ColumnDef::of("n", ColumnType::Int),
                      ColumnDef::of("ext", ColumnType::Json, true)};
  // Two columns make up the key, so an upsert into this table must name both as its conflict
  // columns.
  payloads.primary_key = {"k", "v"};

  KitSchema s;
  s.kit_id = "Conformance";
  s.tables = {items, events, labels, shifts, payloads};
  // Only the version changes between calls, so a test can apply the same tables again under a
  // higher or lower number.
  s.version = version;
  return s;
}

class Conformance : public ::testing::TestWithParam<BackendUnderTest> {
 protected:
  // What the backend under test is expected to answer where the backends disagree. A test that
  // compares against this table holds for all of them without asking which one is running.
  const Differences& diff = *GetParam().differences;

  void SetUp() override {
    // Each test gets its own directory and a newly opened backend, so rows, blobs, audit events
    // and versions do not pass from one test to the next.
    backend_ = open_backend(dir_.path());
    ASSERT_TRUE(backend_);
    ASSERT_TRUE(backend_->apply_schema(test_schema()));
    rows_ = backend_->row_store();
    // The handle must really be cached or not, as the parameter says. Otherwise the cached runs
    // could test the plain store a second time and still pass.
    ASSERT_EQ(GetParam().cached, dynamic_cast<CachingRowStore*>(rows_.get()) != nullptr);
  }

  // Another backend of the kind under test, its files in `dir`.
  std::shared_ptr<StorageBackend> open_backend(const fs::path& dir) { return GetParam().open(dir, GetParam().cached); }

  // The columns parent, note and score are left out, so they read as null until a test sets them.
  Row item(std::uint8_t n, std::string name, std::int64_t value, std::int64_t flags) {
    return Row{{"id", Value::Uuid(fixed_uuid(n))},
               {"name", Value::Text(std::move(name))},
               {"n", Value::Int(value)},
               {"flags", Value::Bitmap(flags)}};
  }

  // Five rows: names a..e, n 10..50, flags with a varying low nibble; "c" and "e" are the two
  // children of "a" (one parent, two rows: a point lookup that is not a unique one), "c" has
  // a note, "d" a note.
  void seed() {
    const char* names[] = {"alpha", "bravo", "charlie", "delta", "echo"};
    for (std::uint8_t i = 0; i < 5; ++i) {
      // The flags come out as 0x01, 0x12, 0x23, 0x34 and 0x45: the high nibble is the index and
      // the low one the id number. The bit predicates further down count on these values.
      Row r = item(i + 1, names[i], 10 * (i + 1), (std::int64_t{i} << 4) | (i + 1));
      if (i == 2) {
        r["parent"] = Value::Uuid(fixed_uuid(1));
        r["note"] = Value::Text("Hello World");
      }
      // Letters outside ASCII at both ends of the case question: the backends may differ in
      // whether a pattern in lower case finds the capital one.
      if (i == 3) r["note"] = Value::Text("Ünïcode Straße");
      if (i == 4) r["parent"] = Value::Uuid(fixed_uuid(1));
      ASSERT_TRUE(rows_->insert("items", std::move(r)));
    }
  }

  std::vector<std::string> select(const Predicate& p) {
    auto r = rows_->query("items", QueryOptions::where(p));
    // A failed query is reported but still gives an empty list, so where a test expects no rows,
    // it is this check that tells an error from an empty answer.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? sorted(names_of(*r)) : std::vector<std::string>{};
  }

  // Declared first and so destroyed last: the store and the backend are released before the
  // directory that holds their files.
  TempDir dir_;
  std::shared_ptr<StorageBackend> backend_;
  std::shared_ptr<RowStore> rows_;
};

INSTANTIATE_TEST_SUITE_P(Backends, Conformance, ::testing::ValuesIn(backends_under_test()), backend_name);

// ---- row store: writes -------------------------------------------------------------------

TEST_P(Conformance, InsertReturnsTheDeclaredIdOrAFreshOne) {
  auto a = this->rows_->insert("items", this->item(7, "x", 1, 0));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->table, "items");
  EXPECT_EQ(a->row_id, fixed_uuid(7));

  // These rows have no uuid in their key, so the returned id cannot be read from the row. The
  // caller gets a new random one that is not stored in any column.
  auto l1 = this->rows_->insert("labels", Row{{"k", Value::Text("one")}});
  auto l2 = this->rows_->insert("labels", Row{{"k", Value::Text("two")}});
  ASSERT_TRUE(l1 && l2);
  EXPECT_NE(l1->row_id, l2->row_id) << "a text key gives a fresh id per write";
  EXPECT_EQ(l1->row_id.version(), 4);
}

TEST_P(Conformance, DuplicateInsertIsRefusedAndLeavesTheRow) {
  ASSERT_TRUE(this->rows_->insert("items", this->item(1, "first", 1, 0)));
  auto again = this->rows_->insert("items", this->item(1, "second", 2, 0));
  ASSERT_FALSE(again);
  const auto* dup = again.error().get_if<StorageError::DuplicateKey>();
  ASSERT_TRUE(dup) << again.error().message();
  EXPECT_EQ(dup->table, "items");
  // One kind of backend can name the key that was already there; another only learns that some
  // unique constraint failed and says so in a fixed text.
  EXPECT_EQ(dup->key, this->diff.duplicate_key_names_id ? fixed_uuid(1).to_string() : "(unique constraint)");
  // The refused row must not have replaced the stored one, not even in part.
  EXPECT_EQ(this->select(Predicate::true_()), std::vector<std::string>{"first"});
}

TEST_P(Conformance, ComputedColumnsFollowEveryWrite) {
  // 0x5A has the low nibble 0xA, the value expected after the insert. The update then sets 0x37
  // and names no other column, and the computed one must follow to 7.
  ASSERT_TRUE(this->rows_->insert("items", this->item(1, "a", 1, 0x5A)));
  auto read = [&] { return this->rows_->query("items", QueryOptions::where(Predicate::eq(col("items", "id"), Value::Uuid(fixed_uuid(1))))); };
  auto r = read();
  ASSERT_TRUE(r && r->size() == 1);
  EXPECT_EQ(at(r->front(), "low"), Value::Bitmap(0xA));
  ASSERT_EQ(this->rows_->update("items", Row{{"flags", Value::Bitmap(0x37)}},
                                Predicate::eq(col("items", "id"), Value::Uuid(fixed_uuid(1)))),
            1u);
  r = read();
  ASSERT_TRUE(r && r->size() == 1);
  EXPECT_EQ(at(r->front(), "low"), Value::Bitmap(0x7));
}

TEST_P(Conformance, ShiftsDifferAsDocumented) {
  ASSERT_TRUE(this->rows_->insert("shifts", Row{{"id", Value::Uuid(fixed_uuid(1))}, {"x", Value::Int(-1)}}));
  ASSERT_TRUE(this->rows_->insert("shifts", Row{{"id", Value::Uuid(fixed_uuid(2))}, {"x", Value::Int(1)}}));
  // Ascending order puts -1 at index 0 and 1 at index 1, so the checks below can rely on
  // positions.
  auto r = this->rows_->query("shifts", QueryOptions{std::nullopt, {OrderTerm::asc(col("shifts", "x"))}, {}, {}});
  ASSERT_TRUE(r && r->size() == 2);
  EXPECT_EQ(at((*r)[0], "sr60"), Value::Int(this->diff.shift_right_minus_one_by_60));
  EXPECT_EQ(at((*r)[1], "sl68"), Value::Int(this->diff.shift_left_one_by_68));
  EXPECT_EQ(at((*r)[1], "sr60"), Value::Int(0)) << "both agree while bit 63 is clear";
}

TEST_P(Conformance, OmittedColumnsAreNotFilledWithDefaults) {
  ASSERT_TRUE(this->rows_->insert("items", Row{{"id", Value::Uuid(fixed_uuid(1))}, {"name", Value::Text("bare")}}));
  auto r = this->rows_->query("items", QueryOptions::all());
  ASSERT_TRUE(r && r->size() == 1);
  const Row& row = r->front();
  // The row is looked at directly, not through at(), which would make a missing column and a null
  // one look alike.
  if (this->diff.omitted_column_reads_null) {
    ASSERT_TRUE(row.contains("note"));
    EXPECT_TRUE(row.at("note").is_null());
  } else {
    EXPECT_FALSE(row.contains("note"));
  }
}

TEST_P(Conformance, UpsertMergesIntoTheConflictingRow) {
  // Subscribed before the first write, since a subscription is expected to deliver what happens
  // after it.
  auto events = this->backend_->observer()->subscribe("items", {ChangeKind::Insert, ChangeKind::Update});
  ASSERT_TRUE(events);
  auto first = this->rows_->upsert("items", this->item(1, "a", 1, 0), {"id"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->row_id, fixed_uuid(1));
  auto e1 = events->try_recv();
  ASSERT_TRUE(e1);
  // The first upsert finds nothing to merge with and so is an insert, but not every backend can
  // tell. The expected kind of notice comes from its table.
  EXPECT_EQ(e1->kind, this->diff.upsert_insert_notice);

  // Only the key and the name are given. If the upsert replaced the row instead of merging, the
  // value of n would be gone.
  Row change{{"id", Value::Uuid(fixed_uuid(1))}, {"name", Value::Text("a2")}};
  auto merged = this->rows_->upsert("items", change, {"id"});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->row_id, fixed_uuid(1));
  auto e2 = events->try_recv();
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->kind, ChangeKind::Update);
  EXPECT_EQ(e2->row_id, fixed_uuid(1));

  auto r = this->rows_->query("items", QueryOptions::where(Predicate::eq(col("items", "id"), Value::Uuid(fixed_uuid(1)))));
  ASSERT_TRUE(r && r->size() == 1);
  EXPECT_EQ(at(r->front(), "name"), Value::Text("a2"));
  EXPECT_EQ(at(r->front(), "n"), Value::Int(1)) << "columns the upsert did not name keep their values";
  // Still one row: the second upsert changed the stored row and did not add another.
  EXPECT_EQ(this->rows_->count("items", std::nullopt), 1u);
}

// A blob of several megabytes written in uneven pieces reads back byte for byte, replaces the
// stored one whole, and a fill that fails or breaks its announced size leaves the row as it was.
TEST_P(Conformance, StreamedBlobsReadBackWholeAndReplaceOnlyWhenWhole) {
  auto pattern = [](std::size_t n, std::uint8_t salt) {
    Bytes b(n);
    // i * 31 repeats every 256 bytes, and i >> 11 moves the run on by one every 2048 bytes, so
    // pieces of the sizes used here that land in the wrong place do not match. The salt makes each
    // blob differ from the others.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + (i >> 11) + salt) & 0xFF);
    return b;
  };
  // Writes `bytes` in pieces of `piece` bytes, then `extra` bytes more; fails after `fail_at`
  // bytes when given.
  auto fill_of = [](const Bytes& bytes, std::size_t piece, std::optional<std::size_t> fail_at = std::nullopt,
                    std::size_t extra = 0) -> BlobFill {
    // The blob is held by reference, so it must live until the write is over. Each caller passes a
    // named local that outlives the call.
    return [&bytes, piece, fail_at, extra](BlobPieceWriter& w) -> Status {
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        // The failure comes before the next piece is written, so the store has already taken the
        // earlier pieces and must give them up again.
        if (fail_at && at >= *fail_at) return std::unexpected(StorageError(StorageError::BackendError{"source broke"}));
        // The last piece may be shorter. The large blob has 3145851 bytes, which in pieces of
        // 65537 makes 48 full ones and one of 75.
        const auto n = std::min(piece, bytes.size() - at);
        if (auto r = w.write(std::span<const std::uint8_t>(bytes).subspan(at, n)); !r) return r;
      }
      const Bytes more(extra, 0xEE);
      if (extra) return w.write(more);
      return {};
    };
  };
  const auto key = Predicate::and_({Predicate::eq(col("payloads", "k"), Value::Text("ri")),
                                    Predicate::eq(col("payloads", "v"), Value::Text("1"))});
  auto row = [](std::int64_t n) {
    // The payload column is not in the row; its bytes come only through the streamed blob handed
    // over beside it.
    return Row{{"k", Value::Text("ri")}, {"v", Value::Text("1")}, {"n", Value::Int(n)}};
  };
  // The answer has two layers: the outer one says whether the read worked, the inner one whether
  // there is a blob. Tests must check both before they take the bytes.
  auto stored = [&]() { return this->rows_->read_blob("payloads", key, "payload"); };
  auto stored_n = [&]() {
    // Only n is read, so the check does not fetch the blob. Anything but exactly one row gives
    // null, which fails the comparison.
    auto r = this->rows_->query_projected("payloads", {"n"}, QueryOptions::where(key));
    return r && r->size() == 1 ? at(r->front(), "n") : Value::Null();
  };

  auto none = stored();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no row yet";

  // The size is no multiple of a round piece or page size, so a store that splits the blob must
  // get the odd tail right.
  const Bytes big = pattern((3u << 20) + 123, 1);
  ASSERT_TRUE(this->rows_->upsert_streamed("payloads", row(1), {"k", "v"},
                                           StreamedBlob{"payload", big.size(), fill_of(big, 65537)}));
  auto back = stored();
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE(**back == big) << "read back in pieces";
  auto whole = this->rows_->query("payloads", QueryOptions::where(key));
  ASSERT_TRUE(whole && whole->size() == 1);
  EXPECT_EQ(at(whole->front(), "payload"), Value::Blob(big)) << "and through a plain query";
  EXPECT_EQ(at(whole->front(), "n"), Value::Int(1));

  const Bytes small = pattern(100000, 2);
  // 100000 bytes over a stored blob of three megabytes: a write that only overwrote the front
  // would leave the old tail, and the comparison of the whole would show it.
  ASSERT_TRUE(this->rows_->upsert_streamed("payloads", row(2), {"k", "v"},
                                           StreamedBlob{"payload", small.size(), fill_of(small, 4096)}));
  back = stored();
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE(**back == small) << "a smaller blob replaces the larger one";
  EXPECT_EQ(stored_n(), Value::Int(2));
  EXPECT_EQ(this->rows_->count("payloads", std::nullopt), 1u);

  struct Broken {
    const char* what;
    std::uint64_t announced;
    std::optional<std::size_t> fail_at;
    std::size_t extra;
  };
  // The first case fails at 1572925. Pieces of 65536 pass that mark only at 1638400, so 25 pieces
  // have been written by then. The second case announces ten bytes that do not come, and the third
  // sends one byte too many.
  const Broken broken[] = {
      {"the fill fails half way", big.size(), big.size() / 2, 0},
      {"fewer bytes than announced", big.size() + 10, std::nullopt, 0},
      {"more bytes than announced", big.size(), std::nullopt, 1},
  };
  for (const auto& b : broken) {
    // Each try would set n to 3. A store that wrote the row before the blob was complete would
    // show that number below instead of 2.
    auto r = this->rows_->upsert_streamed("payloads", row(3), {"k", "v"},
                                          StreamedBlob{"payload", b.announced, fill_of(big, 65536, b.fail_at, b.extra)});
    EXPECT_FALSE(r) << b.what;
    back = stored();
    ASSERT_TRUE(back && *back) << b.what;
    EXPECT_TRUE(**back == small) << b.what << ": the stored blob is untouched";
    EXPECT_EQ(stored_n(), Value::Int(2)) << b.what << ": so is the rest of the row";
  }

  // Inside a caller's transaction: a failed write leaves the caller's other work to commit,
  // and a good one goes with the caller's rollback.
  const Bytes other = pattern(70000, 3);
  ASSERT_TRUE(this->backend_->with_transaction([&](StorageView& view) -> Status {
    auto rows = view.row_store();
    // The body notices the failure and goes on. The store must take back only this one write, not
    // the whole transaction, or the insert after it would be lost as well.
    EXPECT_FALSE(rows->upsert_streamed("payloads", row(5), {"k", "v"},
                                       StreamedBlob{"payload", big.size(), fill_of(big, 65536, big.size() / 2)}));
    auto r = rows->insert("items", this->item(9, "kept", 1, 0));
    return r ? Status{} : Status(std::unexpected(r.error()));
  }));
  EXPECT_EQ(this->rows_->count("items", std::nullopt), 1u);
  // Here the streamed write succeeds and the body then returns an error, so the new blob, good as
  // it is, must go with the rollback.
  EXPECT_FALSE(this->backend_->with_transaction([&](StorageView& view) -> Status {
    auto r = view.row_store()->upsert_streamed("payloads", row(6), {"k", "v"},
                                               StreamedBlob{"payload", other.size(), fill_of(other, 4096)});
    EXPECT_TRUE(r);
    return std::unexpected(StorageError::invalid_query("give up"));
  }));
  back = stored();
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE(**back == small) << "both transactions left the blob as it was";
  EXPECT_EQ(stored_n(), Value::Int(2));

  const Bytes empty;
  // With no bytes the loop in the fill does not run and nothing is handed to the writer, yet the
  // announced size of 0 is met and the write must succeed.
  ASSERT_TRUE(this->rows_->upsert_streamed("payloads", row(4), {"k", "v"}, StreamedBlob{"payload", 0, fill_of(empty, 1)}));
  back = stored();
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->empty()) << "an empty blob is a blob, not a missing one";
}

TEST_P(Conformance, UpdateAndDeleteCountAndAnnounce) {
  this->seed();
  auto obs = this->backend_->observer();
  // One subscription for each kind, so each holds only its own notices and the two can be counted
  // separately.
  auto updates = obs->subscribe("items", {ChangeKind::Update});
  auto deletes = obs->subscribe("items", {ChangeKind::Delete});
  ASSERT_TRUE(updates && deletes);

  // The seeded values of n are 10 to 50, so 30, 40 and 50 match: ids 3, 4 and 5.
  auto changed = this->rows_->update("items", Row{{"note", Value::Text("big")}}, Predicate::ge(col("items", "n"), Value::Int(30)));
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 3u);
  EXPECT_EQ(this->select(Predicate::eq(col("items", "note"), Value::Text("big"))),
            (std::vector<std::string>{"charlie", "delta", "echo"}));
  std::vector<uuid::Uuid> ids;
  while (auto e = updates->try_recv()) {
    // A notice without an id is turned into an empty uuid, so it fails the comparison below
    // instead of breaking the loop.
    ids.push_back(e->row_id.value_or(uuid::Uuid()));
    // Not every backend hands over the row with an update or delete; the table says which do. The
    // id is expected in either case.
    EXPECT_EQ(e->row.has_value(), this->diff.update_delete_notices_carry_row);
  }
  EXPECT_EQ(ids, (std::vector<uuid::Uuid>{fixed_uuid(3), fixed_uuid(4), fixed_uuid(5)}));

  EXPECT_EQ(this->rows_->update("items", Row{{"note", Value::Text("x")}}, Predicate::false_()), 0u);
  EXPECT_FALSE(updates->try_recv()) << "nothing changed, nothing announced";

  // 10 and 20 are below 25, so alpha and bravo go, with one notice for each deleted row rather
  // than one for the call.
  auto removed = this->rows_->remove("items", Predicate::lt(col("items", "n"), Value::Int(25)));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2u);
  std::size_t delete_notices = 0;
  while (auto e = deletes->try_recv()) {
    ++delete_notices;
    EXPECT_EQ(e->row.has_value(), this->diff.update_delete_notices_carry_row);
  }
  EXPECT_EQ(delete_notices, 2u);
  EXPECT_EQ(this->select(Predicate::true_()), (std::vector<std::string>{"charlie", "delta", "echo"}));
}

TEST_P(Conformance, AppendOnlyTablesRefuseChanges) {
  ASSERT_TRUE(this->rows_->insert("events", Row{{"id", Value::Uuid(fixed_uuid(1))}, {"msg", Value::Text("m")}}));
  const Predicate all = Predicate::true_();
  const Predicate none = Predicate::false_();
  // The stored row matches, so each backend must refuse and name the table in the error.
  auto upd = this->rows_->update("events", Row{{"msg", Value::Text("z")}}, all);
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error(), StorageError(StorageError::AppendOnlyViolation{"events"}));
  auto del = this->rows_->remove("events", all);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error(), StorageError(StorageError::AppendOnlyViolation{"events"}));

  // The same calls with a predicate that matches no row. Some backends refuse by the table alone,
  // others only when a row would really change, and there the call succeeds with nothing done.
  auto upd_none = this->rows_->update("events", Row{{"msg", Value::Text("z")}}, none);
  auto del_none = this->rows_->remove("events", none);
  EXPECT_EQ(!upd_none, this->diff.append_only_refuses_unmatched);
  EXPECT_EQ(!del_none, this->diff.append_only_refuses_unmatched);
  EXPECT_EQ(this->rows_->count("events", std::nullopt), 1u);

  // The id is already stored, so this upsert could only merge. A new id would have been a plain
  // insert, which the table allows.
  auto merge = this->rows_->upsert("events", Row{{"id", Value::Uuid(fixed_uuid(1))}, {"msg", Value::Text("z")}}, {"id"});
  EXPECT_FALSE(merge) << "merging into an append-only row is an update";
}

// ---- row store: reads --------------------------------------------------------------------

TEST_P(Conformance, PredicatesSelectTheSameRows) {
  // All five rows have a value in n and flags, so the answers here do not depend on how a backend
  // compares with null. Those cases have a test of their own below.
  this->seed();
  const auto N = [](const char* c) { return col("items", c); };
  struct Case {
    const char* name;
    Predicate predicate;
    std::vector<std::string> expected;
  };
  // The flags are 0x01, 0x12, 0x23, 0x34 and 0x45. All bits of 0x21 are set only in 0x23, charlie;
  // any of 0x40 only in 0x45, echo; bit 0 is clear in 0x12 and 0x34; and under the mask 0xF0 only
  // 0x34 gives 0x30. An empty "and" holds for each row, an empty "or" for none.
  const Case cases[] = {
      {"true", Predicate::true_(), {"alpha", "bravo", "charlie", "delta", "echo"}},
      {"false", Predicate::false_(), {}},
      {"eq text", Predicate::eq(N("name"), Value::Text("bravo")), {"bravo"}},
      {"eq uuid", Predicate::eq(N("id"), Value::Uuid(fixed_uuid(4))), {"delta"}},
      {"eq uuid other column", Predicate::eq(N("parent"), Value::Uuid(fixed_uuid(1))), {"charlie", "echo"}},
      {"ne int", Predicate::ne(N("n"), Value::Int(30)), {"alpha", "bravo", "delta", "echo"}},
      {"lt", Predicate::lt(N("n"), Value::Int(30)), {"alpha", "bravo"}},
      {"le", Predicate::le(N("n"), Value::Int(30)), {"alpha", "bravo", "charlie"}},
      {"gt", Predicate::gt(N("n"), Value::Int(30)), {"delta", "echo"}},
      {"ge", Predicate::ge(N("n"), Value::Int(30)), {"charlie", "delta", "echo"}},
      {"text order", Predicate::gt(N("name"), Value::Text("c")), {"charlie", "delta", "echo"}},
      {"is null", Predicate::is_null(N("note")), {"alpha", "bravo", "echo"}},
      {"is not null", Predicate::is_not_null(N("note")), {"charlie", "delta"}},
      {"in", Predicate::in(N("n"), {Value::Int(10), Value::Int(50), Value::Int(99)}), {"alpha", "echo"}},
      {"in empty", Predicate::in(N("n"), {}), {}},
      {"like prefix", Predicate::like(N("name"), "ch%"), {"charlie"}},
      {"like ascii case", Predicate::like(N("note"), "%WORLD"), {"charlie"}},
      {"like inner", Predicate::like(N("name"), "%a%"), {"alpha", "bravo", "charlie", "delta"}},
      {"like exact", Predicate::like(N("name"), "ECHO"), {"echo"}},
      {"bits all", Predicate::bits_all(N("flags"), 0x21), {"charlie"}},
      {"bits any", Predicate::bits_any(N("flags"), 0x40), {"echo"}},
      {"bits none", Predicate::bits_none(N("flags"), 0x1), {"bravo", "delta"}},
      {"masked eq", Predicate::masked_eq(N("flags"), 0xF0, 0x30), {"delta"}},
      {"and", Predicate::and_({Predicate::gt(N("n"), Value::Int(10)), Predicate::lt(N("n"), Value::Int(40))}),
       {"bravo", "charlie"}},
      {"and empty", Predicate::and_({}), {"alpha", "bravo", "charlie", "delta", "echo"}},
      {"or", Predicate::or_({Predicate::eq(N("n"), Value::Int(10)), Predicate::eq(N("n"), Value::Int(50))}),
       {"alpha", "echo"}},
      {"or empty", Predicate::or_({}), {}},
      {"not", Predicate::not_(Predicate::lt(N("n"), Value::Int(40))), {"delta", "echo"}},
      {"nested", Predicate::and_({Predicate::gt(N("n"), Value::Int(10)),
                                  Predicate::or_({Predicate::is_null(N("note")), Predicate::bits_any(N("flags"), 0x30)})}),
       {"bravo", "charlie", "delta", "echo"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(this->select(c.predicate), c.expected) << c.name;
    // The count goes through the same predicate on its own path, so it must agree with the number
    // of rows the query returned.
    auto n = this->rows_->count("items", c.predicate);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(*n, c.expected.size()) << c.name << " (count)";
  }
  EXPECT_EQ(this->rows_->count("items", std::nullopt), 5u);
}

TEST_P(Conformance, PredicateDifferencesFollowTheTable) {
  this->seed();
  // A row whose n is written as an explicit null. The first two cases below turn on whether a
  // comparison with null can match it.
  ASSERT_TRUE(this->rows_->insert("items", Row{{"id", Value::Uuid(fixed_uuid(9))},
                                               {"name", Value::Text("nul")},
                                               {"n", Value::Null()}}));
  const auto N = [](const char* c) { return col("items", c); };
  struct Case {
    const char* name;
    Predicate predicate;
    bool finds_it;  // whether the backend under test finds the row named below
    const char* row;
  };
  const auto& d = this->diff;
  const Case cases[] = {
      {"eq null", Predicate::eq(N("n"), Value::Null()), d.eq_null_matches_null, "nul"},
      {"ne against null row", Predicate::ne(N("n"), Value::Int(10)), d.ne_matches_null_row, "nul"},
      {"like underscore", Predicate::like(N("name"), "br_vo"), d.like_underscore_wildcard, "bravo"},
      {"like unicode case", Predicate::like(N("note"), "ünïcode%"), d.like_folds_unicode, "delta"},
  };
  for (const auto& c : cases) {
    const auto found = this->select(c.predicate);
    // Only the named row is looked for, as others may match too: "not 10" also finds bravo to
    // echo, whatever the backend does with the null.
    EXPECT_EQ(std::find(found.begin(), found.end(), c.row) != found.end(), c.finds_it) << c.name;
  }
  EXPECT_EQ(this->select(Predicate::is_null(N("n"))), std::vector<std::string>{"nul"}) << "IsNull agrees";
}

TEST_P(Conformance, OrderOffsetLimitAndProjection) {
  this->seed();
  QueryOptions o;
  // Descending, the values of n are 50, 40, 30, 20, 10. Skipping one and taking two gives 40 and
  // 30, so the order must come first and the cut after it.
  o.order = {OrderTerm::desc(col("items", "n"))};
  o.offset = 1;
  o.limit = 2;
  auto r = this->rows_->query("items", o);
  ASSERT_TRUE(r);
  EXPECT_EQ(names_of(*r), (std::vector<std::string>{"delta", "charlie"}));

  // Skipping four of five leaves the last, n = 10. SQLite has no offset without a limit, so a
  // backend on it must supply a limit of its own.
  o.offset = 4;
  o.limit.reset();
  r = this->rows_->query("items", o);
  ASSERT_TRUE(r);
  EXPECT_EQ(names_of(*r), std::vector<std::string>{"alpha"}) << "offset without a limit";
  // An offset beyond the last row is an empty answer, not an error.
  o.offset = 9;
  EXPECT_EQ(this->rows_->query("items", o)->size(), 0u);

  QueryOptions two;
  two.order = {OrderTerm::asc(col("items", "note")), OrderTerm::asc(col("items", "n"))};
  // Only two rows have a note. "Hello World" sorts before the note that starts with a letter
  // outside ASCII, and n would decide only between equal notes.
  two.predicate = Predicate::is_not_null(col("items", "note"));
  r = this->rows_->query("items", two);
  ASSERT_TRUE(r);
  EXPECT_EQ(names_of(*r), (std::vector<std::string>{"charlie", "delta"}));

  auto p = this->rows_->query_projected("items", {"name", "n"},
                                       QueryOptions{std::nullopt, {OrderTerm::asc(col("items", "n"))}, 1, {}});
  ASSERT_TRUE(p && p->size() == 1);
  // A projected row holds the two columns asked for and nothing else, not even the key.
  EXPECT_EQ(p->front().size(), 2u);
  EXPECT_EQ(at(p->front(), "name"), Value::Text("alpha"));

  auto whole = this->rows_->query_projected("items", {}, QueryOptions::where(Predicate::eq(col("items", "name"), Value::Text("echo"))));
  ASSERT_TRUE(whole && whole->size() == 1);
  EXPECT_TRUE(whole->front().contains("flags")) << "an empty column list keeps whole rows";

  auto point = this->rows_->query_projected("items", {"name"}, QueryOptions::where(Predicate::eq(col("items", "id"), Value::Uuid(fixed_uuid(2)))));
  ASSERT_TRUE(point && point->size() == 1);
  // The lookup goes by id, but the id was not asked for and so is not in the row, even where a
  // cache holds the whole one.
  EXPECT_EQ(point->front(), (Row{{"name", Value::Text("bravo")}}));
}

TEST_P(Conformance, PointLookupsHonourLimitAndOffset) {
  this->seed();
  QueryOptions o = QueryOptions::where(Predicate::eq(col("items", "id"), Value::Uuid(fixed_uuid(3))));
  // In the first round the full lookup may fill a cache, which the forms with an offset and a
  // limit then meet. They must cut the kept row as the store would.
  for (int round = 0; round < 2; ++round) {  // the second round may come from a cache
    EXPECT_EQ(this->rows_->query("items", o)->size(), 1u) << round;
    QueryOptions skip = o;
    skip.offset = 1;
    EXPECT_EQ(this->rows_->query("items", skip)->size(), 0u) << round;
    QueryOptions none = o;
    none.limit = 0;
    EXPECT_EQ(this->rows_->query("items", none)->size(), 0u) << round;
  }
}

TEST_P(Conformance, ABoundedLookupOfManyRowsIsNotTheWholeAnswer) {
  this->seed();
  // Two rows have this parent, charlie and echo. Cut down to one, the answer looks just like that
  // of a unique lookup.
  const QueryOptions all = QueryOptions::where(Predicate::eq(col("items", "parent"), Value::Uuid(fixed_uuid(1))));
  struct Case {
    const char* name;
    // An empty value means that the bound is not set, which is different from a limit of 0.
    std::optional<std::uint64_t> limit, offset;
    bool skip_corrupt;
    std::size_t rows;
  };
  const Case cases[] = {
      {"limit 1", 1, {}, false, 1},
      {"offset 1", {}, 1, false, 1},
      {"limit 1 offset 1", 1, 1, false, 1},
      {"skip corrupt limit 1", 1, {}, true, 1},
      {"skip corrupt offset 1", {}, 1, true, 1},
  };
  for (const Case& c : cases) {
    QueryOptions bounded = all;
    bounded.limit = c.limit;
    bounded.offset = c.offset;
    // It stays empty when the read fails, and then the comparison below fails with the name of the
    // case instead of reading a missing result.
    std::optional<std::size_t> got;
    if (c.skip_corrupt) {
      if (auto r = this->rows_->query_skip_corrupt("items", bounded)) got = r->rows.size();
    } else {
      if (auto r = this->rows_->query("items", bounded)) got = r->size();
    }
    EXPECT_EQ(got, c.rows) << c.name;
    // A cache must not have taken the bounded answer for the whole one.
    EXPECT_EQ(sorted(names_of(*this->rows_->query("items", all))), (std::vector<std::string>{"charlie", "echo"})) << c.name;
    // Both ways of reading are checked after each case, since either could be answered from an
    // entry that the other one left.
    EXPECT_EQ(this->rows_->query_skip_corrupt("items", all)->rows.size(), 2u) << c.name;
  }
}

TEST_P(Conformance, SkipCorruptAndAsOfQueries) {
  this->seed();
  // 10 and 20 are below 30. The rows are sound, so the skipping reads must give what the plain
  // ones do, with nothing skipped.
  const QueryOptions o = QueryOptions::where(Predicate::lt(col("items", "n"), Value::Int(30)));
  auto s = this->rows_->query_skip_corrupt("items", o);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->skipped, 0u);
  EXPECT_EQ(sorted(names_of(s->rows)), (std::vector<std::string>{"alpha", "bravo"}));
  auto sp = this->rows_->query_projected_skip_corrupt("items", {"name"}, o);
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->rows.size(), 2u);
  EXPECT_EQ(sp->rows.front().size(), 1u);

  // None of these backends keeps old versions, so a point in time is refused with the same error
  // in all three forms.
  const std::optional<HLC> point = HLC{5, 0, 0};
  const StorageError gated = StorageError::feature_gated("asOfQuery");
  EXPECT_EQ(this->rows_->query_as_of("items", o, point).error(), gated);
  EXPECT_EQ(this->rows_->query_as_of("no such table", o, point).error(), gated) << "refused before anything else";
  EXPECT_EQ(this->rows_->query_projected_as_of("items", {"name"}, o, point).error(), gated);
  EXPECT_EQ(this->rows_->query_skip_corrupt_as_of("items", o, point).error(), gated);
  // Without a point each form is the ordinary read and answers two rows.
  EXPECT_EQ(this->rows_->query_as_of("items", o, std::nullopt)->size(), 2u);
  EXPECT_EQ(this->rows_->query_projected_as_of("items", {"name"}, o, std::nullopt)->size(), 2u);
  EXPECT_EQ(this->rows_->query_skip_corrupt_as_of("items", o, std::nullopt)->rows.size(), 2u);
}

TEST_P(Conformance, MissingTablesFail) {
  const auto check = [&](const char* op, const StorageError& e) {
    // One kind of backend builds the message itself, with the operation's name in it, so the whole
    // error is compared. In the other the text may come from the database, and only the kind of
    // error is fixed.
    if (this->diff.missing_table_is_invalid_query) {
      EXPECT_EQ(e, StorageError::invalid_query(std::string(op) + ": table nope not found")) << op;
    } else {
      EXPECT_EQ(e.kind(), StorageErrorKind::BackendError) << op << ": " << e.message();
    }
  };
  check("insert", this->rows_->insert("nope", Row{{"a", Value::Int(1)}}).error());
  check("upsert", this->rows_->upsert("nope", Row{{"a", Value::Int(1)}}, {"a"}).error());
  check("update", this->rows_->update("nope", Row{{"a", Value::Int(1)}}, Predicate::true_()).error());
  // The name in the message is "delete", although the method is called remove.
  check("delete", this->rows_->remove("nope", Predicate::true_()).error());
  check("query", this->rows_->query("nope", QueryOptions::all()).error());
  // A projected read reports itself as a plain query.
  check("query", this->rows_->query_projected("nope", {"a"}, QueryOptions::all()).error());
  check("count", this->rows_->count("nope", std::nullopt).error());
}

TEST_P(Conformance, RowStoreBeginRollback) {
  ASSERT_TRUE(this->rows_->begin());
  ASSERT_TRUE(this->rows_->insert("items", this->item(1, "a", 1, 0)));
  ASSERT_TRUE(this->rows_->rollback());
  // begin and rollback on a row store do not undo the insert on every backend, so the row may
  // still be there. Work that must be undone belongs in with_transaction, as tested further down.
  EXPECT_EQ(*this->rows_->count("items", std::nullopt), this->diff.row_store_rollback_undoes ? 0u : 1u);
  ASSERT_TRUE(this->rows_->begin());
  ASSERT_TRUE(this->rows_->insert("items", this->item(2, "b", 1, 0)));
  ASSERT_TRUE(this->rows_->commit());
  // Only "b" is asked for, so the answer is the same whether or not the first row outlived its
  // rollback.
  EXPECT_EQ(this->select(Predicate::eq(col("items", "name"), Value::Text("b"))), std::vector<std::string>{"b"});
  EXPECT_TRUE(this->rows_->rollback()) << "a rollback without a transaction succeeds";
}

// ---- blobs -------------------------------------------------------------------------------

TEST_P(Conformance, BlobStoreOperations) {
  auto blobs = this->backend_->blob_store();
  // The keys "b" and "B" must stay two different entries, and "a" holds an empty blob.
  const Bytes one{1, 2, 3};
  ASSERT_TRUE(blobs->put("b", one));
  ASSERT_TRUE(blobs->put("a", Bytes{}));
  ASSERT_TRUE(blobs->put("B", Bytes{9}));
  EXPECT_EQ(*blobs->get("b"), std::optional<Bytes>(one));
  EXPECT_EQ(*blobs->get("missing"), std::nullopt);
  // A stored blob of no bytes has length 0, while a missing key has no length at all. Callers can
  // tell the two apart without reading the bytes.
  EXPECT_EQ(*blobs->len("a"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(*blobs->len("b"), std::optional<std::uint64_t>(3));
  EXPECT_EQ(*blobs->len("missing"), std::nullopt);
  EXPECT_TRUE(*blobs->exists("B"));
  EXPECT_FALSE(*blobs->exists("c"));
  // A second put replaces the bytes under the key. It neither fails as a duplicate nor adds to
  // them.
  ASSERT_TRUE(blobs->put("b", Bytes{7}));
  EXPECT_EQ(*blobs->get("b"), std::optional<Bytes>(Bytes{7}));
  EXPECT_EQ(sorted(*blobs->keys()), (std::vector<std::string>{"B", "a", "b"}));
  ASSERT_TRUE(blobs->remove("b"));
  // Removing a key that was not stored succeeds, so callers need not check for it first.
  ASSERT_TRUE(blobs->remove("never"));
  EXPECT_EQ(sorted(*blobs->keys()), (std::vector<std::string>{"B", "a"}));
  EXPECT_EQ(*blobs->get("b"), std::nullopt);
}

// ---- audit -------------------------------------------------------------------------------

AuditEvent audit_event(std::uint8_t id, HLC hlc, std::uint8_t row, std::string verb) {
  AuditEvent e;
  e.event_id = fixed_uuid(id);
  e.hlc = hlc;
  e.estate_uuid = fixed_uuid(200);
  e.row_id = fixed_uuid(row);
  e.verb = std::move(verb);
  // The numbers are chosen to show a column that is too narrow or drops the sign: one is negative,
  // and 1 << 40 does not fit in 32 bits.
  e.before_provenance = 7;
  e.after_adjective = -3;
  e.after_provenance = 1ll << 40;
  e.after_lattice_qid = 42;
  e.actor = "tester";
  e.reason = "because";
  return e;
}

TEST_P(Conformance, AuditLogOperations) {
  auto log = this->backend_->audit_log();
  // The second event has the earliest stamp though it is appended later, so an order of arrival
  // would show in the reads below. Events 1 and 3 belong to row 10 and event 2 to row 11.
  const auto e1 = audit_event(1, HLC{100, 0, 1}, 10, "capture");
  const auto e2 = audit_event(2, HLC{50, 2, 1}, 11, "seal");
  const auto e3 = audit_event(3, HLC{100, 1, 1}, 10, "seal");
  ASSERT_TRUE(log->append(e1));
  ASSERT_TRUE(log->append(e1)) << "the same event again is dropped quietly";
  ASSERT_TRUE(log->append_many({e2, e3}));
  // The same event id with another stamp counts as a different event. Only a repeat of both is
  // dropped, so four events remain of the five appended.
  auto same_id_other_stamp = e1;
  same_id_other_stamp.hlc.logical_count = 9;
  ASSERT_TRUE(log->append(same_id_other_stamp));
  EXPECT_EQ(*log->count(), 4u);

  auto all = log->read_after(std::nullopt, std::nullopt, 100);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  // By stamp the order is 50, then 100 with the counts 0, 1 and 9: e2, e1, e3 and last the one
  // with the changed stamp.
  EXPECT_EQ((*all)[0], e2) << "stamp order, every field kept";
  EXPECT_EQ((*all)[1], e1);
  EXPECT_EQ((*all)[2], e3);

  auto after = log->read_after(HLC{100, 0, 1}, std::nullopt, 100);
  ASSERT_TRUE(after);
  // The cursor equals the stamp of e1, which is left out. Passing on the last stamp read therefore
  // continues without a repeat: e3 and the changed one follow.
  EXPECT_EQ(after->size(), 2u) << "strictly after the cursor";
  // Row 10 has three events and the limit is 2, so the filter on the row must come before the cut.
  auto of_row = log->read_after(std::nullopt, fixed_uuid(10), 2);
  ASSERT_TRUE(of_row);
  ASSERT_EQ(of_row->size(), 2u);
  EXPECT_EQ((*of_row)[0], e1);
  EXPECT_EQ(log->read_after(std::nullopt, std::nullopt, 0)->size(), 0u);

  auto row_events = log->read_all(fixed_uuid(10));
  ASSERT_TRUE(row_events);
  EXPECT_EQ(row_events->size(), 3u);

  // Row 12 has no events and must not turn up. Row 10 has both verbs, row 11 only "seal".
  const std::vector<uuid::Uuid> ids{fixed_uuid(10), fixed_uuid(11), fixed_uuid(12)};
  EXPECT_EQ(*log->rows_with_verbs(ids, {"seal"}), (std::set<uuid::Uuid>{fixed_uuid(10), fixed_uuid(11)}));
  EXPECT_EQ(*log->rows_with_verbs(ids, {"capture"}), (std::set<uuid::Uuid>{fixed_uuid(10)}));
  // An empty list of verbs or of rows matches nothing; it does not mean all of them.
  EXPECT_TRUE(log->rows_with_verbs(ids, {})->empty());
  EXPECT_TRUE(log->rows_with_verbs({}, {"seal"})->empty());
}

// ---- observer ----------------------------------------------------------------------------

TEST_P(Conformance, ObserverDeliversByTableAndKind) {
  auto obs = this->backend_->observer();
  auto inserts = obs->subscribe("items", {ChangeKind::Insert});
  // An empty list of kinds is accepted, and such a subscription receives nothing.
  auto nothing = obs->subscribe("items", {});
  auto labels = obs->subscribe("labels", {ChangeKind::Insert, ChangeKind::Update, ChangeKind::Delete});
  ASSERT_TRUE(inserts && nothing && labels);
  ASSERT_TRUE(this->rows_->insert("items", this->item(1, "a", 1, 0)));
  ASSERT_TRUE(this->rows_->insert("items", this->item(2, "b", 1, 0)));
  // This deletes both rows, which the subscription for inserts must not hear about.
  ASSERT_TRUE(this->rows_->remove("items", Predicate::true_()));

  auto e = inserts->try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->table, "items");
  EXPECT_EQ(e->row_id, fixed_uuid(1));
  ASSERT_TRUE(e->row);
  EXPECT_EQ(at(*e->row, "name"), Value::Text("a"));
  EXPECT_EQ(inserts->try_recv()->row_id, fixed_uuid(2));
  EXPECT_FALSE(inserts->try_recv()) << "deletes were not asked for";
  EXPECT_FALSE(nothing->try_recv());
  EXPECT_FALSE(labels->try_recv());

  auto content = obs->subscribe_content();
  EXPECT_TRUE(content.is_disconnected());
  // recv() may be called here because the channel is already closed: it comes back empty instead
  // of waiting for a notice.
  EXPECT_FALSE(content.recv()) << "closed from the start";
}

TEST_P(Conformance, BlobNoticesOnlyWhereDocumented) {
  auto all = this->backend_->observer()->subscribe_all();
  auto blobs = this->backend_->blob_store();
  ASSERT_TRUE(blobs->put("k", Bytes{1}));
  ASSERT_TRUE(blobs->remove("k"));
  // The key was not stored. Where blob notices exist, this delete is still expected to produce
  // one, the third in the queue.
  ASSERT_TRUE(blobs->remove("never stored"));
  ASSERT_TRUE(this->rows_->insert("items", this->item(1, "a", 1, 0)));
  if (!this->diff.blob_notices) {
    // A backend without blob notices hands out a channel that is closed from the start, so a
    // subscriber learns at once that nothing will come.
    EXPECT_TRUE(all.is_disconnected());
    EXPECT_FALSE(all.recv());
    return;
  }
  auto put = all.try_recv();
  ASSERT_TRUE(put);
  EXPECT_EQ(put->key, "k");
  EXPECT_EQ(put->kind, BlobChangeKind::Put);
  EXPECT_EQ(put->bytes, std::optional<Bytes>(Bytes{1}));
  auto del = all.try_recv();
  ASSERT_TRUE(del);
  EXPECT_EQ(del->kind, BlobChangeKind::Delete);
  // A delete names the key but does not carry the bytes that were removed.
  EXPECT_FALSE(del->bytes);
  auto del2 = all.try_recv();
  ASSERT_TRUE(del2) << "a delete of a missing key is announced too";
  EXPECT_EQ(del2->key, "never stored");
  EXPECT_FALSE(all.try_recv()) << "row writes never reach blob subscribers";
}

// ---- schema ------------------------------------------------------------------------------

TEST_P(Conformance, SchemaVersions) {
  // SetUp has applied version 1. A kit that was not applied reads as 0 and not as an error.
  EXPECT_EQ(this->backend_->kit_version("Conformance"), 1);
  EXPECT_EQ(this->backend_->kit_version("never applied"), 0);

  KitSchema other;
  other.kit_id = "Other";
  other.version = 5;
  TableDef t;
  t.name = "other_rows";
  t.columns = {ColumnDef::of("id", ColumnType::Uuid)};
  t.primary_key = {"id"};
  other.tables = {t};
  ASSERT_TRUE(this->backend_->apply_schema(other));
  // The version without a kit name is now 5 while Conformance stands at 1. It is still 5 at the
  // end, after lower versions were applied, so it does not simply follow the last call.
  EXPECT_EQ(*this->backend_->schema_version(), 5);
  EXPECT_EQ(this->backend_->kit_version("Other"), 5);

  // Same kit, same version, one table more: in memory the recorded version stops it.
  KitSchema more = test_schema(1);
  TableDef extra;
  extra.name = "extra_rows";
  extra.columns = {ColumnDef::of("id", ColumnType::Uuid)};
  extra.primary_key = {"id"};
  more.tables.push_back(extra);
  ASSERT_TRUE(this->backend_->apply_schema(more));
  // Counting the rows of a missing table is an error, so a count that works shows that the table
  // was made.
  const bool created = this->rows_->count("extra_rows", std::nullopt).has_value();
  EXPECT_EQ(created, !this->diff.apply_schema_checks_version);
  ASSERT_TRUE(this->backend_->ensure_schema(more));
  EXPECT_TRUE(this->rows_->count("extra_rows", std::nullopt).has_value()) << "ensure_schema always applies";

  // A lower version: kept in memory, recorded on SQLite.
  ASSERT_TRUE(this->backend_->apply_schema(test_schema(3)));
  EXPECT_EQ(this->backend_->kit_version("Conformance"), 3);
  ASSERT_TRUE(this->backend_->apply_schema(test_schema(2)));
  // Version 2 comes after 3. A backend that checks the recorded version keeps 3, while one that
  // simply records what it was given now says 2.
  EXPECT_EQ(this->backend_->kit_version("Conformance"), this->diff.apply_schema_checks_version ? 3 : 2);
  EXPECT_EQ(*this->backend_->schema_version(), 5);
  EXPECT_TRUE(this->backend_->reserved_hook());
  EXPECT_EQ(&this->backend_->as_backend(), this->backend_.get());
}

TEST_P(Conformance, SchemaVersionBeforeAnySchema) {
  // A second backend in its own directory, because SetUp has already applied a schema to the
  // first.
  TempDir fresh;
  auto b = this->open_backend(fresh.path());
  ASSERT_TRUE(b);
  auto v = b->schema_version();
  // Some backends have no answer before the first schema and give an error, others say 0. The
  // version of a single kit is 0 on all of them.
  EXPECT_EQ(v.has_value(), this->diff.schema_version_without_schema);
  if (v) {
    EXPECT_EQ(*v, 0);
  }
  EXPECT_EQ(b->kit_version("Conformance"), 0);
}

// ---- transactions ------------------------------------------------------------------------

TEST_P(Conformance, FailedTransactionLeavesNothing) {
  this->seed();
  ASSERT_TRUE(this->backend_->blob_store()->put("kept", Bytes{1}));
  ASSERT_TRUE(this->backend_->audit_log()->append(audit_event(1, HLC{1, 0, 0}, 1, "v")));
  // Subscribed after the seeding, so the five seeded inserts are not among the notices counted at
  // the end.
  auto notices = this->backend_->observer()->subscribe("items", {ChangeKind::Insert, ChangeKind::Update, ChangeKind::Delete});
  ASSERT_TRUE(notices);
  auto failed = this->backend_->with_transaction([&](StorageView& view) -> Status {
    auto rows = view.row_store();
    // The body changes rows, blobs and the audit log, and does one write of each kind on the rows.
    // All of it must go together when the body returns its error.
    if (auto r = rows->insert("items", this->item(9, "ghost", 1, 0)); !r) return std::unexpected(r.error());
    if (auto r = rows->update("items", Row{{"name", Value::Text("renamed")}},
                              Predicate::eq(col("items", "name"), Value::Text("alpha")));
        !r) {
      return std::unexpected(r.error());
    }
    // Each step passes its own error on. If one of them failed, the check on the returned error
    // would show it instead of "give up".
    if (auto r = rows->remove("items", Predicate::eq(col("items", "name"), Value::Text("bravo"))); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = view.blob_store()->put("kept", Bytes{2}); !r) return r;
    if (auto r = view.blob_store()->put("new", Bytes{3}); !r) return r;
    if (auto r = view.audit_log()->append(audit_event(2, HLC{2, 0, 0}, 1, "v")); !r) return r;
    return std::unexpected(StorageError::invalid_query("give up"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), StorageError::invalid_query("give up")) << "the body's error comes back unchanged";

  // A new handle is used for the check, so the answer does not rest on anything an earlier one may
  // have kept.
  auto fresh_rows = this->backend_->row_store();
  auto all = fresh_rows->query("items", QueryOptions::all());
  ASSERT_TRUE(all);
  EXPECT_EQ(sorted(names_of(*all)), (std::vector<std::string>{"alpha", "bravo", "charlie", "delta", "echo"}));
  auto blobs = this->backend_->blob_store();
  EXPECT_EQ(*blobs->get("kept"), std::optional<Bytes>(Bytes{1}));
  EXPECT_FALSE(*blobs->exists("new"));
  EXPECT_EQ(*this->backend_->audit_log()->count(), 1u);

  std::size_t delivered = 0;
  while (notices->try_recv()) ++delivered;
  // The body made one insert, one update and one delete. Backends that hold notices until the
  // commit drop all three, while the others have already sent them and cannot take them back.
  // Subscribers there may hear of changes that did not last.
  EXPECT_EQ(delivered, this->diff.notices_wait_for_commit ? 0u : 3u);
}

TEST_P(Conformance, SucceedingTransactionKeepsItsWork) {
  auto notices = this->backend_->observer()->subscribe("items", {ChangeKind::Insert});
  ASSERT_TRUE(notices);
  // Notices read while the body is still running, that is, before the commit.
  std::size_t seen_inside = 0;
  auto ok = this->backend_->with_transaction([&](StorageView& view) -> Status {
    auto rows = view.row_store();
    for (std::uint8_t i = 1; i <= 3; ++i) {
      // The names are "b", "c" and "d", and the ids 1 to 3 give the order that the notices are
      // checked against.
      if (auto r = rows->insert("items", this->item(i, std::string(1, char('a' + i)), i, 0)); !r) {
        return std::unexpected(r.error());
      }
    }
    while (notices->try_recv()) ++seen_inside;
    return view.blob_store()->put("k", Bytes{1});
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(seen_inside, this->diff.notices_wait_for_commit ? 0u : 3u);
  std::vector<uuid::Uuid> order;
  while (auto e = notices->try_recv()) order.push_back(*e->row_id);
  // Where notices go out at once, the loop inside the body has already emptied the queue, so there
  // is nothing left to compare.
  if (this->diff.notices_wait_for_commit) {
    EXPECT_EQ(order, (std::vector<uuid::Uuid>{fixed_uuid(1), fixed_uuid(2), fixed_uuid(3)})) << "write order";
  }
  EXPECT_EQ(*this->backend_->row_store()->count("items", std::nullopt), 3u);
  EXPECT_TRUE(*this->backend_->blob_store()->exists("k"));
}

TEST_P(Conformance, ATransactionsRollbackKeepsOtherThreadsWrites) {
  std::atomic<bool> body_started{false};
  std::thread other;
  auto failed = this->backend_->with_transaction([&](StorageView& view) -> Status {
    if (auto r = view.row_store()->insert("items", this->item(1, "mine", 1, 0)); !r) return std::unexpected(r.error());
    // The thread starts only after this transaction has made its own insert, so both writes
    // overlap. It must not be joined inside the body: a writer that waits for the transaction to
    // end would then wait for ever.
    other = std::thread([&] {
      // The flag is set before the write, not after it, for the same reason: the body may wait for
      // the start of the thread but not for its result.
      body_started = true;
      auto r = this->backend_->row_store()->insert("items", this->item(2, "theirs", 2, 0));
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
    });
    while (!body_started) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // lets the other writer reach the backend and wait there
    return std::unexpected(StorageError::invalid_query("undo"));
  });
  // If the first insert failed, the thread was not started and there is nothing to join.
  if (other.joinable()) other.join();
  ASSERT_FALSE(failed);
  // Only "mine" is undone. A rollback that put back a copy of the whole store, or let the other
  // thread write into the open transaction, would lose "theirs" too.
  EXPECT_EQ(this->select(Predicate::true_()), std::vector<std::string>{"theirs"});
}

}  // namespace
}  // namespace dovizidiriz_odi::conformance
