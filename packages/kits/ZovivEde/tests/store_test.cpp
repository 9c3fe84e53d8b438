// The store object: construction over both backends, the clock, the manifest and the error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "locus_support.hpp"
#include "manifest.hpp"
#include "store_bodies.hpp"

namespace zoviv_ede::testing_locus {
namespace {

using ::testing::ElementsAre;

// Opens stores over fresh, prepared and reopened backends and checks what construction takes from
// the manifest table: the estate id, the clock's node id and the stored defaults. The estate_uuid
// row drives most of this, since its text is both parsed as the id and hashed into the node id.
// Tests that plant such a row must apply the schema and insert it before the store is made. The
// plain TEST cases further down check the hashing, time formatting, manifest parsing and error
// texts without a database.
class StoreTest : public LocusTest {};
LOCUS_BACKENDS(StoreTest);

TEST_P(StoreTest, FreshStoreWritesDefaultsAndStartsItsClock) {
  auto store = make_store(0);
  ASSERT_TRUE(store);
  auto m = store->read_manifest();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->created_at, 0);
  // manifest_timestamp_ms answers 0 for text it cannot parse as well, so the stored text is
  // checked besides the number.
  EXPECT_EQ(*store->get_meta("created_at"), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(*store->get_meta("last_modified"), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(m->estate_uuid, store->estate_uuid().to_string());
  EXPECT_EQ(m->manifest_version, "1.0");
  EXPECT_EQ(m->zoom_window_high, 99);
  EXPECT_EQ(m->active_storage_mode, 8);
  EXPECT_EQ(m->lattice_citation, "UDC:2024+Wikidata:2024-Q3");
  EXPECT_FALSE(m->ed25519_public_key);
  const StoreClock c = store->clock_state();
  EXPECT_EQ(c.physical_time, 0u);
  // The count already stands at 1 before the test's first tick. Since tick(5) moves the physical
  // time from 0 to 5, the count starts again at 0.
  EXPECT_EQ(c.logical_count, 1u);
  const StoreHlc first = store->tick(5);
  EXPECT_EQ(first.physical_time, 5u);
  EXPECT_EQ(first.logical_count, 0u);
  EXPECT_EQ(first.node_id, c.node_id);
  EXPECT_EQ(*store->get_meta("manifest_version"), "1.0");
  EXPECT_EQ(backend_->row_store()->count("manifest", std::nullopt).value(), 18u);
}

TEST_P(StoreTest, SecondStoreKeepsTheFirstStoresManifest) {
  auto first = make_store(1'700'000'000);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->set_meta("estate_name", "Home"));
  // Both backend_ and the first store hold the backend, so both are let go before the file is
  // opened again.
  backend_.reset();
  first.reset();
  if (is_sqlite()) backend_ = open_backend();  // the same file, opened again
  // The much later time must have no effect: created_at stays with the first store, and so does
  // the name set by set_meta.
  auto again = make_store(9'999'999'999'999);
  ASSERT_TRUE(again);
  auto m = again->read_manifest().value();
  EXPECT_EQ(m.created_at, 1'700'000'000);
  // The argument is in milliseconds, so 1'700'000'000 is a day in January 1970 and not one in
  // 2023.
  EXPECT_EQ(*again->get_meta("created_at"), "1970-01-20T16:13:20.000Z");
  EXPECT_EQ(m.estate_name, "Home");
  EXPECT_EQ(m.estate_uuid, again->estate_uuid().to_string());
  auto third = make_store(1);
  EXPECT_EQ(third->estate_uuid(), again->estate_uuid());
  // The node id follows from the stored estate id, so stores over one manifest share it.
  EXPECT_EQ(third->clock_state().node_id, again->clock_state().node_id);
}

TEST_P(StoreTest, NodeIdIsTheMaskedHashOfTheStoredText) {
  backend_ = open_backend();
  ASSERT_TRUE(backend_->apply_schema(locus_schema()));
  // The row is planted before the store exists, so construction has to use this id instead of
  // making its own.
  Row row{{"key", Value::Text("estate_uuid")}, {"value", Value::Text("00000000-0000-0000-0000-000000000000")}};
  ASSERT_TRUE(backend_->row_store()->insert("manifest", row));
  auto store = make_store(1);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->clock_state().node_id, 0x3E478ED1u) << "0xBE478ED1 with the top bit cleared";
  EXPECT_TRUE(store->estate_uuid().is_nil());
}

TEST_P(StoreTest, StoredEstateIdThatIsNoUuid) {
  backend_ = open_backend();
  ASSERT_TRUE(backend_->apply_schema(locus_schema()));
  ASSERT_TRUE(backend_->row_store()->insert("manifest",
                                            Row{{"key", Value::Text("estate_uuid")}, {"value", Value::Text("not-a-uuid")}}));
  // LocusStore::make is called directly because the test needs the error that it returns.
  auto store = LocusStore::make(backend_, 1, std::nullopt);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().display(), "CorruptStoredValue: table='manifest' column='estate_uuid' stored_text='not-a-uuid'");
}

TEST_P(StoreTest, StoredEstateIdThatIsNoTextGivesAFreshUnsavedId) {
  backend_ = open_backend();
  ASSERT_TRUE(backend_->apply_schema(locus_schema()));
  ASSERT_TRUE(backend_->row_store()->insert("manifest", Row{{"key", Value::Text("estate_uuid")}, {"value", Value::Int(7)}}));
  auto store = LocusStore::make(backend_, 1, std::nullopt);
  // A backend that turns the Int into text ends up in the case above: "7" is text but no UUID, so
  // construction fails.
  if (!differences().int_in_text_column_stays_int) {
    ASSERT_FALSE(store) << "the stored Int came back as the text 7";
    EXPECT_EQ(store.error().display(), "CorruptStoredValue: table='manifest' column='estate_uuid' stored_text='7'");
    return;
  }
  ASSERT_TRUE(store);
  // With no text to hash the node id is 0, while the estate id is a new one that is not nil. The
  // stored row is left alone, as the empty text read below shows.
  EXPECT_EQ((*store)->clock_state().node_id, 0u);
  EXPECT_FALSE((*store)->estate_uuid().is_nil());
  EXPECT_EQ(*(*store)->get_meta("estate_uuid"), "") << "an Int reads as the empty text";
}

TEST_P(StoreTest, ClockSeedAndTicks) {
  // The seed gives physical time 100, node 7 and count 3, in that order.
  auto store = make_store(1, ClockSeed{100, 7, 3});
  ASSERT_TRUE(store);
  // A tick with an earlier time does not move the clock back: 50 is behind 100, so the time stays
  // 100 and the count goes from 3 to 4. A later time, 200, resets the count to 0, and the same
  // time again raises it to 1.
  const StoreHlc a = store->tick(50);
  EXPECT_EQ(std::tie(a.physical_time, a.logical_count, a.node_id), std::make_tuple(100ull, 4u, 7u));
  const StoreHlc b = store->tick(200);
  EXPECT_EQ(std::tie(b.physical_time, b.logical_count, b.node_id), std::make_tuple(200ull, 0u, 7u));
  const StoreHlc c = store->tick(200);
  EXPECT_EQ(c.logical_count, 1u);
}

TEST_P(StoreTest, SetMetaReplacesAndGetMetaReadsText) {
  auto store = make_store();
  ASSERT_TRUE(store->set_meta("framework_profile", "a"));
  ASSERT_TRUE(store->set_meta("framework_profile", "b"));
  EXPECT_EQ(*store->get_meta("framework_profile"), "b");
  EXPECT_EQ(*store->get_meta("no such key"), std::nullopt);
  // set_meta takes text, so the Int has to be written straight to the row store.
  ASSERT_TRUE(backend_->row_store()->upsert("manifest", Row{{"key", Value::Text("n")}, {"value", Value::Int(3)}}, {"key"}));
  EXPECT_EQ(*store->get_meta("n"), differences().int_in_text_column_stays_int ? "" : "3");
}

TEST_P(StoreTest, EveryOperationAnswersOverTheSharedStorage) {
  auto store = make_store();
  auto r = store->recall_trace_count();
  // The streamed part is evaluated just when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(store->storage().has_value());
  EXPECT_EQ(store->storage()->get(), backend_.get());
}

// ---- pure functions -------------------------------------------------------------------------

TEST(NodeIdOfText, Vectors) {
  // Both results are below 0x80000000 because the top bit of the hash is cleared.
  EXPECT_EQ(node_id_of_text("00000000-0000-0000-0000-000000000000"), 0x3E478ED1u);
  EXPECT_EQ(node_id_of_text(""), 0x011C9DC5u);
}

TEST(IsoUtcFromUnixMillis, Examples) {
  // 1700000000 ms are 1,700,000 s, that is 19 days and 58,400 s, or 16:13:20 on 20 January. The -1
  // case needs rounding towards the past: cutting towards zero would leave it on 1970-01-01 with a
  // negative rest.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1700000000, "1970-01-20T16:13:20.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1709210096123, "2024-02-29T12:34:56.123Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(iso_utc_from_unix_millis(ms), text) << ms;
}

TEST(ManifestReading, Integers) {
  // The whole text must be a number: a sign and leading zeros are accepted, while a trailing
  // space, a lone sign or a value too large for 64 bits gives the fallback 99. The smallest value
  // is there because its magnitude does not fit in a positive int64, so it cannot be read first
  // and negated afterwards.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"+12", 12}, {"-3", -3}, {"007", 7}, {"12 ", 99}, {"abc", 99}, {"99999999999999999999", 99},
      {"", 99},    {"+", 99},  {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(manifest_i64({{"zoom_window_high", text}}, "zoom_window_high", 99), want) << '"' << text << '"';
  }
  // This field has no fallback number: text that cannot be read becomes an absent value, and a
  // negative size is kept as it is.
  EXPECT_EQ(manifest_from_entries({{"tiny_model_training_corpus_size", "-5"}}).tiny_model_training_corpus_size, -5);
  EXPECT_EQ(manifest_from_entries({{"tiny_model_training_corpus_size", "x"}}).tiny_model_training_corpus_size,
            std::nullopt);
}

TEST(ManifestReading, Timestamps) {
  // The digits after the point are a fraction of a second, not a count of milliseconds: .5 is 500,
  // .05 is 50, and .1234 is cut to 123. A point without digits, a missing Z or a bad digit gives
  // 0, the same number as the epoch itself. Month 13 is accepted here, unlike in add_recall_trace.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"2024-02-29T12:34:56.123Z", 1709210096123},
      {"2024-02-29T12:34:56Z", 1709210096000},
      {"2024-02-29T12:34:56.5Z", 1709210096500},
      {"2024-02-29T12:34:56.05Z", 1709210096050},
      {"2024-02-29T12:34:56.Z", 0},
      {"2024-02-29T12:34:56.1234Z", 1709210096123},
      {"2024-02-29T12:34:56", 0},
      {"1970-01-01T00:00:00.000Z", 0},
      {"2024-13-01T00:00:00.000Z", 1735689600000},  // month 13: the next January
      {"2024-02-29T12:34:5xZ", 0},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(manifest_timestamp_ms({{"created_at", text}}, "created_at"), want) << text;
  }
}

TEST(ManifestReading, EmptyTableAndEmptyValues) {
  const EstateManifest empty = manifest_from_entries({});
  EXPECT_EQ(empty.manifest_version, "1.0");
  EXPECT_EQ(empty.framework_profile, "unspecified_v0");
  EXPECT_EQ(empty.framework_profile_definition, "{}");
  EXPECT_EQ(empty.zoom_window_high, 99);
  EXPECT_EQ(empty.bitmap_layout_version, "v1.0");
  EXPECT_FALSE(empty.federation_group_id);
  // Empty text is treated per field: manifest_version falls back to its default, estate_name stays
  // empty, and federation_group_id is present but empty, which differs from the absent one above.
  const EstateManifest m =
      manifest_from_entries({{"manifest_version", ""}, {"estate_name", ""}, {"federation_group_id", ""}});
  EXPECT_EQ(m.manifest_version, "1.0");
  EXPECT_EQ(m.estate_name, "");
  EXPECT_EQ(m.federation_group_id, std::optional<std::string>(""));
}

TEST(DrawerStoreErrorText, DisplayAndDebug) {
  // Other tests compare display() word for word, so a change of wording here breaks them too.
  // debug() differs in putting text in double quotes and naming the members of the errors that
  // have named ones.
  const std::pair<DrawerStoreError, std::pair<const char*, const char*>> cases[] = {
      {DrawerStoreError::DatabaseUnavailable{"x"}, {"DatabaseUnavailable: x", R"(DatabaseUnavailable("x"))"}},
      {DrawerStoreError::DrawerNotFound{"a"}, {"DrawerNotFound: id='a'", R"(DrawerNotFound { id: "a" })"}},
      {DrawerStoreError::TunnelNotFound{"a"}, {"TunnelNotFound: id='a'", R"(TunnelNotFound { id: "a" })"}},
      {DrawerStoreError::DiaryEntryNotFound{"a"}, {"DiaryEntryNotFound: id='a'", R"(DiaryEntryNotFound { id: "a" })"}},
      {DrawerStoreError::RecallTraceItemNotFound{"a"},
       {"RecallTraceItemNotFound: id='a'", R"(RecallTraceItemNotFound { id: "a" })"}},
      {DrawerStoreError::SqliteError{"s"}, {"SqliteError: s", R"(SqliteError("s"))"}},
      {DrawerStoreError::SchemaTooNew{11, 10}, {"SchemaTooNew: found=11 expected=10", "SchemaTooNew { found: 11, expected: 10 }"}},
      {DrawerStoreError::InvalidContent{"c"}, {"InvalidContent: c", R"(InvalidContent("c"))"}},
      {DrawerStoreError::DisciplineViolation{1, 2, "r"},
       {"DisciplineViolation: from=1 to=2 reason='r'", R"(DisciplineViolation { from: 1, to: 2, reason: "r" })"}},
      {DrawerStoreError::CorruptStoredValue{"t", "c", "s"},
       {"CorruptStoredValue: table='t' column='c' stored_text='s'",
        R"(CorruptStoredValue { table: "t", column: "c", stored_text: "s" })"}},
      {DrawerStoreError::NotSupported{"op"}, {"NotSupported: op", R"(NotSupported("op"))"}},
  };
  for (const auto& [e, texts] : cases) {
    EXPECT_EQ(e.display(), texts.first);
    EXPECT_EQ(e.debug(), texts.second);
  }
}

}  // namespace
}  // namespace zoviv_ede::testing_locus
