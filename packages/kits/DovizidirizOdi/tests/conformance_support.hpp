#pragma once
// The backends the conformance suite runs against, with the places where they are meant to
// answer differently written down once, as a table per backend.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "DovizidirizOdi/caching_row_store.hpp"
#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/storage.hpp"
#include "platform/temp_dir.hpp"

// The SQLite side of the suite. Set to 0 to run the suite against the in-memory backend only
// (for instance while the SQLite backend is being rebuilt).
#ifndef DOVIZIDIRIZ_ODI_CONFORMANCE_SQLITE
#define DOVIZIDIRIZ_ODI_CONFORMANCE_SQLITE 1
#endif

#if DOVIZIDIRIZ_ODI_CONFORMANCE_SQLITE
#include "DovizidirizOdi/sqlite.hpp"
#endif

namespace dovizidiriz_odi::conformance {

namespace fs = std::filesystem;

using TempDir = platform::TempDir;

// Where the two backends differ by design. Each test that meets one of these checks the
// side of the backend under test.
struct Differences {
  // Eq with a Null value finds a row that holds Null (SQLite: a NULL comparison is never true).
  bool eq_null_matches_null;
  // Ne against a row holding Null is true (SQLite: never true).
  bool ne_matches_null_row;
  // LIKE: "_" matches any one character (in memory it stands for itself).
  bool like_underscore_wildcard;
  // LIKE folds the case of non-ASCII letters (SQLite folds ASCII only).
  bool like_folds_unicode;
  // A computed ShiftRight of -1 by 60: a logical shift gives 15, SQLite's arithmetic one -1.
  std::int64_t shift_right_minus_one_by_60;
  // A computed ShiftLeft of 1 by 68: in memory the amount is taken modulo 64 (16), SQLite 0.
  std::int64_t shift_left_one_by_68;
  // The notice kind of an upsert that inserts a new row (SQLite: always Update).
  ChangeKind upsert_insert_notice;
  // Update and delete notices carry the row (SQLite: no row).
  bool update_delete_notices_carry_row;
  // Notices of a transaction wait for its success; a failed one sends none (SQLite: each
  // notice goes out as its write runs, so a failed transaction's notices are out already).
  bool notices_wait_for_commit;
  // Blob writes send blob notices to subscribe_all (SQLite: that channel is closed).
  bool blob_notices;
  // apply_schema does nothing when the kit's recorded version is at or above the schema's
  // (SQLite applies every time and records the schema's version, lower ones included).
  bool apply_schema_checks_version;
  // An update or delete on an append-only table fails even when no row matches (SQLite:
  // only when a row would change).
  bool append_only_refuses_unmatched;
  // The row store's begin .. rollback undoes the writes between them (in memory they do
  // nothing; only with_transaction groups writes).
  bool row_store_rollback_undoes;
  // A column that a writer left out reads back as Null (in memory it is absent).
  bool omitted_column_reads_null;
  // DuplicateKey carries the id's text (SQLite: "(unique constraint)").
  bool duplicate_key_names_id;
  // An operation on a missing table fails with InvalidQuery "{op}: table {} not found"
  // (SQLite: BackendError with SQLite's "no such table" text).
  bool missing_table_is_invalid_query;
  // Before any schema is applied, schema_version answers 0 (SQLite: it fails).
  bool schema_version_without_schema;
};

inline constexpr Differences kInMemoryDifferences{
    .eq_null_matches_null = true,
    .ne_matches_null_row = true,
    .like_underscore_wildcard = false,
    .like_folds_unicode = true,
    .shift_right_minus_one_by_60 = 15,
    .shift_left_one_by_68 = 16,
    .upsert_insert_notice = ChangeKind::Insert,
    .update_delete_notices_carry_row = true,
    .notices_wait_for_commit = true,
    .blob_notices = true,
    .apply_schema_checks_version = true,
    .append_only_refuses_unmatched = true,
    .row_store_rollback_undoes = false,
    .omitted_column_reads_null = false,
    .duplicate_key_names_id = true,
    .missing_table_is_invalid_query = true,
    .schema_version_without_schema = true,
};

inline constexpr Differences kSqliteDifferences{
    .eq_null_matches_null = false,
    .ne_matches_null_row = false,
    .like_underscore_wildcard = true,
    .like_folds_unicode = false,
    .shift_right_minus_one_by_60 = -1,
    .shift_left_one_by_68 = 0,
    .upsert_insert_notice = ChangeKind::Update,
    .update_delete_notices_carry_row = false,
    .notices_wait_for_commit = false,
    .blob_notices = false,
    .apply_schema_checks_version = false,
    .append_only_refuses_unmatched = false,
    .row_store_rollback_undoes = true,
    .omitted_column_reads_null = true,
    .duplicate_key_names_id = false,
    .missing_table_is_invalid_query = false,
    .schema_version_without_schema = false,
};

inline BackendConfiguration in_memory_config(bool cached) {
  BackendConfiguration c;
  c.backend = InMemoryBackendKind{};
  c.instance_id = uuid::Uuid::new_v4();
  c.row_cache = RowCacheConfig::make(cached, 1 << 20, 2);
  return c;
}

// One backend the suite runs against, chosen at run time: every test is compiled once and runs
// once per backend (a parameterised fixture), instead of being instantiated per backend type.
struct BackendUnderTest {
  std::string name;  // the test-name suffix
  const Differences* differences;
  bool cached;
  // A new backend whose files (if any) live in `dir`; null after a reported failure.
  std::shared_ptr<StorageBackend> (*open)(const fs::path& dir, bool cached);
};

// The in-memory backend, plain or with the row cache switched on.
inline std::shared_ptr<StorageBackend> open_in_memory(const fs::path&, bool cached) {
  return InMemoryStorage::make(in_memory_config(cached));
}

#if DOVIZIDIRIZ_ODI_CONFORMANCE_SQLITE
// A SQLite database keyed with an installation key beside it, plain or cached.
inline std::shared_ptr<StorageBackend> open_sqlite(const fs::path& dir, bool cached) {
  if (auto key = load_or_create_install_key(dir); !key) {
    ADD_FAILURE() << "db.key: " << key.error().message();
    return nullptr;
  }
  BackendConfiguration c;
  c.backend = SqliteBackendKind{(dir / "estate.sqlite").string(), 5.0};
  c.instance_id = uuid::Uuid::new_v4();
  c.row_cache = RowCacheConfig::make(cached, 1 << 20, 2);
  auto opened = SqliteStorage::make(c);
  if (!opened) {
    ADD_FAILURE() << "open: " << opened.error().message();
    return nullptr;
  }
  EXPECT_EQ((*opened)->configuration().encryption.mode, EncryptionMode::WholeFile) << "the database is keyed";
  return *opened;
}
#endif

inline std::vector<BackendUnderTest> backends_under_test() {
  std::vector<BackendUnderTest> out = {
      {"InMemory", &kInMemoryDifferences, false, &open_in_memory},
      {"InMemoryCached", &kInMemoryDifferences, true, &open_in_memory},
  };
#if DOVIZIDIRIZ_ODI_CONFORMANCE_SQLITE
  out.push_back({"Sqlite", &kSqliteDifferences, false, &open_sqlite});
  out.push_back({"SqliteCached", &kSqliteDifferences, true, &open_sqlite});
#endif
  return out;
}

// Test listings show the backend by name rather than as bytes.
inline void PrintTo(const BackendUnderTest& b, std::ostream* os) { *os << b.name; }

inline std::string backend_name(const ::testing::TestParamInfo<BackendUnderTest>& info) { return info.param.name; }

}  // namespace dovizidiriz_odi::conformance
