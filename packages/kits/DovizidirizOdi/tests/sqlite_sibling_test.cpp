// The one way other kits reach a backend's file: which backends have one, and a sibling
// connection that sees the backend's rows with its key and never follows a planted link.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>

#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/sibling.hpp"
#include "sqlite_test_support.hpp"

namespace dovizidiriz_odi {
namespace {

using testing_sqlite::open_or_die;
using testing_sqlite::sqlite_config;
using testing_sqlite::TempDir;
namespace fs = std::filesystem;

std::int64_t count_rows(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return -1;
  const std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return n;
}

TEST(SqliteSibling, DatabaseFileIsNamedOnlyForRealFiles) {
  TempDir dir;
  struct Case {
    std::string path;
    bool has_file;
  } cases[] = {
      {(dir.path() / "estate.sqlite").string(), true},
      {":memory:", false},
      {"", false},
      {"file:shared?mode=memory&cache=shared", false},
  };
  for (const auto& c : cases) {
    auto backend = SqliteStorage::make(sqlite_config(c.path));
    ASSERT_TRUE(backend) << c.path;
    const auto file = database_file(**backend);
    EXPECT_EQ(file.has_value(), c.has_file) << c.path;
    if (file) {
      EXPECT_EQ(*file, fs::path(c.path));
    }
    EXPECT_TRUE(rollback_discards_rows(**backend)) << c.path;
  }
  auto memory = InMemoryStorage::open(uuid::Uuid::new_v4());
  EXPECT_FALSE(database_file(*memory));
  EXPECT_FALSE(rollback_discards_rows(*memory));
}

TEST(SqliteSibling, KeyedSiblingSeesTheBackendsRows) {
  TempDir dir;
  ASSERT_TRUE(load_or_create_install_key(dir.path()));
  const auto path = dir.path() / "estate.sqlite";
  auto backend = open_or_die(path.string());
  ASSERT_TRUE(backend);
  testing_sqlite::with_raw(*backend, [](sqlite3* db) {
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1),(2)", nullptr, nullptr, nullptr), SQLITE_OK);
  });
  auto sibling = SiblingConnection::open(*backend, {});
  ASSERT_TRUE(sibling) << sibling.error().text;
  EXPECT_EQ((*sibling)->path(), path.string());
  EXPECT_EQ(count_rows((*sibling)->handle(), "SELECT count(*) FROM t"), 2);
  // Keyed like the backend: the page-cache budget follows it, and the file stays encrypted.
  EXPECT_EQ(count_rows((*sibling)->handle(), "PRAGMA cache_size"), -SqliteBackendKind{}.keyed_page_cache_kib);
  EXPECT_FALSE(is_plaintext_sqlite(path));
}

TEST(SqliteSibling, ScratchFileBesideIsKeyedTheSameAndNeverCreated) {
  TempDir dir;
  ASSERT_TRUE(load_or_create_install_key(dir.path()));
  auto backend = open_or_die((dir.path() / "estate.sqlite").string());
  ASSERT_TRUE(backend);
  const auto shard = dir.path() / "shard.sqlite";
  EXPECT_FALSE(SiblingConnection::open(*backend, {.file = shard, .scratch = true, .page_cache_kib = std::nullopt})) << "opened a file it had to create";
  EXPECT_FALSE(fs::exists(shard));
  { std::ofstream(shard.string()); }
  auto conn = SiblingConnection::open(*backend, {.file = shard, .scratch = true, .page_cache_kib = std::nullopt});
  ASSERT_TRUE(conn) << conn.error().text;
  ASSERT_TRUE((*conn)->exec("CREATE TABLE s(x); INSERT INTO s VALUES (7)"));
  EXPECT_EQ(count_rows((*conn)->handle(), "PRAGMA synchronous"), 0);
  conn->reset();
  EXPECT_FALSE(is_plaintext_sqlite(shard));
}

TEST(SqliteSibling, RefusesALinkPlantedAtTheFileName) {
  TempDir dir;
  const auto real = dir.path() / "real.sqlite";
  auto backend = open_or_die((dir.path() / "estate.sqlite").string());
  ASSERT_TRUE(backend);
  { auto other = open_or_die(real.string()); }
  const auto link = dir.path() / "shard.sqlite";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  EXPECT_FALSE(SiblingConnection::open(*backend, {.file = link, .scratch = true, .page_cache_kib = std::nullopt}));
}

TEST(SqliteSibling, BackendWithoutAFileGetsAPrivateDatabase) {
  auto memory = InMemoryStorage::open(uuid::Uuid::new_v4());
  auto conn = SiblingConnection::open(*memory, {});
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ((*conn)->path(), ":memory:");
  EXPECT_TRUE((*conn)->exec("CREATE TABLE t(x)"));
  EXPECT_FALSE(SiblingConnection::open(*memory, {.file = fs::path("/tmp/x.sqlite"), .scratch = false, .page_cache_kib = std::nullopt}));
}

}  // namespace
}  // namespace dovizidiriz_odi
