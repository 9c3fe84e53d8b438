// The one way other kits reach a backend's file: which backends have one, and a sibling
// connection that sees the backend's rows with its key and never follows a planted link.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <limits>

#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/sibling.hpp"
#include "DovizidirizOdiTesting/failing_calls.hpp"
#include "sqlite_test_support.hpp"

namespace dovizidiriz_odi {
namespace {

using test_support::FailingCalls;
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

// An estate file keyed with the key beside it (made here), holding what `sql` wrote.
std::shared_ptr<SqliteStorage> keyed_estate(const fs::path& path, const char* sql) {
  if (!load_or_create_install_key(path.parent_path())) return nullptr;
  auto backend = open_or_die(path.string());
  if (!backend) return nullptr;
  testing_sqlite::with_raw(*backend, [&](sqlite3* db) {
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  });
  return backend;
}

TEST(SqliteSibling, KeyedSiblingSeesTheBackendsRows) {
  TempDir dir;
  const auto path = dir.path() / "estate.sqlite";
  auto backend = keyed_estate(path, "CREATE TABLE t(x); INSERT INTO t VALUES (1),(2)");
  ASSERT_TRUE(backend);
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

// Destroy's scrub under a failing file layer. Memory running out (ENOMEM) and an I/O error pass
// once other work gives back what it held, so the scrub is tried again from its start on a fresh
// connection, with one line, and a later try wipes the texts; a failure that lasts is reported
// after the last try, never waited on for ever, and a file that is no database at once.
// Before, the first failed write failed the scrub, and with it the destroy.
TEST(SqliteSibling, DestroyStepsFailedForMemoryOrIOAreTriedAgainOnAFreshConnection) {
  struct Case {
    const char* what;
    int error;
    int failures;  // writes that fail before the file layer works again
    bool scrubbed;
    const char* says;
  } cases[] = {
      {"memory running out once", ENOMEM, 1, true, ""},
      {"an I/O error once", EIO, 1, true, ""},
      {"memory running out on three tries", ENOMEM, 3, true, ""},
      {"an I/O error that lasts", EIO, 1000, false, "disk I/O error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir.path() / "estate.sqlite";
    ASSERT_TRUE(keyed_estate(path,
                             "CREATE TABLE chunks(text); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < 200) INSERT INTO chunks SELECT 'private text ' || i FROM n"));
    std::expected<void, std::string> r;
    int failed = 0;
    ::testing::internal::CaptureStderr();
    {
      FailingCalls writes("pwrite", c.error, c.failures);
      r = scrub_database_file(path, "chunks", "UPDATE chunks SET text = ''");
      failed = FailingCalls::failed.load();
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.has_value(), c.scrubbed) << (r ? "" : r.error());
    if (c.scrubbed) {
      EXPECT_EQ(failed, c.failures) << "every failed write was met, and a later try passed";
    } else {
      EXPECT_GE(failed, 6) << "tried five times again";
      EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(path.string()), std::string::npos) << r.error();
    }
    EXPECT_EQ(said, "destroy: the scrub of " + path.string() + " failed (" + path.string() +
                        ": disk I/O error" + (c.error == EIO ? " (SQLite code 4874, Input/output error)" : " (out of memory)") +
                        "); trying it again on a fresh connection\n");
    auto backend = open_or_die(path.string());
    ASSERT_TRUE(backend);
    testing_sqlite::with_raw(*backend, [&](sqlite3* db) {
      EXPECT_EQ(count_rows(db, "SELECT count(*) FROM chunks"), 200) << "the scrub blanks, it deletes nothing";
      if (c.scrubbed) {
        EXPECT_EQ(count_rows(db, "SELECT count(*) FROM chunks WHERE text <> ''"), 0);
      }
    });
  }
  // The write-lock check before a destroy is tried again the same way: its read of the file
  // failing once for memory does not refuse the destroy.
  {
    TempDir dir;
    const auto path = dir.path() / "estate.sqlite";
    ASSERT_TRUE(keyed_estate(path, "CREATE TABLE chunks(text)"));
    ::testing::internal::CaptureStderr();
    std::expected<void, std::string> r;
    {
      FailingCalls reads("pread", ENOMEM, 1);
      r = check_write_lock(path);
      EXPECT_EQ(FailingCalls::failed.load(), 1);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r) << r.error();
    EXPECT_NE(said.find("destroy: the write-lock check of " + path.string() + " failed"), std::string::npos) << said;
  }
  // A file that is no database fails for good: no second try, no line.
  TempDir dir;
  ASSERT_TRUE(load_or_create_install_key(dir.path()));
  const auto junk = dir.path() / "junk.sqlite";
  { std::ofstream(junk.string()) << std::string(8192, 'x'); }
  ::testing::internal::CaptureStderr();
  const auto r = scrub_database_file(junk, "chunks", "UPDATE chunks SET text = ''");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(junk.string()), std::string::npos) << r.error();
}

// The scrub under an address space that the process's mappings fill (as under `prlimit --as`),
// with free heap left: its fresh connection can map nothing, so it passes only while a hold,
// taken before the estate's own connection closed, keeps the file's shared-memory index mapped.
TEST(SqliteSibling, AHeldWalIndexLetsTheScrubRunWhenNoMappingFits) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "not held");
    TempDir dir;
    const auto path = dir.path() / "estate.sqlite";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto backend = keyed_estate(path,
                                  "CREATE TABLE chunks(text); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                  "FROM n WHERE i < 2000) INSERT INTO chunks SELECT 'private text ' || i FROM n");
      if (!backend) _exit(10);
      WalIndexHold hold;
      if (held) {
        hold = WalIndexHold(path);
        if (!hold.held()) _exit(11);
      }
      backend.reset();
      // Free heap that stays mapped, and no mapping beyond what the process has.
      mallopt(M_MMAP_MAX, 0);
      mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
      free(malloc(std::size_t{64} << 20));
      std::uint64_t vm_kib = 0;
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmSize:")) vm_kib = std::strtoull(line.c_str() + 7, nullptr, 10);
      }
      const rlimit lim{vm_kib << 10, RLIM_INFINITY};
      if (vm_kib == 0 || setrlimit(RLIMIT_AS, &lim) != 0) _exit(12);
      _exit(scrub_database_file(path, "chunks", "UPDATE chunks SET text = ''") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), held ? 0 : 1);
  }
}

}  // namespace
}  // namespace dovizidiriz_odi
