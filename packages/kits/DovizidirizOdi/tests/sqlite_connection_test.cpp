// Opening a SQLite backend (paths, keys, pragmas), error mapping, transactions, and the
// threads that share one backend's connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <sys/stat.h>

#include "DovizidirizOdi/caching_row_store.hpp"
#include "sqlite_test_support.hpp"

namespace dovizidiriz_odi {
namespace {

using namespace testing_sqlite;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// One table with its primary key on id, which is what lets a test provoke a duplicate-key failure
// by inserting the same UUID twice. Tests that reopen a file, or open it through a second backend,
// apply this schema again, and rows already stored must survive that.
KitSchema kv_schema() {
  KitSchema s;
  s.kit_id = "TestKit";
  s.version = 1;
  TableDef t;
  t.name = "kv";
  t.columns = {ColumnDef::of("id", ColumnType::Uuid), ColumnDef::of("v", ColumnType::Text, true)};
  t.primary_key = {"id"};
  s.tables.push_back(t);
  return s;
}

Row kv_row(const uuid::Uuid& id, std::string v) { return Row{{"id", Value::Uuid(id)}, {"v", Value::Text(std::move(v))}}; }

// A failed count also comes back as 0, so the expectation inside is what separates an empty table
// from an error: a test that expects 0 rows still fails when the query itself did. It is a
// non-fatal check because a function that returns a value cannot use ASSERT.
std::uint64_t kv_count(SqliteStorage& b) {
  auto n = b.row_store()->count("kv", std::nullopt);
  EXPECT_TRUE(n.has_value());
  return n.value_or(0);
}

// Gives the backend's own text for exact comparison. An error of another kind yields a marker with
// its structural form instead of a null dereference, so a mismatch in a test prints what really
// came back.
std::string backend_text(const StorageError& e) {
  auto* b = e.get_if<StorageError::BackendError>();
  return b ? b->underlying : "<not a BackendError: " + e.structural() + ">";
}

// ---- opening -----------------------------------------------------------------------------

TEST(SqliteOpen, RefusesOtherKindsOfConfiguration) {
  BackendConfiguration in_memory;
  in_memory.backend = InMemoryBackendKind{};
  BackendConfiguration postgres;
  postgres.backend = PostgresBackendKind{"host=x"};
  for (const auto* c : {&in_memory, &postgres}) {
    auto r = SqliteStorage::make(*c);
    ASSERT_FALSE(r);
    EXPECT_EQ(backend_text(r.error()), "SqliteStorage requires a Sqlite backend configuration");
  }
}

TEST(SqliteOpen, MemoryPathOpensPrivateDatabase) {
  auto a = open_or_die(":memory:");
  auto b = open_or_die(":memory:");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->configuration().encryption.mode, EncryptionMode::Unset);
  ASSERT_TRUE(a->apply_schema(kv_schema()));
  // The schema is applied to the first database and not to the second. If both names led to one
  // shared database, the count through the second would succeed with 1; as it is, the table does
  // not exist there and the count is an error.
  ASSERT_TRUE(a->row_store()->insert("kv", kv_row(uuid::Uuid::new_v4(), "x")));
  EXPECT_EQ(kv_count(*a), 1u);
  EXPECT_FALSE(b->row_store()->count("kv", std::nullopt)) << "the second :memory: database is its own";
}

TEST(SqliteOpen, CreatesMissingParentDirectories) {
  TempDir dir;
  const std::string path = (dir.path() / "a" / "b" / "c" / "db.sqlite").string();
  auto b = open_or_die(path);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->apply_schema(kv_schema()));
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST(SqliteOpen, ParentDirectoryFailureQuotesThePath) {
  TempDir dir;
  // A file where a directory should be, with a quote and a backslash in its name.
  const fs::path blocker = dir.path() / "we\"ir\\d";
  std::ofstream(blocker) << "x";
  const fs::path parent = blocker / "sub";
  auto r = SqliteStorage::make(sqlite_config((parent / "db.sqlite").string()));
  ASSERT_FALSE(r);
  // Builds the expected quoting by hand: a backslash goes before each quote and each backslash,
  // and other characters pass unchanged. The check stops after the colon, since what follows is
  // the reason for the failure and is not pinned here.
  std::string quoted = "\"";
  for (char c : parent.string()) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  EXPECT_THAT(backend_text(r.error()), StartsWith("sqlite open: create parent dir " + quoted + ": "));
}

TEST(SqliteOpen, RefusesSymbolicLinkWithoutTouchingTheTarget) {
  TempDir dir;
  const std::string real = dir.file("real.sqlite");
  {
    auto b = open_or_die(real);
    ASSERT_TRUE(b && b->apply_schema(kv_schema()));
  }
  // The size is read after the block above has dropped its backend. SQLite moves the write-ahead
  // log into the main file when the last connection closes, so a size taken earlier could change
  // without the link having been followed.
  const auto size_before = fs::file_size(real);
  const std::string link = dir.file("li\"nk.sqlite");
  fs::create_symlink(real, link);
  auto r = SqliteStorage::make(sqlite_config(link));
  ASSERT_FALSE(r);
  EXPECT_EQ(backend_text(r.error()), "sqlite open: refusing to open " + quote_path(link) +
                                         " \u2014 path is a symbolic link. Pre-planted symlinks are a security risk "
                                         "(CAND-052).");
  EXPECT_EQ(fs::file_size(real), size_before);
  // A dangling link is refused as well.
  const std::string dangling = dir.file("dangling.sqlite");
  // Opening through a dangling link could create the file it names. The check that the target
  // still does not exist shows that the refusal comes before anything is created.
  fs::create_symlink(dir.file("nowhere.sqlite"), dangling);
  EXPECT_FALSE(SqliteStorage::make(sqlite_config(dangling)));
  EXPECT_FALSE(fs::exists(dir.file("nowhere.sqlite")));
}

// Anything but a regular file at a database's name is refused at once, naming what it is: a FIFO
// would otherwise hold the open for ever, waiting for a peer.
TEST(SqliteOpen, RefusesAFifoOrADirectoryAtTheNameWithoutWaiting) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.sqlite");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir.file("dir.sqlite");
  fs::create_directory(directory);
  for (const auto& [path, found] : {std::pair{fifo, "a FIFO"}, std::pair{directory, "a directory"}}) {
    // The open runs on a thread of its own so that this thread can put a limit on the wait.
    // Readiness is checked before get(), which would itself wait without a limit. The path is
    // copied into the task, which then does not depend on the loop's variables.
    auto opened = std::async(std::launch::async, [p = path] { return SqliteStorage::make(sqlite_config(p)); });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready) << path;
    auto r = opened.get();
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(backend_text(r.error()), "sqlite open: refusing to open " + quote_path(path) + " \u2014 path is " +
                                           found + ", not a regular file");
  }
}

// What a result code says of a failure: another connection's lock (busy), memory running out
// (also an I/O error that memory caused), or the statement and its data.
TEST(SqliteResultCodes, BusyAndMemoryAreToldApartFromTheRest) {
  struct Case {
    int code;
    bool busy, memory;
  };
  // Extended codes carry the primary code in their low byte. SQLITE_LOCKED_SHAREDCACHE is 262, and
  // 262 & 255 is 6, SQLITE_LOCKED, so it counts as busy. SQLITE_IOERR_NOMEM is 3082, whose low
  // byte is 10, the same as a plain SQLITE_IOERR: looking at the low byte alone would miss that
  // memory caused it, so the full code has to be compared.
  for (const auto& c : {Case{SQLITE_BUSY, true, false}, Case{SQLITE_LOCKED_SHAREDCACHE, true, false},
                        Case{SQLITE_NOMEM, false, true}, Case{SQLITE_IOERR_NOMEM, false, true},
                        Case{SQLITE_IOERR, false, false}, Case{SQLITE_IOERR_SHMMAP, false, false},
                        Case{SQLITE_CONSTRAINT, false, false}}) {
    const SqliteError e{c.code, "text"};
    EXPECT_EQ(e.busy(), c.busy) << c.code;
    EXPECT_EQ(e.out_of_memory(), c.memory) << c.code;
    EXPECT_EQ(e.transient(), c.busy || c.memory) << c.code;
  }
}

TEST(SqliteOpen, NewDatabaseBesideKeyIsEncryptedWithIt) {
  TempDir dir;
  // The key has to exist before the database is first opened, because the open looks for it in the
  // database's directory. With the order turned round the file is created in plain text, and a
  // later open beside a key is refused, as PlainDatabaseBesideKeyIsRefused shows.
  auto key = load_or_create_install_key(dir.path());
  ASSERT_TRUE(key);
  const std::string path = dir.file("estate.sqlite");
  const auto id = uuid::Uuid::new_v4();
  {
    auto b = open_or_die(path);
    ASSERT_TRUE(b);
    const auto& enc = b->configuration().encryption;
    EXPECT_EQ(enc.mode, EncryptionMode::WholeFile);
    EXPECT_EQ(enc.key_id, std::optional<std::string>("install-whole-file"));
    EXPECT_EQ(enc.key, std::optional<Bytes>(Bytes(key->begin(), key->end())));
    ASSERT_TRUE(b->apply_schema(kv_schema()));
    ASSERT_TRUE(b->row_store()->insert("kv", kv_row(id, "secret")));
  }
  EXPECT_FALSE(is_plaintext_sqlite(path));
  // The file holds no plaintext of the row.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes.find("secret"), std::string::npos);

  // The configuration names no key this time either; it is found again beside the file. A count of
  // 1 shows both that the pages decrypt and that applying the schema a second time keeps the
  // stored row.
  auto again = open_or_die(path);
  ASSERT_TRUE(again && again->apply_schema(kv_schema()));
  EXPECT_EQ(kv_count(*again), 1u);
}

TEST(SqliteOpen, EncryptedDatabaseWithoutKeyFailsAtThePragmas) {
  TempDir dir;
  ASSERT_TRUE(load_or_create_install_key(dir.path()));
  const std::string path = dir.file("estate.sqlite");
  {
    auto b = open_or_die(path);
    ASSERT_TRUE(b && b->apply_schema(kv_schema()));
  }
  // The removal must hit the key's real file name. fs::remove does not throw for a missing file,
  // so under a wrong name the key would stay in place, the open would succeed and the assertion
  // below would catch it.
  fs::remove(dir.path() / "db.key");
  auto r = SqliteStorage::make(sqlite_config(path));
  ASSERT_FALSE(r);
  EXPECT_THAT(backend_text(r.error()), StartsWith("sqlite pragmas: "));
}

TEST(SqliteOpen, WrongKeyFailsAtThePragmas) {
  TempDir dir;
  ASSERT_TRUE(load_or_create_install_key(dir.path()));
  const std::string path = dir.file("estate.sqlite");
  {
    auto b = open_or_die(path);
    ASSERT_TRUE(b && b->apply_schema(kv_schema()));
  }
  BackendConfiguration c = sqlite_config(path);
  // The right key still lies beside the file, so this failure also shows that a key given in the
  // configuration is used as it stands and is not replaced by the one found in the directory.
  c.encryption.mode = EncryptionMode::WholeFile;
  c.encryption.key = Bytes(32, 0x42);
  auto r = SqliteStorage::make(c);
  ASSERT_FALSE(r);
  EXPECT_THAT(backend_text(r.error()), StartsWith("sqlite pragmas: "));
}

TEST(SqliteOpen, PlainDatabaseBesideKeyIsRefused) {
  TempDir dir;
  const std::string path = dir.file("plain.sqlite");
  {
    auto b = open_or_die(path);
    ASSERT_TRUE(b && b->apply_schema(kv_schema()));
  }
  // Without a key in the directory the file was created in plain text. The key added afterwards
  // makes the open refuse the file, rather than go on in plain text or try to read it with the
  // key.
  ASSERT_TRUE(load_or_create_install_key(dir.path()));
  auto r = SqliteStorage::make(sqlite_config(path));
  ASSERT_FALSE(r);
  EXPECT_THAT(backend_text(r.error()), StartsWith("estate at " + path + " is a PLAINTEXT database"));
}

TEST(SqliteOpen, WriteAheadLogAndPragmasAreSet) {
  TempDir dir;
  auto b = open_or_die(dir.file("db.sqlite"));
  ASSERT_TRUE(b);
  // SQLite keeps the journal mode in the file, but the other three settings belong to the
  // connection and must be set at each open. foreign_keys is off by default in an ordinary SQLite
  // build, and FailedCommitIsRolledBack depends on it being on. synchronous reports 1 for NORMAL.
  // No timeout is passed here, so 5000 is the default in milliseconds.
  EXPECT_EQ(raw_column(*b, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(raw_column(*b, "PRAGMA synchronous"), std::vector<std::string>{"1"});
  EXPECT_EQ(raw_column(*b, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_EQ(raw_column(*b, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
  ASSERT_TRUE(b->apply_schema(kv_schema()));
  // Looked for while the backend is still open and after a write: SQLite normally deletes this
  // file when the last connection closes.
  EXPECT_TRUE(fs::exists(dir.file("db.sqlite-wal")));
}

// One value may be as long as SQLite allows at all (2^31 - 1 bytes), not its default of 10^9: a
// model's counts blob passes 10^9 bytes in a large estate, and every write of it would then fail.
TEST(SqliteOpen, OneValueMayBeAsLongAsSqliteAllows) {
  TempDir dir;
  auto b = open_or_die(dir.file("db.sqlite"));
  ASSERT_TRUE(b);
  // A limit of -1 reads the current value without changing it.
  EXPECT_EQ(with_raw(*b, [](sqlite3* db) { return sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1); }), 2147483647);
  // 1,500,000,000 lies between SQLite's default limit of 1,000,000,000 and the 2,147,483,647 set
  // here, so this query would fail as too big under the default. zeroblob keeps just a length, so
  // no such buffer has to be filled.
  EXPECT_EQ(raw_column(*b, "SELECT length(zeroblob(1500000000))"), std::vector<std::string>{"1500000000"});
}

// A keyed file gets the page cache and no memory map: every page is decrypted out of the cache
// anyway, and a mapped page read once counts in the process's resident size for ever.
TEST(SqliteOpen, KeyedConnectionsGetTheirPageCacheAndNoMap) {
  struct Case {
    const char* name;
    bool keyed;
    std::int64_t kib;  // 0: the default setting
    const char* cache_size;
    const char* mmap_size;  // plain: the 2 GiB asked for, as SQLite's own ceiling holds it
  };
  // A negative cache_size is an amount in KiB, so -65536 is 64 MiB and -131072 is 128 MiB. A
  // setting of 16 KiB is raised to the floor of 2000 KiB, the same figure as SQLite's default. The
  // map size 2147418112 is 2^31 - 65536, just under the 2 GiB asked for.
  const Case cases[] = {
      {"plain_keeps_sqlite_default", false, 0, "-2000", "2147418112"},
      {"plain_ignores_the_setting", false, 131072, "-2000", "2147418112"},
      {"keyed_default", true, 0, "-65536", "0"},
      {"keyed_larger", true, 131072, "-131072", "0"},
      {"keyed_below_the_floor", true, 16, "-2000", "0"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.keyed) {
      ASSERT_TRUE(load_or_create_install_key(dir.path())) << c.name;
    }
    BackendConfiguration config = sqlite_config(dir.file("db.sqlite"));
    // A case with 0 leaves the field untouched, so it exercises the configuration's own default
    // and not an explicit setting of zero.
    if (c.kib != 0) std::get<SqliteBackendKind>(config.backend).keyed_page_cache_kib = c.kib;
    auto b = SqliteStorage::make(config);
    ASSERT_TRUE(b) << c.name << ": " << b.error().message();
    EXPECT_EQ(raw_column(**b, "PRAGMA cache_size"), std::vector<std::string>{c.cache_size}) << c.name;
    EXPECT_EQ(raw_column(**b, "PRAGMA mmap_size"), std::vector<std::string>{c.mmap_size}) << c.name;
  }
}

TEST(SqliteOpen, BusyTimeoutKeepsWholeMilliseconds) {
  struct Case {
    const char* name;
    double secs;
    const char* expected_ms;
  };
  // SQLite takes the timeout as an int in milliseconds. 2.5009 s is 2500.9 ms and becomes 2500,
  // while 2147483.647 s is exactly 2^31 - 1 ms, the largest value that fits. A negative time
  // becomes 0, which means no waiting at all.
  const Case cases[] = {
      {"fraction below a millisecond is dropped", 2.5009, "2500"},
      {"zero", 0.0, "0"},
      {"largest accepted", 2147483.647, "2147483647"},
      {"negative is held to zero", -1.0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SqliteStorage::make(sqlite_config(":memory:", c.secs));
    ASSERT_TRUE(r);
    EXPECT_EQ(raw_column(**r, "PRAGMA busy_timeout"), std::vector<std::string>{c.expected_ms});
  }
}

TEST(SqliteOpen, BusyTimeoutBoundsTheWaitForAnotherWriter) {
  TempDir dir;
  const std::string path = dir.file("shared.sqlite");
  auto holder = open_or_die(path);
  ASSERT_TRUE(holder && holder->apply_schema(kv_schema()));
  auto waiter_r = SqliteStorage::make(sqlite_config(path, 0.2));
  ASSERT_TRUE(waiter_r);
  auto waiter = *waiter_r;
  // The waiter's schema is applied before the holder takes the write lock, so that the insert
  // below is the first statement that has to wait.
  ASSERT_TRUE(waiter->apply_schema(kv_schema()));

  auto rows = holder->row_store();
  ASSERT_TRUE(rows->begin());  // takes the database's write lock
  const auto start = std::chrono::steady_clock::now();
  auto r = waiter->row_store()->insert("kv", kv_row(uuid::Uuid::new_v4(), "late"));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_THAT(backend_text(r.error()), HasSubstr("locked"));
  // The bound is a little under the 200 ms timeout to leave room for timer rounding. It tells a
  // real wait from a failure that came back at once.
  EXPECT_GE(waited, 150ms);
  // Busy is told by SQLite's result code, which the error keeps beside its unchanged texts.
  EXPECT_TRUE(r.error().busy());
  auto begun = waiter->row_store()->begin();
  ASSERT_FALSE(begun);
  EXPECT_TRUE(begun.error().busy());
  EXPECT_EQ(begun.error().message(), "backend error: database is locked");
  EXPECT_FALSE(StorageError::backend("database is locked").busy()) << "never by its text";
  ASSERT_TRUE(rows->rollback());
  const auto id = uuid::Uuid::new_v4();
  EXPECT_TRUE(waiter->row_store()->insert("kv", kv_row(id, "now")));
  // The first insert succeeds once the holder has rolled back. Repeating the same id then fails
  // for a reason that has nothing to do with locks, so the error must not claim to be busy, or a
  // caller might retry something that cannot succeed.
  auto twice = waiter->row_store()->insert("kv", kv_row(id, "again"));
  ASSERT_FALSE(twice);
  EXPECT_FALSE(twice.error().busy());
}

// A connection whose owner must stop within a bounded time (a drain asked to stop for a destroy)
// ends a wait for another writer's lock once its flag is set, not at the end of the busy timeout;
// until then it waits as before, and gets the lock when the other writer lets go.
TEST(SqliteOpen, AStopFlagEndsAWaitForAnotherWriter) {
  TempDir dir;
  const std::string path = dir.file("shared.sqlite");
  auto holder = open_or_die(path);
  ASSERT_TRUE(holder && holder->apply_schema(kv_schema()));
  auto waiter_r = SqliteStorage::make(sqlite_config(path, 60.0));
  ASSERT_TRUE(waiter_r);
  auto waiter = *waiter_r;
  ASSERT_TRUE(waiter->apply_schema(kv_schema()));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  waiter->end_busy_waits_when(stop);

  // The holder's transaction belongs to the thread that began it: a thread of its own takes the
  // write lock and keeps it until told to let go.
  auto rows = holder->row_store();
  // Starts a task that reports through "taken" once it has the lock and ends with true if both
  // begin and rollback worked. Begin and rollback run on that one thread, as the transaction
  // requires. "rows" and "taken" are held by reference and must outlive the task; the shared
  // future is copied in.
  const auto hold = [&rows](std::promise<void>& taken, std::shared_future<void> let_go) {
    return std::async(std::launch::async, [&rows, &taken, let_go] {
      if (!rows->begin()) return false;
      taken.set_value();
      let_go.wait();
      return rows->rollback().has_value();
    });
  };
  // Unset: the wait goes on until the holder lets go.
  {
    std::promise<void> taken;
    std::promise<void> let_go;
    auto released = hold(taken, let_go.get_future().share());
    taken.get_future().wait();
    auto letter = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(300ms);
      let_go.set_value();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(waiter->row_store()->insert("kv", kv_row(uuid::Uuid::new_v4(), "after the release")));
    // The clock starts after the releasing task has been launched, so part of its 300 ms sleep may
    // already be over. The bound of 200 ms allows for that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    letter.get();
    ASSERT_TRUE(released.get());
  }

  // Set while it waits: the statement gives up as busy long before the 60 s timeout, and the
  // connection is usable once the lock is free.
  std::promise<void> taken;
  std::promise<void> let_go;
  auto held = hold(taken, let_go.get_future().share());
  taken.get_future().wait();
  auto stopper = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    stop->store(true);
  });
  const auto asked = std::chrono::steady_clock::now();
  auto r = waiter->row_store()->insert("kv", kv_row(uuid::Uuid::new_v4(), "stopped"));
  const auto waited = std::chrono::steady_clock::now() - asked;
  stopper.get();
  // The lock is let go before the first ASSERT below. An ASSERT that returned earlier would
  // destroy "held", and the future of a std::async task waits in its destructor for a holder that
  // nobody had told to let go.
  let_go.set_value();
  ASSERT_TRUE(held.get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().busy());
  EXPECT_LT(waited, 30s) << "the wait ran on toward the busy timeout";
  // The stop flag is still set here. It cuts short a wait for a lock and does not forbid
  // statements, so with the lock free this insert goes through.
  EXPECT_TRUE(waiter->row_store()->insert("kv", kv_row(uuid::Uuid::new_v4(), "free again")));
  // The two rows are "after the release" and "free again"; the insert that was stopped must have
  // stored nothing.
  EXPECT_EQ(kv_count(*waiter), 2u);
}

TEST(SqliteOpen, RowCacheSwitchWrapsEachHandleInItsOwnCache) {
  BackendConfiguration c = sqlite_config(":memory:");
  c.row_cache = RowCacheConfig::make(true, 1 << 20, 2);
  auto b = SqliteStorage::make(c);
  ASSERT_TRUE(b);
  // The cast succeeds if the handle really is a cache. Each call to row_store() gives a new
  // object, so two handles do not share one cache, and with the default configuration the cast
  // gives null.
  auto one = std::dynamic_pointer_cast<CachingRowStore>((*b)->row_store());
  auto two = std::dynamic_pointer_cast<CachingRowStore>((*b)->row_store());
  ASSERT_TRUE(one && two);
  EXPECT_NE(one, two);
  auto plain = open_or_die(":memory:");
  EXPECT_FALSE(std::dynamic_pointer_cast<CachingRowStore>(plain->row_store()));
}

// ---- error mapping ---------------------------------------------------------------------------

TEST(SqliteErrorMapping, ByTextInOrder) {
  struct Case {
    const char* name;
    const char* text;
    const char* structural;
  };
  const Case cases[] = {
      {"append-only trigger", "table ledger is append-only", R"(AppendOnlyViolation { table: "t" })"},
      {"unique constraint", "UNIQUE constraint failed: t.id", R"x(DuplicateKey { table: "t", key: "(unique constraint)" })x"},
      {"both words: append-only wins", "UNIQUE and append-only", R"(AppendOnlyViolation { table: "t" })"},
      {"lower-case unique is not matched", "unique constraint failed", R"(BackendError { underlying: "unique constraint failed" })"},
      {"anything else", "disk I/O error", R"(BackendError { underlying: "disk I/O error" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case carries the same result code, so the text alone decides the outcome: even "disk
    // I/O error" under a constraint code stays a BackendError. The table in the result is the
    // argument "t" and is not read from the text, which is why a message about "ledger" still
    // reports "t".
    EXPECT_EQ(map_sqlite_error(SqliteError{SQLITE_CONSTRAINT, c.text}, "t").structural(), c.structural);
  }
}

TEST(SqliteErrorMapping, StatementsMapTheirFailures) {
  auto b = open_or_die(":memory:");
  ASSERT_TRUE(b && b->apply_schema(kv_schema()));
  auto rows = b->row_store();
  const auto id = uuid::Uuid::new_v4();
  ASSERT_TRUE(rows->insert("kv", kv_row(id, "a")));
  auto dup = rows->insert("kv", kv_row(id, "b"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate key in kv: (unique constraint)");

  auto missing = rows->query("nope", QueryOptions::all());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().structural(), R"(BackendError { underlying: "no such table: nope" })");
}

// ---- transactions ---------------------------------------------------------------------------

TEST(SqliteTransaction, CommitsWhatTheBodyWroteThroughEveryStore) {
  auto b = open_or_die(":memory:");
  ASSERT_TRUE(b && b->apply_schema(kv_schema()));
  auto r = b->with_transaction([](StorageView& view) -> Status {
    if (auto w = view.row_store()->insert("kv", kv_row(uuid::Uuid::new_v4(), "a")); !w) return std::unexpected(w.error());
    const std::uint8_t bytes[] = {1, 2};
    if (auto w = view.blob_store()->put("k", bytes); !w) return w;
    AuditEvent e;
    e.event_id = uuid::Uuid::new_v4();
    e.verb = "capture";
    return view.audit_log()->append(e);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(kv_count(*b), 1u);
  EXPECT_EQ(b->blob_store()->exists("k"), Result<bool>(true));
  EXPECT_EQ(b->audit_log()->count(), Result<std::uint64_t>(1u));
}

TEST(SqliteTransaction, FailingBodyLeavesNothingAndReturnsItsOwnError) {
  auto b = open_or_die(":memory:");
  ASSERT_TRUE(b && b->apply_schema(kv_schema()));
  // Both writes are made before the body fails, and their results are ignored on purpose: what
  // matters is that neither is left behind afterwards. The caller must get the body's own error
  // back, not one about the rollback.
  auto r = b->with_transaction([](StorageView& view) -> Status {
    (void)view.row_store()->insert("kv", kv_row(uuid::Uuid::new_v4(), "a"));
    const std::uint8_t bytes[] = {1};
    (void)view.blob_store()->put("k", bytes);
    return std::unexpected(StorageError::invalid_query("body gave up"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid query: body gave up");
  EXPECT_EQ(kv_count(*b), 0u);
  EXPECT_EQ(b->blob_store()->exists("k"), Result<bool>(false));
}

TEST(SqliteTransaction, NestedTransactionOnTheSameThreadFailsInsteadOfHanging) {
  auto b = open_or_die(":memory:");
  ASSERT_TRUE(b && b->apply_schema(kv_schema()));
  // The outer transaction cannot end before its body returns, so an inner call that waited for it
  // on the same thread would wait for ever. The inner call's error becomes the body's result, and
  // the outer call rolls back and hands it on. The insert afterwards shows that the connection is
  // free again.
  auto r = b->with_transaction([&](StorageView&) -> Status { return b->with_transaction([](StorageView&) -> Status { return {}; }); });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("within a transaction"));
  EXPECT_TRUE(b->row_store()->insert("kv", kv_row(uuid::Uuid::new_v4(), "after")));
}

TEST(SqliteTransaction, RowStoreBeginAndRollbackUndoOnlyThatTransaction) {
  auto b = open_or_die(":memory:");
  ASSERT_TRUE(b && b->apply_schema(kv_schema()));
  auto rows = b->row_store();
  ASSERT_TRUE(rows->begin());
  // Written through a new handle, not the one that began the transaction. Membership goes by
  // thread and connection, so this row is undone by the rollback below as well.
  ASSERT_TRUE(b->row_store()->insert("kv", kv_row(uuid::Uuid::new_v4(), "inside")));
  const std::uint8_t bytes[] = {1};
  ASSERT_TRUE(b->blob_store()->put("k", bytes));  // another store, same thread: inside too
  ASSERT_TRUE(rows->rollback());
  EXPECT_EQ(kv_count(*b), 0u);
  EXPECT_EQ(b->blob_store()->exists("k"), Result<bool>(false));
  EXPECT_TRUE(rows->rollback()) << "a rollback without a transaction succeeds";
  // Commit and rollback differ when nothing is open: a rollback has nothing to undo and succeeds,
  // while a commit reports an error, since its caller believes that writes are being kept.
  auto commit = rows->commit();
  ASSERT_FALSE(commit);
  EXPECT_THAT(commit.error().message(), HasSubstr("no transaction is active"));
}

// Every way out of a guarded transaction ends it: a forgotten end would keep the gate, and
// every other thread's statements would wait for ever.
TEST(SqliteTransaction, ScopedTransactionEndsOnEveryPath) {
  enum class Exit { Commit, EarlyReturn, Exception, ExplicitRollback };
  struct Case {
    const char* name;
    Exit exit;
    std::uint64_t rows_kept;
  };
  const Case cases[] = {
      {"commit", Exit::Commit, 1},
      {"early return", Exit::EarlyReturn, 0},
      {"exception", Exit::Exception, 0},
      {"explicit rollback", Exit::ExplicitRollback, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = open_or_die(":memory:");
    ASSERT_TRUE(b && b->apply_schema(kv_schema()));
    auto rows = b->row_store();
    auto body = [&]() -> Status {
      // The guard lives inside the lambda, so an early return or an exception destroys it there,
      // and its end must be complete before the checks after the try block run.
      auto tx = ScopedTransaction::begin(*rows);
      if (!tx) return std::unexpected(tx.error());
      EXPECT_TRUE(tx->open());
      if (auto w = rows->insert("kv", kv_row(uuid::Uuid::new_v4(), "inside")); !w) return std::unexpected(w.error());
      switch (c.exit) {
        case Exit::Commit: return tx->commit();
        case Exit::EarlyReturn: return std::unexpected(StorageError::invalid_query("gave up"));
        case Exit::Exception: throw std::runtime_error("thrown");
        case Exit::ExplicitRollback: {
          auto r = tx->rollback();
          EXPECT_FALSE(tx->open());
          EXPECT_TRUE(tx->commit()) << "a second end does nothing";
          return r;
        }
      }
      return {};
    };
    try {
      (void)body();
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(b->shared().gate.held_by_me()) << "the gate is free again";
    std::thread([&] { EXPECT_TRUE(b->row_store()->insert("kv", kv_row(uuid::Uuid::new_v4(), "other"))); }).join();
    // The other thread adds one row in each case: a commit leaves 1 + 1 = 2, and the other three
    // exits leave 0 + 1 = 1. The join before this line makes sure that row is already stored.
    EXPECT_EQ(kv_count(*b), c.rows_kept + 1);
  }
}

// A poisoned connection lock throws out of begin; the gate it took first must not stay held.
TEST(SqliteTransaction, PoisonedLockInsideBeginFreesTheGate) {
  auto b = open_or_die(":memory:");
  ASSERT_TRUE(b && b->apply_schema(kv_schema()));
  try {
    // The exception unwinds through the held lock, and that is what marks it poisoned. From then
    // on taking the lock throws PoisonError.
    auto held = b->shared().state.lock();
    throw std::runtime_error("fails while holding the connection");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(b->shared().state.is_poisoned());
  EXPECT_THROW((void)b->row_store()->begin(), platform::PoisonError);
  EXPECT_FALSE(b->shared().gate.held_by_me());
  EXPECT_THROW((void)ScopedTransaction::begin(*b->row_store()), platform::PoisonError);
  EXPECT_FALSE(b->shared().gate.held_by_me());
}

// A transaction on one thread must not take in the statements of another: the other
// thread waits, and a rollback leaves its writes alone.
TEST(SqliteTransaction, OtherThreadsWaitForAnOpenTransaction) {
  enum class Opener { WithTransaction, RowStoreBegin };
  for (Opener opener : {Opener::WithTransaction, Opener::RowStoreBegin}) {
    SCOPED_TRACE(opener == Opener::WithTransaction ? "with_transaction" : "row store begin/rollback");
    auto b = open_or_die(":memory:");
    ASSERT_TRUE(b && b->apply_schema(kv_schema()));
    const auto theirs = uuid::Uuid::new_v4();
    std::promise<void> inside;
    std::atomic<bool> transaction_over{false};
    std::atomic<bool> finished_early{false};

    std::thread other([&] {
      inside.get_future().wait();
      auto rows = b->row_store();
      auto w = rows->insert("kv", kv_row(theirs, "theirs"));
      const std::uint8_t bytes[] = {9};
      auto blob = b->blob_store()->put("theirs", bytes);
      AuditEvent e;
      e.event_id = uuid::Uuid::new_v4();
      e.verb = "theirs";
      auto audit = b->audit_log()->append(e);
      // If the other thread gets here before the flag is set, its three statements did not wait
      // for the transaction.
      if (!transaction_over.load()) finished_early = true;
      EXPECT_TRUE(w && blob && audit);
    });

    auto body = [&](StorageView& view) -> Status {
      (void)view.row_store()->insert("kv", kv_row(uuid::Uuid::new_v4(), "mine"));
      inside.set_value();
      std::this_thread::sleep_for(100ms);  // the other thread's statements arrive meanwhile
      // Set just before the transaction ends, not after, so a thread that is rightly released by
      // the rollback is not reported as early. Statements that slipped in between this line and
      // the rollback would be undone with it, and the row, blob and audit checks below would show
      // that.
      transaction_over = true;
      return std::unexpected(StorageError::invalid_query("undo mine"));
    };
    if (opener == Opener::WithTransaction) {
      EXPECT_FALSE(b->with_transaction(body));
    } else {
      // Here nothing rolls back by itself: the body's error is dropped and the rollback is called
      // by hand. The backend is itself passed as the StorageView, so both openers run the same
      // body.
      auto rows = b->row_store();
      ASSERT_TRUE(rows->begin());
      (void)body(*b);
      ASSERT_TRUE(rows->rollback());
    }
    other.join();

    EXPECT_FALSE(finished_early) << "the other thread's statements ran inside the transaction";
    auto left = b->row_store()->query("kv", QueryOptions::all());
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].at("id"), Value::Uuid(theirs));
    EXPECT_EQ(b->blob_store()->exists("theirs"), Result<bool>(true));
    EXPECT_EQ(b->audit_log()->count(), Result<std::uint64_t>(1u));
  }
}

// A deferred foreign key fails at COMMIT, which leaves SQLite inside the transaction.
void make_deferred_fk_tables(SqliteStorage& b) {
  raw_exec(b, "CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  // The constraint has to be deferred. An immediate one would fail at the insert, and the commit
  // under test would not be reached.
  raw_exec(b, "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
}

TEST(SqliteTransaction, FailedCommitIsRolledBack) {
  for (bool use_row_store : {false, true}) {
    SCOPED_TRACE(use_row_store ? "row store commit" : "with_transaction");
    TempDir dir;
    const std::string path = dir.file("fk.sqlite");
    auto b = open_or_die(path);
    ASSERT_TRUE(b && b->apply_schema(kv_schema()));
    make_deferred_fk_tables(*b);
    auto orphan = [&](StorageView& view) -> Status {
      // No parent row 7 exists. The insert still succeeds, because the check is put off, and the
      // missing parent is found at COMMIT.
      auto w = view.row_store()->insert("child", Row{{"pid", Value::Int(7)}});
      if (!w) return std::unexpected(w.error());
      return {};
    };
    Status r;
    if (use_row_store) {
      auto rows = b->row_store();
      ASSERT_TRUE(rows->begin());
      ASSERT_TRUE(orphan(*b));
      r = rows->commit();
    } else {
      r = b->with_transaction(orphan);
    }
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("FOREIGN KEY constraint failed"));
    // Autocommit is non-zero when no transaction is open on the connection.
    EXPECT_TRUE(with_raw(*b, [](sqlite3* db) { return sqlite3_get_autocommit(db) != 0; }))
        << "the connection stayed inside the failed transaction";
    EXPECT_EQ(raw_column(*b, "SELECT COUNT(*) FROM child"), std::vector<std::string>{"0"});

    // Later writes, from another thread too, are committed on their own and reach the file.
    std::thread([&] { EXPECT_TRUE(b->row_store()->insert("kv", kv_row(uuid::Uuid::new_v4(), "later"))); }).join();
    // A second connection sees committed data alone. Had the first one stayed inside its failed
    // transaction, the later row would be visible there but not here, and this count would be 0.
    auto reader = SqliteStorage::make(sqlite_config(path));
    ASSERT_TRUE(reader);
    EXPECT_EQ(raw_column(**reader, "SELECT COUNT(*) FROM kv"), std::vector<std::string>{"1"});
  }
}

}  // namespace
}  // namespace dovizidiriz_odi
