// The job queue against the same statements through the raw SQLite C API, on the same kind
// of database (a WAL file keyed with an installation key beside it, as estates' queues are).
// Each benchmark runs the queue and its anchor in the same iterations, interleaved, so that
// the load of the machine weighs on both alike, and reports the ratio as a counter.
//
// Lifecycle: 100,000 jobs through enqueue_batch, one claim_stream and complete_session.
// Complete: per-job `complete` against its raw UPDATE in its own transaction.
// BesideDone: a claim of 1,000 jobs and pending_count beside 1,000,000 "done" rows, against
//   the same on a table without them (keyed and plain); the same statements as raw SQL on both
//   tables show the share that SQLite itself adds.
// LeaseAcquire: one refresh of a held lease (read, temporary, rename, read back), against the
//   bare system calls of one write-rename-read.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <DovizidirizOdi/install_key.hpp>
#include <DovizidirizOdi/sqlite.hpp>
#include <QueueKit/queue_kit.hpp>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace queue_kit;
namespace odi = dovizidiriz_odi;
namespace fs = std::filesystem;
// The machine these figures come from is shared by several busy builds, so wall time mostly
// measures the scheduler: each side is timed by the CPU time of the running thread (system
// time of its file writes included), read from the thread's own clock.
struct Clock {
  using time_point = std::int64_t;  // nanoseconds of thread CPU time
  // Reads the CPU clock of the calling thread, so time spent waiting for a lock, asleep or in
  // other threads is left out. Two readings can be subtracted only when the same thread took both.
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Widening before the multiplication keeps the product in 64 bits: 2 s and 5 ns give
    // 2,000,000,005.
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
};

constexpr int kJobs = 100'000;
constexpr int kPerJobCompletes = 2'000;
constexpr int kClaimBatch = 1'000;
constexpr int kDoneRows = 1'000'000;
// Physical time of job 0. Job i gets kBaseMs + i, so sorting by time gives back the order in which
// the jobs were made.
constexpr std::int64_t kBaseMs = 1'709'622'489'010;

// Unlike assert, this stays active in every build, so callers can put the work itself in the
// argument. A failure ends the whole run, because figures taken after a failed step would mean
// nothing. abort runs no destructors, so directories in use at that moment stay on disk.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "queue_bench: %s failed\n", what);
    std::abort();
  }
}

// Owns one temporary directory with a random name, so databases of different benchmarks never
// share a file. With `keyed` the installation key is written before any database is opened there.
// Declare a Dir before the connections that use it: locals are destroyed in reverse order, so the
// files are then closed before they are removed.
struct Dir {
  fs::path path;
  explicit Dir(bool keyed = true) {
    path = fs::temp_directory_path() / ("queue_bench_" + uuid::Uuid::new_v4().to_string());
    fs::create_directories(path);
    if (keyed) check(odi::load_or_create_install_key(path).has_value(), "install key");
  }
  ~Dir() {
    // The error_code overload reports a failed removal through `ec` instead of throwing out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string db() const { return (path / "estate.queue.sqlite").string(); }
};

// Opens the queue's database under a fresh instance id and applies the schema. Several callers
// open the same file again, so ensure_schema has to succeed on a database that already has the
// table.
std::shared_ptr<odi::SqliteStorage> open_storage(const Dir& dir) {
  odi::BackendConfiguration c;
  c.backend = odi::SqliteBackendKind{dir.db(), 5.0};
  c.instance_id = uuid::Uuid::new_v4();
  auto b = odi::SqliteStorage::make(c);
  check(b.has_value(), "open storage");
  check(QueueBackend::ensure_schema(**b).has_value(), "ensure schema");
  return *b;
}

// A raw connection set up as the backend sets up its own: same key and pragmas. The table
// comes from the queue's schema, applied once before.
sqlite3* open_raw(const Dir& dir) {
  { auto b = open_storage(dir); }
  // The temporary storage above has already created the table, which the constructor of Raw needs
  // in order to prepare its statements.
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(dir.db().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) == SQLITE_OK,
        "raw open");
  check(odi::open_keyed_connection(db, dir.db()).has_value(), "raw key");
  // Waits up to 5 seconds for a lock held by another connection instead of returning SQLITE_BUSY
  // at once.
  sqlite3_busy_timeout(db, 5000);
  // In WAL mode with synchronous=NORMAL a commit appends to the log without a sync of its own. If
  // these settings differed from the queue's, the ratios would compare configurations instead of
  // code paths.
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA "
               "mmap_size=2147483648;",
               nullptr, nullptr, nullptr);
  return db;
}

// The statement text doubles as the failure message, so an abort shows which SQL failed.
void exec(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }

// Builds the same job for the same arguments: index 9 of stream "encode" gives id "encode-9" and
// logical count 2 (9 % 7). Ids are unique only as long as the caller never repeats an index within
// a stream.
QueuedJob make_job(int i, std::string_view stream) {
  QueuedJob j;
  j.id = std::string(stream) + "-" + std::to_string(i);
  j.stream_id = std::string(stream);
  j.physical_time = kBaseMs + i;
  j.logical_count = i % 7;
  j.node_id = 3;
  const std::string payload = R"({"kind":"encode","source":"bench","text":"a short text to embed"})";
  j.payload.assign(payload.begin(), payload.end());
  return j;
}

// Built once on first use and then shared. BM_Lifecycle calls it before its loop so that the
// building is not timed.
const std::vector<QueuedJob>& jobs() {
  static const std::vector<QueuedJob> v = [] {
    std::vector<QueuedJob> out;
    out.reserve(kJobs);
    for (int i = 0; i < kJobs; ++i) out.push_back(make_job(i, "encode"));
    return out;
  }();
  return v;
}

// ---- the raw statements -------------------------------------------------------------------

constexpr const char* kInsertSql =
    R"(INSERT INTO "queuekit_jobs" ("extensions", "id", "logical_count", "node_id", "payload", "physical_time", )"
    R"("priority", "status", "stream_id") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?))";
// Has no limit: it takes every "new" row of the stream in one statement and stamps each with the
// session, which is how kClaimedSql finds them again.
constexpr const char* kClaimSql =
    R"(UPDATE "queuekit_jobs" SET "session_id" = ?, "status" = 'cur' WHERE "status" = 'new' AND "stream_id" = ?)";
constexpr const char* kClaimedSql =
    R"(SELECT "id", "stream_id", "physical_time", "logical_count", "node_id", "priority", "payload", "extensions" )"
    R"(FROM "queuekit_jobs" WHERE "status" = 'cur' AND "session_id" = ? ORDER BY "physical_time" ASC, )"
    R"("logical_count" ASC, "node_id" ASC)";
// The test for 'cur' means that only rows still claimed are changed, so a second run for the same
// session changes none.
constexpr const char* kCompleteSessionSql =
    R"(UPDATE "queuekit_jobs" SET "artifacts" = '[]', "signal_status" = 'done', "status" = 'done' )"
    R"(WHERE "session_id" = ? AND "status" = 'cur')";
constexpr const char* kCompleteSql =
    R"(UPDATE "queuekit_jobs" SET "artifacts" = ?, "signal_status" = ?, "status" = 'done' )"
    R"(WHERE "id" = ? AND "status" = 'cur')";
constexpr const char* kPendingSql = R"(SELECT COUNT(*) FROM "queuekit_jobs" WHERE "status" = 'new')";

struct RawJob {
  std::string id, stream;
  std::int64_t physical;
  std::int32_t logical, node, priority;
  std::vector<std::uint8_t> payload;
  std::string extensions;
};

// Takes ownership of the connection and keeps one prepared statement per operation. Each method
// binds, steps and resets its statement, so the cost of parsing SQL is paid once, in the
// constructor, and not in the timed sections.
struct Raw {
  sqlite3* db;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* claim = nullptr;
  sqlite3_stmt* claimed = nullptr;
  sqlite3_stmt* complete_session = nullptr;
  sqlite3_stmt* complete = nullptr;
  sqlite3_stmt* pending = nullptr;

  explicit Raw(sqlite3* d) : db(d) {
    check(sqlite3_prepare_v2(db, kInsertSql, -1, &insert, nullptr) == SQLITE_OK, "prepare insert");
    check(sqlite3_prepare_v2(db, kClaimSql, -1, &claim, nullptr) == SQLITE_OK, "prepare claim");
    check(sqlite3_prepare_v2(db, kClaimedSql, -1, &claimed, nullptr) == SQLITE_OK, "prepare claimed");
    check(sqlite3_prepare_v2(db, kCompleteSessionSql, -1, &complete_session, nullptr) == SQLITE_OK, "prepare cs");
    check(sqlite3_prepare_v2(db, kCompleteSql, -1, &complete, nullptr) == SQLITE_OK, "prepare complete");
    check(sqlite3_prepare_v2(db, kPendingSql, -1, &pending, nullptr) == SQLITE_OK, "prepare pending");
  }
  ~Raw() {
    // Statements are finalized before the connection closes, since sqlite3_close_v2 puts off the
    // real close while any remain. Finalizing a null statement does nothing.
    for (auto* s : {insert, claim, claimed, complete_session, complete, pending}) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }

  // Writes the whole batch in one transaction. The parameter numbers follow the column order in
  // kInsertSql, so a change to that list must be made here too.
  void enqueue_batch(const std::vector<QueuedJob>& js) {
    exec(db, "BEGIN IMMEDIATE");
    for (const auto& j : js) {
      // SQLITE_STATIC lets SQLite keep the pointer, which suits a literal that lives as long as
      // the program. The job's own strings use SQLITE_TRANSIENT, which makes SQLite copy them.
      sqlite3_bind_text(insert, 1, "{}", 2, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, j.id.data(), static_cast<int>(j.id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 3, j.logical_count);
      sqlite3_bind_int64(insert, 4, j.node_id);
      sqlite3_bind_blob(insert, 5, j.payload.data(), static_cast<int>(j.payload.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 6, j.physical_time);
      sqlite3_bind_int64(insert, 7, j.priority);
      sqlite3_bind_text(insert, 8, "new", 3, SQLITE_STATIC);
      sqlite3_bind_text(insert, 9, j.stream_id.data(), static_cast<int>(j.stream_id.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(insert) == SQLITE_DONE, "raw insert");
      // A stepped statement must be reset before it can be bound again. The old bindings survive
      // the reset, but the next job overwrites all nine.
      sqlite3_reset(insert);
    }
    exec(db, "COMMIT");
  }

  // Claims in two steps inside one transaction: an UPDATE marks the rows with a new session id,
  // then a SELECT reads back the rows of that session in time order. A stream with no new jobs
  // gives an empty vector.
  std::vector<RawJob> claim_stream(const std::string& stream) {
    const std::string session = uuid::Uuid::new_v4().to_string();
    std::vector<RawJob> out;
    exec(db, "BEGIN IMMEDIATE");
    sqlite3_bind_text(claim, 1, session.data(), static_cast<int>(session.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(claim, 2, stream.data(), static_cast<int>(stream.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(claim) == SQLITE_DONE, "raw claim");
    sqlite3_reset(claim);
    // The count still refers to the UPDATE, as a reset does not alter it. When nothing was claimed
    // the SELECT is skipped.
    if (sqlite3_changes(db) > 0) {
      sqlite3_bind_text(claimed, 1, session.data(), static_cast<int>(session.size()), SQLITE_TRANSIENT);
      while (sqlite3_step(claimed) == SQLITE_ROW) {
        RawJob j;
        // Column pointers are valid only until the next step, so each field is copied into the
        // RawJob here.
        j.id.assign(reinterpret_cast<const char*>(sqlite3_column_text(claimed, 0)),
                    static_cast<std::size_t>(sqlite3_column_bytes(claimed, 0)));
        j.stream.assign(reinterpret_cast<const char*>(sqlite3_column_text(claimed, 1)),
                        static_cast<std::size_t>(sqlite3_column_bytes(claimed, 1)));
        j.physical = sqlite3_column_int64(claimed, 2);
        j.logical = static_cast<std::int32_t>(sqlite3_column_int64(claimed, 3));
        j.node = static_cast<std::int32_t>(sqlite3_column_int64(claimed, 4));
        j.priority = static_cast<std::int32_t>(sqlite3_column_int64(claimed, 5));
        // For an empty blob SQLite returns null with a length of 0. Null plus 0 is a valid empty
        // range in C++, so the payload ends up empty.
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(claimed, 6));
        j.payload.assign(p, p + sqlite3_column_bytes(claimed, 6));
        j.extensions.assign(reinterpret_cast<const char*>(sqlite3_column_text(claimed, 7)),
                            static_cast<std::size_t>(sqlite3_column_bytes(claimed, 7)));
        out.push_back(std::move(j));
      }
      sqlite3_reset(claimed);
    }
    exec(db, "COMMIT");
    last_session = session;
    return out;
  }

  // Moves the claimed rows of one session to "done" in a single transaction and returns how many
  // changed.
  std::int64_t complete_all(const std::string& session) {
    exec(db, "BEGIN IMMEDIATE");
    sqlite3_bind_text(complete_session, 1, session.data(), static_cast<int>(session.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(complete_session) == SQLITE_DONE, "raw complete session");
    sqlite3_reset(complete_session);
    // Read right after the UPDATE, because a later INSERT, UPDATE or DELETE on this connection
    // would replace the count.
    const auto n = sqlite3_changes64(db);
    exec(db, "COMMIT");
    return n;
  }

  void complete_one(const std::string& id) {
    exec(db, "BEGIN IMMEDIATE");
    sqlite3_bind_text(complete, 1, "[]", 2, SQLITE_STATIC);
    sqlite3_bind_text(complete, 2, "done", 4, SQLITE_STATIC);
    sqlite3_bind_text(complete, 3, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(complete) == SQLITE_DONE, "raw complete");
    sqlite3_reset(complete);
    // An id that is unknown, not yet claimed or already done changes 0 rows and stops the run, so
    // a completion that did no work cannot count as a fast one.
    check(sqlite3_changes(db) == 1, "raw complete changed one row");
    exec(db, "COMMIT");
  }

  std::int64_t pending_count() {
    check(sqlite3_step(pending) == SQLITE_ROW, "raw count");
    const auto n = sqlite3_column_int64(pending, 0);
    // COUNT(*) yields a single row and the step stops on it, not at the end. Without this reset
    // the statement would keep its read snapshot open.
    sqlite3_reset(pending);
    return n;
  }

  // Session id of the latest claim, set after its commit. BM_Lifecycle passes it to complete_all.
  std::string last_session;
};

double elapsed_ns(Clock::time_point start) { return static_cast<double>(Clock::now() - start); }

// ---- benchmarks ---------------------------------------------------------------------------

// One iteration takes 100,000 jobs through each path, each on a fresh database, the order
// alternating so that neither path always runs on a warmer machine.
void BM_Lifecycle(benchmark::State& state) {
  (void)jobs();
  double raw_phase[3] = {0, 0, 0};    // enqueue, claim, complete_session
  double queue_phase[3] = {0, 0, 0};
  std::int64_t n = 0;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      // With n = 0, side 0 is raw and side 1 the queue. With n = 1 the comparison flips and the
      // queue goes first.
      const bool raw_now = (side == 0) == (n % 2 == 0);
      state.PauseTiming();
      Dir dir;
      if (raw_now) {
        Raw raw(open_raw(dir));
        state.ResumeTiming();
        auto t = Clock::now();
        raw.enqueue_batch(jobs());
        raw_phase[0] += elapsed_ns(t);
        t = Clock::now();
        // The batch lives until the end of the branch, so freeing its 100,000 jobs is not part of
        // the claim time. The queue's branch does the same.
        auto batch = raw.claim_stream("encode");
        raw_phase[1] += elapsed_ns(t);
        check(batch.size() == kJobs, "raw claimed all");
        t = Clock::now();
        check(raw.complete_all(raw.last_session) == kJobs, "raw completed all");
        raw_phase[2] += elapsed_ns(t);
        state.PauseTiming();
      } else {
        QueueBackend queue(open_storage(dir));
        state.ResumeTiming();
        auto t = Clock::now();
        check(queue.enqueue_batch(jobs()).has_value(), "enqueue_batch");
        queue_phase[0] += elapsed_ns(t);
        t = Clock::now();
        auto batch = queue.claim_stream("encode");
        queue_phase[1] += elapsed_ns(t);
        check(batch && batch->size() == kJobs, "claimed all");
        t = Clock::now();
        // One claim puts one session on all its jobs, so the first job's id stands for the batch.
        // The size check above makes front() valid, and the count below confirms that the session
        // covered every job.
        auto done = queue.complete_session(batch->front().session_id, SignalStatus::Done);
        queue_phase[2] += elapsed_ns(t);
        check(done && *done == kJobs, "completed all");
        state.PauseTiming();
      }
      state.ResumeTiming();
    }
    ++n;
  }
  const double per = static_cast<double>(state.iterations()) * kJobs;
  const char* names[] = {"enqueue", "claim", "complete_session"};
  double raw_total = 0, queue_total = 0;
  for (int i = 0; i < 3; ++i) {
    // Divides the sums over all iterations, so a long iteration weighs more than it would in a
    // mean of single ratios.
    state.counters[std::string(names[i]) + "_ratio"] = queue_phase[i] / raw_phase[i];
    raw_total += raw_phase[i];
    queue_total += queue_phase[i];
  }
  state.counters["raw_ns_per_job"] = raw_total / per;
  state.counters["queue_ns_per_job"] = queue_total / per;
  state.counters["ratio_vs_raw"] = queue_total / raw_total;
  // Each job goes through both paths, hence the factor 2: one iteration counts as 200,000 items.
  state.SetItemsProcessed(state.iterations() * kJobs * 2);
}

// Per-job completion, each its own transaction, over claimed jobs on one file per path.
void BM_Complete(benchmark::State& state) {
  Dir raw_dir, queue_dir;
  Raw raw(open_raw(raw_dir));
  QueueBackend queue(open_storage(queue_dir));
  double raw_total = 0, queue_total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<QueuedJob> batch;
    // Finished jobs stay in the tables, so each iteration needs new ids: iteration 0 uses 0 to
    // 1,999, iteration 1 uses 2,000 to 3,999.
    for (int i = 0; i < kPerJobCompletes; ++i) batch.push_back(make_job(static_cast<int>(n) * kPerJobCompletes + i, "encode"));
    // Both files get the same batch, claimed before timing starts, because a completion only
    // matches rows in status 'cur'.
    raw.enqueue_batch(batch);
    (void)raw.claim_stream("encode");
    check(queue.enqueue_batch(batch).has_value(), "enqueue");
    check(queue.claim_stream("encode").has_value(), "claim");
    state.ResumeTiming();
    for (int side = 0; side < 2; ++side) {
      const bool raw_now = (side == 0) == (n % 2 == 0);
      // One pair of clock readings spans all 2,000 completions, which keeps the cost of reading
      // the clock out of the per-job figure.
      const auto t = Clock::now();
      for (const auto& j : batch) {
        if (raw_now) {
          raw.complete_one(j.id);
        } else {
          check(queue.complete(j.id, SignalStatus::Done, {}).has_value(), "complete");
        }
      }
      (raw_now ? raw_total : queue_total) += elapsed_ns(t);
    }
    ++n;
  }
  const double per = static_cast<double>(state.iterations()) * kPerJobCompletes;
  state.counters["raw_us_per_job"] = raw_total / per / 1000.0;
  state.counters["queue_us_per_job"] = queue_total / per / 1000.0;
  state.counters["ratio_vs_raw"] = queue_total / raw_total;
  state.SetItemsProcessed(state.iterations() * kPerJobCompletes * 2);
}

// A claim of 1,000 jobs and a pending count, beside 1,000,000 "done" rows and on a table
// without them. The done rows are written raw, once; each iteration's batch is removed again
// so that both tables keep their shape.
void BM_BesideDone(benchmark::State& state) {
  const bool keyed = state.range(0) != 0;
  // Both directories are keyed or both plain, so the comparison between them shows the effect of
  // the done rows and not of encryption.
  Dir big_dir(keyed), small_dir(keyed);
  {
    Raw filler(open_raw(big_dir));
    std::vector<QueuedJob> chunk;
    // Ten transactions of 100,000 rows each, which bounds the memory held by `chunk`. i + k runs
    // from 0 to 999,999, so no id repeats.
    for (int i = 0; i < kDoneRows; i += 100'000) {
      chunk.clear();
      for (int k = 0; k < 100'000; ++k) chunk.push_back(make_job(i + k, "done"));
      filler.enqueue_batch(chunk);
    }
    // enqueue_batch inserts rows as "new", so they are turned into finished ones here. There is no
    // WHERE clause: at this point the table holds nothing but these rows.
    exec(filler.db, R"(UPDATE "queuekit_jobs" SET "status" = 'done', "signal_status" = 'done', "artifacts" = '[]', )"
                    R"("session_id" = 'old')");
    // A queue that has run for a while has its log checkpointed; start both files that way.
    exec(filler.db, "PRAGMA wal_checkpoint(TRUNCATE)");
    Raw small_filler(open_raw(small_dir));
    exec(small_filler.db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // Queue and raw connection share each file, so both meet the same done rows. They take turns on
  // one thread, and each raw transaction is committed before the queue's next step.
  Raw big_raw(open_raw(big_dir)), small_raw(open_raw(small_dir));
  QueueBackend big(open_storage(big_dir)), small(open_storage(small_dir));
  std::vector<QueuedJob> batch;
  // The same 1,000 ids serve every iteration, which works because the batch is deleted after each
  // use.
  for (int i = 0; i < kClaimBatch; ++i) batch.push_back(make_job(i, "encode"));

  double big_total = 0, small_total = 0, raw_big = 0, raw_small = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      // The alternation here is between the tables, not between queue and raw: the big table goes
      // first when n is even. Within one side the queue always runs before the raw SQL.
      const bool big_now = (side == 0) == (n % 2 == 0);
      QueueBackend& q = big_now ? big : small;
      Raw& raw = big_now ? big_raw : small_raw;
      state.PauseTiming();
      check(q.enqueue_batch(batch).has_value(), "enqueue");
      state.ResumeTiming();
      const auto t = Clock::now();
      auto claimed = q.claim_stream("encode");
      auto pending = q.pending_count();
      (big_now ? big_total : small_total) += elapsed_ns(t);
      // The claim took every new job and done rows are not pending, so the count has to be 0.
      check(claimed && claimed->size() == kClaimBatch && pending && *pending == 0, "claim beside done");
      state.PauseTiming();
      // Removes only the batch, as the filler rows belong to stream "done". It also frees the ids
      // for the raw run that follows.
      exec(raw.db, R"(DELETE FROM "queuekit_jobs" WHERE "stream_id" = 'encode')");
      // The same claim and count as raw SQL, for the share that SQLite itself adds.
      raw.enqueue_batch(batch);
      const auto tr = Clock::now();
      // && runs the claim before the count. The other way round the count would be 1,000.
      check(raw.claim_stream("encode").size() == kClaimBatch && raw.pending_count() == 0, "raw claim beside done");
      (big_now ? raw_big : raw_small) += elapsed_ns(tr);
      exec(raw.db, R"(DELETE FROM "queuekit_jobs" WHERE "stream_id" = 'encode')");
      state.ResumeTiming();
    }
    ++n;
  }
  const double per = static_cast<double>(state.iterations());
  state.counters["beside_1M_done_ms"] = big_total / per / 1e6;
  state.counters["empty_table_ms"] = small_total / per / 1e6;
  state.counters["ratio_vs_empty"] = big_total / small_total;
  // The yardstick for ratio_vs_empty: if both were 1.5, the slowdown beside the done rows would
  // lie in the SQL itself, while a higher queue ratio would point to the queue's own work.
  state.counters["raw_sql_ratio_vs_empty"] = raw_big / raw_small;
}

// One refresh of a held lease, against the bare calls of one write-rename-read cycle.
void BM_LeaseAcquire(benchmark::State& state) {
  Dir dir;
  DrainLease lease(dir.path, "encode", "pid-1-0x1");
  const std::string raw_path = (dir.path / "raw.lease").string();
  const std::string raw_tmp = (dir.path / ".raw.lease.tmp").string();
  const std::string text = "pid-1-0x1\n1700000000.5";
  // The temporary file lies in the same directory as its target, so the rename stays within one
  // file system and replaces the old file in one step.
  auto raw_cycle = [&] {
    const int fd = ::open(raw_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure, so each cycle moves the full text.
    check(fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "raw write");
    ::close(fd);
    check(::rename(raw_tmp.c_str(), raw_path.c_str()) == 0, "raw rename");
    char buf[256];
    const int rd = ::open(raw_path.c_str(), O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(::read(rd, buf, sizeof buf));
    ::close(rd);
  };
  double raw_total = 0, lease_total = 0;
  double now = 1'700'000'000.0;
  std::int64_t n = 0;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool raw_now = (side == 0) == (n % 2 == 0);
      const auto t = Clock::now();
      if (raw_now) {
        raw_cycle();
      } else {
        // Time is simulated and moves on by a quarter before each refresh, so every acquire sees a
        // later moment. 0.25 is exact in binary, so the sum gathers no rounding error.
        now += 0.25;
        check(lease.acquire(now), "acquire");
      }
      (raw_now ? raw_total : lease_total) += elapsed_ns(t);
    }
    ++n;
  }
  const double per = static_cast<double>(state.iterations());
  state.counters["acquire_us"] = lease_total / per / 1000.0;
  state.counters["raw_cycle_us"] = raw_total / per / 1000.0;
  state.counters["ratio_vs_raw"] = lease_total / raw_total;
}

}  // namespace

// The count is fixed because each iteration builds two databases and moves 200,000 jobs. With
// three iterations raw goes first twice and the queue once.
BENCHMARK(BM_Lifecycle)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Complete)->Iterations(3)->Unit(benchmark::kMillisecond);
// Runs once keyed (1) and once plain (0). Sixty iterations let each table go first thirty times.
BENCHMARK(BM_BesideDone)->ArgName("keyed")->Arg(1)->Arg(0)->Iterations(60)->Unit(benchmark::kMillisecond);
// Without a fixed count the library picks the number of iterations and may call the function
// several times, each call with its own directory and lease.
BENCHMARK(BM_LeaseAcquire)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
