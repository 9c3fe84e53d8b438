// A second process for the queue's process tests.
//
//   produce <db> <stream> <count> <with-priority 0|1>
//       inserts jobs with plain SQL, as the system's producers do (keyed with db.key beside)
//   insert <db> <stream> <id>=<binding>...
//       inserts one job per argument with plain SQL, its columns bound as <binding> says:
//       "blob" (as the queue expects), "text-payload" (the payload bound as TEXT, as Python's
//       sqlite3 binds a str), "text-time" and "text-priority" (that column bound as text), or
//       "oversized" and "at-limit" (a zero-filled BLOB one byte over, or exactly at, the bound)
//   claim-and-hang <db> <lease-dir> <ttl> <marker>
//       takes the "encode" lease, claims the stream, writes "<session>\n<count>" to <marker>,
//       then waits to be killed
//   contend <lease-dir> <owner> <ttl> <seconds> <go> <stop> <report>
//       writes <report>.ready, waits for the file <go>, then acquires the "encode" lease every
//       20 ms for <seconds> or until the file <stop> exists; writes "<times acquired> <last
//       result 0|1>" to <report>
//   race <lease-dir> <owner> <rounds> <barrier> <report> [no-link]
//       maps the process-shared barrier in the file <barrier>; each round meets the other racers
//       there, then acquires the lease "round-<n>" once; writes one "1" (held) or "0" per round
//       to <report>. With "no-link", hard links fail as on a file system that has none.
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "QueueKit/queue_kit.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace {
// Set by "race ... no-link": every hard link this process makes fails with EPERM.
bool no_hard_links = false;
}  // namespace

// The program's own link() stands in for the C library's one (the queue kit is linked in
// statically), so a race can run as on a file system without hard links.
extern "C" int link(const char* from, const char* to) noexcept {
  if (no_hard_links) {
    errno = EPERM;
    return -1;
  }
  return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

namespace {

using namespace queue_kit;

int fail(const std::string& what) {
  std::fprintf(stderr, "queuekit_test_peer: %s\n", what.c_str());
  return 2;
}

int produce(const std::string& db_path, const std::string& stream, int count, bool with_priority) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return fail("open");
  if (!dovizidiriz_odi::open_keyed_connection(db, db_path)) return fail("key");
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(std::string("wal: ") + sqlite3_errmsg(db));
  }
  const std::string sql =
      with_priority
          ? "INSERT INTO \"queuekit_jobs\" (\"id\",\"stream_id\",\"physical_time\",\"logical_count\",\"node_id\","
            "\"priority\",\"status\",\"payload\",\"extensions\") VALUES (?1,?6,?2,?3,?4,50,'new',?5,'{}')"
          : "INSERT INTO \"queuekit_jobs\" (\"id\",\"stream_id\",\"physical_time\",\"logical_count\",\"node_id\","
            "\"status\",\"payload\",\"extensions\") VALUES (?1,?6,?2,?3,?4,'new',?5,'{}')";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return fail(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  for (int i = 0; i < count; ++i) {
    const std::string id = "producer-" + std::to_string(i);
    const std::string payload = "{\"text\":\"job " + std::to_string(i) + "\"}";
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // Clock order is the reverse of insertion order, so the claim must sort.
    sqlite3_bind_int64(stmt, 2, 1'700'000'000'000LL + (count - i));
    sqlite3_bind_int64(stmt, 3, 0xFFFFFFFFLL);  // a 32-bit counter stored unsigned reads back as -1
    sqlite3_bind_int64(stmt, 4, 7);
    sqlite3_bind_blob(stmt, 5, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 6, stream.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) return fail(std::string("insert: ") + sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return 0;
}

int insert(const std::string& db_path, const std::string& stream, int argc, char** argv) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return fail("open");
  if (!dovizidiriz_odi::open_keyed_connection(db, db_path)) return fail("key");
  sqlite3_busy_timeout(db, 5000);
  const char* sql =
      "INSERT INTO \"queuekit_jobs\" (\"id\",\"stream_id\",\"physical_time\",\"logical_count\",\"node_id\","
      "\"priority\",\"status\",\"payload\",\"extensions\") VALUES (?1,?2,?3,0,0,?4,'new',?5,'{}')";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return fail(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) return fail("insert: no binding in " + arg);
    const std::string id = arg.substr(0, eq);
    const std::string binding = arg.substr(eq + 1);
    const std::string payload = "{\"text\":\"" + id + "\"}";
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, stream.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, 1'700'000'000'000LL + i);
    sqlite3_bind_int64(stmt, 4, 50);
    sqlite3_bind_blob(stmt, 5, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    if (binding == "text-payload") {
      sqlite3_bind_text(stmt, 5, payload.c_str(), -1, SQLITE_TRANSIENT);
    } else if (binding == "text-time") {
      sqlite3_bind_text(stmt, 3, "2026-12-16 18:00:00", -1, SQLITE_STATIC);
    } else if (binding == "text-priority") {
      sqlite3_bind_text(stmt, 4, "high", -1, SQLITE_STATIC);
    } else if (binding == "oversized" || binding == "at-limit") {
      sqlite3_bind_zeroblob64(stmt, 5, kMaxPayloadBytes + (binding == "oversized" ? 1 : 0));
    } else if (binding != "blob") {
      return fail("insert: unknown binding " + binding);
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) return fail(std::string("insert: ") + sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return 0;
}

int claim_and_hang(const std::string& db_path, const std::string& lease_dir, double ttl, const std::string& marker) {
  dovizidiriz_odi::BackendConfiguration config;
  config.backend = dovizidiriz_odi::SqliteBackendKind{db_path, 5.0};
  config.instance_id = uuid::Uuid::new_v4();
  auto storage = dovizidiriz_odi::SqliteStorage::make(config);
  if (!storage) return fail("open: " + storage.error().message());
  QueueBackend queue(*storage);
  auto lease = DrainLease::with_ttl(lease_dir, "encode", "child-" + std::to_string(platform::process_id()), ttl);
  if (!lease.acquire(unix_now_secs())) return fail("lease refused");
  auto batch = queue.claim_stream("encode");
  if (!batch) return fail("claim: " + batch.error().debug());
  const std::string session = batch->empty() ? std::string() : batch->front().session_id;
  if (auto r = platform::replace_file(marker, session + "\n" + std::to_string(batch->size())); !r) {
    return fail("marker: " + r.error());
  }
  // Busy "processing" until killed.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 3;
}

int contend(const std::string& dir, const std::string& owner, double ttl, double seconds, const std::string& go,
            const std::string& stop, const std::string& report) {
  // Ready, then wait for the starting signal: process start-up time (slow under sanitizers)
  // must not decide who runs first.
  if (auto r = platform::replace_file(report + ".ready", "1"); !r) return fail("ready: " + r.error());
  auto exists = [](const std::string& p) { return std::filesystem::exists(p); };
  while (!exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto lease = DrainLease::with_ttl(dir, "encode", owner, ttl);
  int acquired = 0;
  bool last = false;
  const double end = unix_now_secs() + seconds;
  while (unix_now_secs() < end && !exists(stop)) {
    last = lease.acquire(unix_now_secs());
    if (last) ++acquired;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (auto r = platform::replace_file(report, std::to_string(acquired) + " " + (last ? "1" : "0")); !r) {
    return fail("report: " + r.error());
  }
  return 0;
}

int race(const std::string& dir, const std::string& owner, int rounds, const std::string& barrier_file,
         const std::string& report) {
  const int fd = ::open(barrier_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail("barrier open");
  void* mem = ::mmap(nullptr, sizeof(pthread_barrier_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mem == MAP_FAILED) return fail("barrier map");
  auto* barrier = static_cast<pthread_barrier_t*>(mem);
  std::string results;
  for (int r = 0; r < rounds; ++r) {
    pthread_barrier_wait(barrier);
    DrainLease lease(dir, "round-" + std::to_string(r), owner);
    results.push_back(lease.acquire(unix_now_secs()) ? '1' : '0');
  }
  ::munmap(mem, sizeof(pthread_barrier_t));
  if (auto w = platform::replace_file(report, results); !w) return fail("report: " + w.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "produce" && argc == 6) return produce(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]) != 0);
  if (mode == "insert" && argc >= 5) return insert(argv[2], argv[3], argc - 4, argv + 4);
  if (mode == "claim-and-hang" && argc == 6) return claim_and_hang(argv[2], argv[3], std::atof(argv[4]), argv[5]);
  if (mode == "contend" && argc == 9) {
    return contend(argv[2], argv[3], std::atof(argv[4]), std::atof(argv[5]), argv[6], argv[7], argv[8]);
  }
  if (mode == "race" && (argc == 7 || (argc == 8 && std::string(argv[7]) == "no-link"))) {
    no_hard_links = argc == 8;
    return race(argv[2], argv[3], std::atoi(argv[4]), argv[5], argv[6]);
  }
  return fail("usage: produce|insert|claim-and-hang|contend|race ...");
}
