/*
 * Exercises the rules by which a 32-byte db.key file, found in the directory of a database path,
 * decides whether that database opens encrypted, opens plain or is refused. Tests work in a
 * temporary directory: they plant or create the key, then ask the lookup, open, attach and storage
 * calls about database paths beside it. Setup order matters, because a database opened before the
 * key exists is a plain one, and connections are closed in inner scopes before the raw file bytes
 * are examined. Expected error texts are spelled out, so changing a message in the library means
 * changing it here too.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "platform/temp_dir.hpp"

namespace dovizidiriz_odi {
namespace {
namespace fs = std::filesystem;

// Some cases leave db.key unreadable; give it back before the directory goes.
class TempDir : public platform::TempDir {
 public:
  // The base class is destroyed after this body, so path() is still valid here. Many tests have no
  // db.key at all; the error_code overload puts that failure in ec instead of throwing, and an
  // exception leaving a destructor would end the program.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path() / "db.key", std::filesystem::perms::owner_all, ec);
  }
};

// Binary mode keeps the byte count exact, which the 32 and 33 byte cases depend on. An empty
// string still leaves a zero-length file behind.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that can't be opened reads as an empty string, so callers check the size before they draw
// conclusions from the content.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Conn {
  sqlite3* db = nullptr;
  explicit Conn(const fs::path& p) {
    // EXPECT is used because the ASSERT macros return from the enclosing function in a way a
    // constructor doesn't allow. A failed open is therefore reported and the test carries on.
    EXPECT_EQ(sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr),
              SQLITE_OK);
  }
  // sqlite3_close refuses with SQLITE_BUSY while prepared statements remain, so tests that prepare
  // one must finalize it before the Conn goes out of scope.
  ~Conn() { sqlite3_close(db); }
  SqliteStatus exec(const std::string& sql) { return sqlite_exec(db, sql); }
};

// For another kind of error the result holds that error's structural text, so a failed comparison
// shows what really came back instead of dereferencing null.
std::string backend_text(const StorageError& e) {
  auto* b = e.get_if<StorageError::BackendError>();
  return b ? b->underlying : "<not a BackendError: " + e.structural() + ">";
}

TEST(InstallKey, CreatedOnceWholeAndPrivate) {
  TempDir dir;
  const fs::path estates = dir.path() / "nested" / "estates";
  // Neither "nested" nor "estates" exists yet, so success here also means the missing directories
  // were created.
  auto first = load_or_create_install_key(estates);
  ASSERT_TRUE(first) << first.error().structural();
  const fs::path key = estates / "db.key";
  EXPECT_EQ(read_all(key).size(), 32u);
  // The mask drops the set-id and sticky bits, leaving the nine ordinary ones, which must be
  // exactly 0600.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto second = load_or_create_install_key(estates);
  ASSERT_TRUE(second);
  // The second call has to read the stored key back. A fresh key would make databases written
  // under the first one unreadable.
  EXPECT_EQ(*first, *second);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(estates)) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

  // x.sqlite is never created: the lookup needs only the directory part of the path to find the
  // key.
  auto found = find_install_key((estates / "x.sqlite").string());
  ASSERT_TRUE(found);
  // Two layers are checked: the outer one says the lookup didn't fail, the inner one says a key
  // was present.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->key_id, "install-whole-file");
  EXPECT_EQ((*found)->mode, EncryptionMode::WholeFile);
  EXPECT_EQ(*(*found)->key, Bytes(first->begin(), first->end()));
}

// Runs both key functions over one kind of db.key per case. They differ only for an absent file,
// where find reports success without a key and load creates one.
TEST(InstallKey, KeyFileCases) {
  enum class Setup { Absent, Exact, Long, Huge, Directory, Fifo, DevZero, Unreadable };
  struct Case {
    const char* name;
    Setup setup;
    // Whether load_or_create_install_key succeeds. It is true for an absent key as well, since
    // that call then makes one.
    bool load_ok;
    const char* load_error;  // prefix of the BackendError text
    bool find_has_key;
    const char* find_error;  // prefix, or null when find succeeds
  } cases[] = {
      {"absent", Setup::Absent, true, nullptr, false, nullptr},
      {"32 bytes", Setup::Exact, true, nullptr, true, nullptr},
      {"33 bytes", Setup::Long, false, "install key at \"", false, "install key at \""},
      // Whatever exists but is no regular key file is a wrong key, never "no key" (which would
      // open or create databases unencrypted), and never a hang or an endless read.
      {"1 MiB", Setup::Huge, false, "install key at \"", false, "install key at \""},
      {"directory", Setup::Directory, false, "install key at \"", false, "install key at \""},
      {"fifo", Setup::Fifo, false, "install key at \"", false, "install key at \""},
      {"link to /dev/zero", Setup::DevZero, false, "install key at \"", false, "install key at \""},
      {"unreadable", Setup::Unreadable, false, "install key: read \"", false, "install key: read \""},
  };
  for (const auto& c : cases) {
    // A new directory per case, so a key left or created by one case can't be seen by the next.
    TempDir dir;
    const fs::path key = dir.path() / "db.key";
    switch (c.setup) {
      case Setup::Absent: break;
      case Setup::Exact: write_file(key, std::string(32, 'k')); break;
      case Setup::Long: write_file(key, std::string(33, 'k')); break;
      // 1 << 20 is 1048576 bytes, the size that the exact message check further down expects.
      case Setup::Huge: write_file(key, std::string(1 << 20, 'k')); break;
      case Setup::Directory: fs::create_directory(key); break;
      // Nothing ever opens the write end, so a plain blocking open for reading would wait here
      // forever.
      case Setup::Fifo: ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); break;
      // The link resolves to a device that never reaches end of file, so reading until the end
      // would not finish.
      case Setup::DevZero: fs::create_symlink("/dev/zero", key); break;
      case Setup::Unreadable:
        write_file(key, std::string(32, 'k'));
        fs::permissions(key, fs::perms::none);
        if (std::ifstream(key).good()) continue;  // privileged runs read any file: nothing to test
        break;
    }
    const std::string db = (dir.path() / "estate.sqlite").string();
    // The lookup must come before the load: in the absent case the load creates db.key, and a
    // later lookup would find it and break the expected "no key" result.
    auto found = find_install_key(db);
    if (c.find_error) {
      ASSERT_FALSE(found) << c.name;
      EXPECT_TRUE(backend_text(found.error()).starts_with(c.find_error)) << c.name << ": " << backend_text(found.error());
    } else {
      ASSERT_TRUE(found) << c.name << ": " << found.error().structural();
      EXPECT_EQ(found->has_value(), c.find_has_key) << c.name;
    }
    auto loaded = load_or_create_install_key(dir.path());
    EXPECT_EQ(loaded.has_value(), c.load_ok) << c.name;
    if (!c.load_ok && !loaded) {
      EXPECT_TRUE(backend_text(loaded.error()).starts_with(c.load_error)) << c.name << ": " << backend_text(loaded.error());
    }
    if (c.setup == Setup::Huge) {
      EXPECT_TRUE(backend_text(loaded.error()).ends_with(" is 1048576 bytes, expected 32")) << backend_text(loaded.error());
    }
    const std::string other_db = (dir.path() / "other.sqlite").string();
    // By now the absent case has a valid key too, created by the load above, so it is left out
    // along with the exact one. The remaining cases have an unusable key, and making a new
    // database beside it must fail without leaving a file.
    if (c.setup != Setup::Absent && c.setup != Setup::Exact) {
      BackendConfiguration cfg;
      cfg.backend = SqliteBackendKind{other_db, 1.0};
      EXPECT_FALSE(SqliteStorage::make(cfg)) << c.name << ": a database must not be created unencrypted";
      EXPECT_FALSE(fs::exists(other_db)) << c.name;
    }
  }
}

TEST(InstallKey, WrongLengthTextsEverywhere) {
  TempDir dir;
  write_file(dir.path() / "db.key", std::string(33, 'k'));
  const std::string key_q = "\"" + (dir.path() / "db.key").string() + "\"";
  // The 33-byte key is one byte too long, and this same sentence must come through the load, the
  // lookup and the open, with only the wrapping around it changing.
  const std::string want = "install key at " + key_q + " is 33 bytes, expected 32";
  auto loaded = load_or_create_install_key(dir.path());
  ASSERT_FALSE(loaded);
  // The sentence already contains quotes around the path, and quote_text is applied to the whole
  // of it again, as the structural form does.
  EXPECT_EQ(loaded.error().structural(), "BackendError { underlying: " + quote_text(want) + " }");
  auto found = find_install_key((dir.path() / "e.sqlite").string());
  ASSERT_FALSE(found);
  EXPECT_EQ(backend_text(found.error()), want);

  Conn main(":memory:");
  // The handle is an in-memory database; the key lookup goes by the path argument, which is why a
  // bad key beside e.sqlite refuses it.
  auto keyed = open_keyed_connection(main.db, (dir.path() / "e.sqlite").string());
  ASSERT_FALSE(keyed);
  EXPECT_EQ(keyed.error().code, SQLITE_CANTOPEN);
  // The three escaped bytes are the UTF-8 form of a long dash.
  EXPECT_EQ(keyed.error().text, want + " \xE2\x80\x94 refusing to open a private store unencrypted");

  // Attaching used to fall back to an unencrypted attach here, putting private rows in a plain file.
  auto attached = attach_estate(main.db, (dir.path() / "shard.sqlite").string(), "iixshard");
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().code, SQLITE_CANTOPEN);
  // The refusal has to come before SQLite touches the path, otherwise an empty shard file would
  // remain.
  EXPECT_FALSE(fs::exists(dir.path() / "shard.sqlite"));
}

// A path with no directory part gives no place to look for db.key. That counts as success without
// a key, and opening such a path leaves the connection unkeyed instead of failing.
TEST(InstallKey, PathsWithoutAKeyLocation) {
  for (const char* p : {":memory:", "", "bare.sqlite"}) {
    auto found = find_install_key(p);
    ASSERT_TRUE(found) << p;
    EXPECT_FALSE(*found) << p;
    Conn c(":memory:");
    EXPECT_TRUE(open_keyed_connection(c.db, p)) << p;
  }
}

TEST(InstallKey, PlaintextDatabaseBesideAKeyIsRefused) {
  TempDir dir;
  const fs::path db = dir.path() / "plain.sqlite";
  {
    // The inner scope closes the connection, so the finished file is on disk before its header is
    // examined.
    Conn c(db);
    ASSERT_TRUE(c.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  }
  ASSERT_TRUE(is_plaintext_sqlite(db));
  auto before = find_install_key(db.string());
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before) << "no key yet: the plain database opens plain";

  // Only the key file is added; the database is unchanged, yet the same lookup now turns from "no
  // key" into an error.
  write_file(dir.path() / "db.key", std::string(32, 'k'));
  auto refused = find_install_key(db.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(backend_text(refused.error()),
            "estate at " + db.string() + " is a PLAINTEXT database but an install key (\"" +
                (dir.path() / "db.key").string() +
                "\") is present; refusing to open it as encrypted. Run `tolvane upgrade` to encrypt the estate.");

  // Neither file holds the full 16-byte SQLite header: one has 0 bytes, the other 13. Like the
  // missing new.sqlite, they don't count as plaintext databases, so the lookup hands out the key.
  write_file(dir.path() / "empty.sqlite", "");
  write_file(dir.path() / "short.sqlite", "SQLite format");
  for (const char* name : {"empty.sqlite", "short.sqlite", "new.sqlite"}) {
    auto ok = find_install_key((dir.path() / name).string());
    ASSERT_TRUE(ok) << name;
    EXPECT_TRUE(*ok) << name;
  }
  // A directory or a missing path gives a plain false, not an exception.
  EXPECT_FALSE(is_plaintext_sqlite(dir.path()));
  EXPECT_FALSE(is_plaintext_sqlite(dir.path() / "missing"));
}

TEST(InstallKey, AttachAliasMustBeBare) {
  TempDir dir;
  // One connection serves all cases and accepted shards stay attached, so the valid aliases in the
  // table must differ from each other.
  Conn main(":memory:");
  struct Case {
    const char* alias;
    bool ok;
  } cases[] = {{"iixshard", true}, {"_s1", true}, {"a b", false}, {"1st", false}, {"", false}, {"x;DETACH", false}};
  for (const auto& c : cases) {
    // The reference's distance from the start of the array is its index, giving s0.sqlite to
    // s5.sqlite. This needs the loop variable to be a reference, as a copy would not lie inside
    // the array.
    const fs::path shard = dir.path() / (std::string("s") + std::to_string(&c - cases) + ".sqlite");
    auto r = attach_estate(main.db, shard.string(), c.alias);
    EXPECT_EQ(r.has_value(), c.ok) << c.alias;
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().text,
                std::string("Invalid parameter name: attach alias must be a bare SQL identifier, got ") +
                    quote_text(c.alias));
      EXPECT_FALSE(fs::exists(shard)) << "nothing runs before the alias is checked";
    }
  }
}

// The SQLCipher codec must really be in the build: a keyed file is not a plain SQLite file
// and opens only with the same key.
TEST(InstallKey, SqlcipherCodecIsLive) {
  TempDir dir;
  // The key has to exist before the first open, because open_keyed_connection looks for it beside
  // the path at that moment.
  auto key = load_or_create_install_key(dir.path());
  ASSERT_TRUE(key);
  const fs::path db = dir.path() / "estate.sqlite";
  {
    Conn c(db);
    ASSERT_TRUE(open_keyed_connection(c.db, db.string()));
    ASSERT_TRUE(c.exec("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('secret row');"));
  }
  const std::string bytes = read_all(db);
  ASSERT_GE(bytes.size(), 16u);
  // The explicit length keeps the terminating zero byte, which belongs to the 16-byte header;
  // without it the string would stop at 15 characters and the inequality would hold even for a
  // plain file.
  EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(bytes.find("secret row"), std::string::npos);
  EXPECT_FALSE(is_plaintext_sqlite(db));

  auto count_rows = [&](const std::optional<std::string>& pragma) -> SqliteStatus {
    Conn c(db);
    if (pragma) {
      if (auto k = c.exec(*pragma); !k) return k;
    }
    return c.exec("SELECT count(*) FROM t;");
  };
  EXPECT_TRUE(count_rows(raw_key_pragma(*key)));
  EXPECT_FALSE(count_rows(std::nullopt)) << "opens without the key";
  InstallKey other = *key;
  // Flipping a single bit of the first byte is enough to make a different key.
  other[0] ^= 1;
  EXPECT_FALSE(count_rows(raw_key_pragma(other))) << "opens with another key";

  // A keyed shard attaches with the key beside it and its rows are readable.
  const fs::path shard = dir.path() / "shard.sqlite";
  {
    Conn s(shard);
    ASSERT_TRUE(open_keyed_connection(s.db, shard.string()));
    ASSERT_TRUE(s.exec("CREATE TABLE r (y); INSERT INTO r VALUES (42);"));
  }
  Conn main(":memory:");
  // The main database is in memory and has no key; the shard gets its own from the directory it
  // lies in.
  ASSERT_TRUE(attach_estate(main.db, shard.string(), "iixshard"));
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(main.db, "SELECT y FROM iixshard.r", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 42);
  sqlite3_finalize(st);
}

TEST(InstallKey, UnkeyedShardAttachesPlain) {
  TempDir dir;
  const fs::path shard = dir.path() / "shard.sqlite";
  Conn main(":memory:");
  ASSERT_TRUE(attach_estate(main.db, shard.string(), "s"));
  ASSERT_TRUE(main.exec("CREATE TABLE s.r (y); INSERT INTO s.r VALUES (1);"));
  // Detaching closes the shard file while main stays open, so its header can then be read from
  // disk.
  ASSERT_TRUE(main.exec("DETACH DATABASE s;"));
  EXPECT_TRUE(is_plaintext_sqlite(shard));
}

TEST(InstallKey, HexHelpers) {
  // The starting "x" shows that append_hex adds to the string and doesn't replace it. The byte
  // 0x00 becomes "00", so leading zeros are kept, and letters are lowercase.
  std::string out = "x";
  const std::uint8_t bytes[] = {0x00, 0xab, 0xff};
  append_hex(bytes, out);
  EXPECT_EQ(out, "x00abff");
  EXPECT_EQ(raw_key_pragma(bytes), "PRAGMA key = \"x'00abff'\";");
}

// The key is bound, not spliced into the ATTACH text: statement texts reach traces and
// error messages. The bound text form must still select the raw key (a keyed shard written
// by another connection reads back), not a passphrase-derived one.
TEST(InstallKey, AttachKeepsTheKeyOutOfTheStatementText) {
  TempDir dir;
  auto key = load_or_create_install_key(dir.path());
  ASSERT_TRUE(key);
  std::string hex;
  append_hex(*key, hex);
  const fs::path shard = dir.path() / "shard.sqlite";
  {
    Conn s(shard);
    ASSERT_TRUE(open_keyed_connection(s.db, shard.string()));
    ASSERT_TRUE(s.exec("CREATE TABLE r (y); INSERT INTO r VALUES (7);"));
  }
  Conn main(":memory:");
  std::string traced;
  // For SQLITE_TRACE_STMT the last callback argument is the statement text with its placeholders
  // unexpanded, and the context pointer is the string that collects it.
  sqlite3_trace_v2(
      main.db, SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void*, void* x) -> int {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(x)).append("\n");
        return 0;
      },
      &traced);
  ASSERT_TRUE(attach_estate(main.db, shard.string(), "iixshard"));
  // Tracing ends here so that the later SELECT isn't collected and nothing writes to the string
  // after this point.
  sqlite3_trace_v2(main.db, 0, nullptr, nullptr);
  // This check must accompany the next one: if nothing had been traced, the search for the key's
  // hex digits would pass without proving anything.
  EXPECT_NE(traced.find("ATTACH DATABASE ?1 AS iixshard KEY ?2"), std::string::npos) << traced;
  EXPECT_EQ(traced.find(hex), std::string::npos) << "key hex in the statement text";
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(main.db, "SELECT y FROM iixshard.r", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 7);
  sqlite3_finalize(st);
}

}  // namespace
}  // namespace dovizidiriz_odi
