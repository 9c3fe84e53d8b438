// tolv-queue: a producer for the job queue of an estate hosted by `tolv-mgr serve`, written
// against SQLCipher's C API alone, as any other program would write one.
//
//   tolv-queue QUEUE_FILE STREAM < PAYLOAD      queues one job, prints its id
//   tolv-queue --wait QUEUE_FILE ID [SECONDS]   waits for the job to finish, prints its signal
//   tolv-queue --query FILE SQL                 runs one statement read-only, prints its rows
//
// QUEUE_FILE is an estate's "<storage id>.queue.sqlite"; it is keyed with the 32 bytes of the
// "db.key" beside it. A queue whose estate has a destroy on record ("<storage id>.destroy" beside
// it: a destroy begun and not finished) is refused: nothing drains it any more. STREAM is "encode" (chunk, index and embed) or "import" (index only): the
// host drains no other stream, so a job queued on one would stay "new" for ever.
// FILE is any database of the estates directory (the estate's "<storage id>.sqlite" or its
// queue), opened read-only: the columns of each row separated by tabs, NULL as "NULL", a blob
// as "<blob N bytes>".
// Exit codes: 0 queued or done; 1 failed (or the wait timed out; 120 s unless SECONDS); 2 usage
// (or a stream other than the two); 3 the job finished with a signal other than "done"
// ("blocked": its own content could not be ingested).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotDone = 3;

constexpr const char* kUsage =
    "usage: tolv-queue QUEUE_FILE STREAM < PAYLOAD      queue one job (STREAM: encode or import), print its id\n"
    "       tolv-queue --wait QUEUE_FILE ID [SECONDS]   wait for the job (120 s unless SECONDS), print its signal\n"
    "       tolv-queue --query FILE SQL                 run one statement read-only, print its rows\n"
    "exit codes: 0 queued, or the job ended done; 1 failed, or not finished in time; 2 usage (or a\n"
    "stream other than encode and import); 3 the job ended with another signal than done (blocked:\n"
    "its own content could not be ingested)\n";

int fail(const std::string& message) {
  std::cerr << "tolv-queue: " << message << "\n";
  return kExitFailed;
}

// SQLCipher's raw-key form x'<64 hex digits>' of the 32-byte db.key beside the queue file, read
// as the host reads it: a symbolic link is followed, and what the name leads to must be a regular
// file of exactly 32 bytes (opened without blocking, so a FIFO there fails rather than hangs).
std::optional<std::string> raw_key_of(const std::filesystem::path& queue_file, std::string& error) {
  const std::filesystem::path key_path = queue_file.parent_path().empty()
                                             ? std::filesystem::path("db.key")
                                             : queue_file.parent_path() / "db.key";
  const int fd = ::open(key_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "cannot open " + key_path.string();
    return std::nullopt;
  }
  std::array<unsigned char, 33> key{};
  struct stat st{};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 32) n = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (n != 32) {
    OPENSSL_cleanse(key.data(), key.size());
    error = key_path.string() + " is not a 32-byte key file";
    return std::nullopt;
  }
  std::string text = "x'";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    text.push_back(kHex[key[i] >> 4]);
    text.push_back(kHex[key[i] & 15]);
  }
  text.push_back('\'');
  OPENSSL_cleanse(key.data(), key.size());
  return text;
}

// Opens an existing database file (never creating one, never following a link) with its key
// and a busy timeout: the host's threads write the same file. A writer also asks for WAL mode.
sqlite3* open_keyed(const std::filesystem::path& file, bool writer, std::string& error) {
  std::optional<std::string> key = raw_key_of(file, error);
  if (!key) return nullptr;
  sqlite3* db = nullptr;
  const int flags = (writer ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_key(db, key->data(), static_cast<int>(key->size()));
  OPENSSL_cleanse(key->data(), key->size());
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, 5000);
  // The first statement that reads a page tells whether the key fits.
  const char* first = writer ? "PRAGMA journal_mode = WAL" : "SELECT count(*) FROM sqlite_schema";
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, first, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    error = "cannot open " + file.string() + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// Random bytes in lower-case hex.
std::optional<std::string> random_hex(int bytes) {
  std::array<unsigned char, 32> raw{};
  if (bytes > static_cast<int>(raw.size()) || RAND_bytes(raw.data(), bytes) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    out.push_back(kHex[raw[i] >> 4]);
    out.push_back(kHex[raw[i] & 15]);
  }
  return out;
}

// The host writes "<storage id>.destroy" beside an estate's files before a destroy wipes anything
// and removes it once the wipe is whole: while it is there the estate is being destroyed, or was
// left half wiped, and its drains are stopped. A job queued there would stay "new" for ever.
std::optional<std::string> destroy_on_record(const std::filesystem::path& queue_file) {
  static constexpr std::string_view kQueueSuffix = ".queue.sqlite";
  const std::string name = queue_file.filename().string();
  if (!name.ends_with(kQueueSuffix)) return std::nullopt;
  const std::filesystem::path record =
      queue_file.parent_path() / (name.substr(0, name.size() - kQueueSuffix.size()) + ".destroy");
  struct stat st{};
  if (::lstat(record.c_str(), &st) != 0) return std::nullopt;
  return record.string();
}

int enqueue(sqlite3* db, const std::string& stream, const std::string& payload) {
  // The README shows this statement as it is. Jobs of a stream are claimed in (physical_time,
  // logical_count, node_id) order; the payload is bound as a BLOB (a TEXT value there is not a
  // payload, and the job ends "blocked").
  static constexpr const char* kInsert =
      R"(INSERT INTO "queuekit_jobs" ("id","stream_id","physical_time","logical_count","node_id","priority","status","payload","extensions")
VALUES (?1, ?2, ?3, ?4, ?5, 50, 'new', ?6, '{}'))";
  const std::optional<std::string> id = random_hex(16);
  const std::optional<std::string> node = random_hex(4);
  if (!id || !node) return fail("no random bytes");
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db));
  sqlite3_bind_text(st, 1, id->data(), static_cast<int>(id->size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 2, stream.data(), static_cast<int>(stream.size()), SQLITE_STATIC);
  sqlite3_bind_int64(st, 3, now_ms);
  sqlite3_bind_int64(st, 4, 0);
  sqlite3_bind_int64(st, 5, static_cast<sqlite3_int64>(std::stoul(*node, nullptr, 16)));
  sqlite3_bind_blob64(st, 6, payload.data(), payload.size(), SQLITE_STATIC);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return fail(std::string("insert failed: ") + sqlite3_errmsg(db));
  std::cout << *id << "\n";
  return 0;
}

int wait_for(sqlite3* db, const std::string& id, int seconds) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, R"(SELECT "status", "signal_status" FROM "queuekit_jobs" WHERE "id" = ?1)", -1, &st,
                         nullptr) != SQLITE_OK)
    return fail(sqlite3_errmsg(db));
  sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) {
      const std::string why = rc == SQLITE_DONE ? "no job " + id : sqlite3_errmsg(db);
      sqlite3_finalize(st);
      return fail(why);
    }
    const auto* status = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (status && std::string(status) == "done") {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      const std::string signal = text ? text : "";
      std::cout << signal << "\n";
      sqlite3_finalize(st);
      return signal == "done" ? 0 : kExitNotDone;
    }
    sqlite3_reset(st);
    if (std::chrono::steady_clock::now() >= end) {
      sqlite3_finalize(st);
      return fail("job " + id + " not finished after " + std::to_string(seconds) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int query(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  const char* rest = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, &rest) != SQLITE_OK) return fail(sqlite3_errmsg(db));
  if (rest && std::string(rest).find_first_not_of(" \t\r\n;") != std::string::npos) {
    sqlite3_finalize(st);
    return fail("one statement only");
  }
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) std::cout << '\t';
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: std::cout << "NULL"; break;
        case SQLITE_BLOB: std::cout << "<blob " << sqlite3_column_bytes(st, i) << " bytes>"; break;
        default: std::cout << reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      }
    }
    std::cout << '\n';
  }
  const std::string why = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return why.empty() ? 0 : fail(why);
}

int usage() {
  std::cerr << kUsage;
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "--query") {
    if (argc != 4) return usage();
    std::string error;
    sqlite3* db = open_keyed(argv[2], false, error);
    if (!db) return fail(error);
    const int code = query(db, argv[3]);
    sqlite3_close(db);
    return code;
  }
  const bool waiting = argc >= 2 && std::string(argv[1]) == "--wait";
  if (waiting ? (argc != 4 && argc != 5) : argc != 3) return usage();
  int seconds = 120;
  if (waiting && argc == 5) {
    char* end = nullptr;
    const long v = std::strtol(argv[4], &end, 10);
    if (*argv[4] == '\0' || *end != '\0' || v < 1 || v > 86400) return usage();
    seconds = static_cast<int>(v);
  }
  if (!waiting && std::string(argv[2]) != "encode" && std::string(argv[2]) != "import") {
    std::cerr << "tolv-queue: unknown stream '" << argv[2]
              << "': the host drains only \"encode\" and \"import\"; a job on another stream is never taken\n";
    return kExitUsage;
  }
  const std::filesystem::path queue_file = argv[waiting ? 2 : 1];
  if (!waiting) {
    if (const auto record = destroy_on_record(queue_file)) {
      return fail("the estate of " + queue_file.string() + " is being destroyed, or its destroy did not finish (" +
                  *record + "): no drain takes a job from its queue any more; nothing queued");
    }
  }
  std::string error;
  sqlite3* db = open_keyed(queue_file, true, error);
  if (!db) return fail(error);
  int code = 0;
  if (waiting) {
    code = wait_for(db, argv[3], seconds);
  } else {
    const std::string payload((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    code = enqueue(db, argv[2], payload);
  }
  sqlite3_close(db);
  return code;
}
