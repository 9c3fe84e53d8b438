// The two store-heavy commands of the command line, `status` and `retention run`, through the
// manager against the same work written directly with the sqlite3 API, on one generated store
// of 100,000 events over 50 estates and 1,000,000 metric samples over 200 dropboxes. Each
// anchor runs first and leaves its time for the ratio counter of the benchmark after it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>

#include <TimeText/time_text.hpp>

#include "manager/manager.hpp"
#include "manager/status.hpp"
#include "stats_store_gen.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One default shape feeds the generator, the report time and the retention window, so both paths
// work on the same rows and the same clock.
const stats_bench::StatsStoreShape kShape{};
// Half of the generated span: a pass removes about half of the rows.
const std::int64_t kWindowSecs = static_cast<std::int64_t>(kShape.span_secs / 2);

// Mean nanoseconds per iteration, written by the raw benchmarks and read by the manager ones. Zero
// means the anchor did not run, and the ratio counter is then left out.
double g_status_anchor_ns = 0;
double g_retention_anchor_ns = 0;

// Owns a temporary directory with one generated template store. Benchmarks work on copies, because
// generating is slow and a retention pass deletes rows.
struct Workspace {
  fs::path dir;
  std::string template_store;
  Workspace() {
    std::random_device rd;
    // The random number keeps two runs on one machine out of each other's directory.
    dir = fs::temp_directory_path() / ("tolv-mgr-bench-" + std::to_string(rd()));
    fs::create_directories(dir);
    template_store = (dir / "template.sqlite").string();
    stats_bench::generate_stats_store(template_store, kShape);
  }
  ~Workspace() {
    // The error_code overload reports failure without throwing, and an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The same name gives the same path again, so a connection to an earlier copy has to be closed
  // before the next copy is made.
  std::string fresh_copy(const std::string& name) const {
    const std::string to = (dir / name).string();
    stats_bench::copy_store(template_store, to);
    return to;
  }
};

Workspace& workspace() {
  // Built on the first call, which each benchmark makes before its loop or while timing is paused,
  // so generation stays out of the figures.
  static Workspace w;
  return w;
}

// A raw connection opened the way the storage kit opens one.
struct RawConn {
  sqlite3* db = nullptr;
  explicit RawConn(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    sqlite3_busy_timeout(db, 5000);
    // WAL mode is stored in the database file; the other three settings belong to the connection
    // and must be set at each open.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
                     "PRAGMA mmap_size=2147483648;", nullptr, nullptr, nullptr);
  }
  // sqlite3_close refuses to close while statements are open, so users of this connection finalize
  // theirs first.
  ~RawConn() { sqlite3_close(db); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // The caller owns the returned statement and must finalize it. SQL that does not compile, for
  // instance over a missing table, throws with SQLite's own message.
  sqlite3_stmt* prepare(const char* sql) const {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    return st;
  }
  std::int64_t int_of(const char* sql) const {
    sqlite3_stmt* st = prepare(sql);
    sqlite3_step(st);
    std::int64_t v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
};

std::string column_text(sqlite3_stmt* st, int i) {
  // SQL NULL comes back as a null pointer and becomes an empty string. The byte length is asked
  // for after the text, since fetching the text may convert the value.
  const unsigned char* t = sqlite3_column_text(st, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
           : std::string();
}

// The status figures gathered with plain statements, in the same steps as the manager.
tolv_mgr::StatusSurface raw_status(const RawConn& c, const std::string& path, double now) {
  tolv_mgr::StatusSurface s;
  sqlite3_stmt* mon = c.prepare("SELECT \"value\" FROM \"control\" WHERE \"key\" = ? LIMIT 1");
  sqlite3_bind_text(mon, 1, "monitoring", -1, SQLITE_STATIC);
  // A missing row counts as not monitoring, the same as a value other than "1".
  s.monitoring = sqlite3_step(mon) == SQLITE_ROW && column_text(mon, 0) == "1";
  sqlite3_finalize(mon);
  s.total_metrics = c.int_of("SELECT count(*) FROM \"metric_samples\"");

  std::vector<tolv_mgr::EventSample> events;
  sqlite3_stmt* ev = c.prepare(
      "SELECT \"row_id\", \"kind\", \"noun_type\", \"estate_row_id\", \"estate\", \"ts\", \"dropbox_id\" "
      "FROM \"event_samples\" ORDER BY \"ts\" ASC");
  while (sqlite3_step(ev) == SQLITE_ROW) {
    tolv_mgr::EventSample e;
    auto id = uuid::Uuid::parse(column_text(ev, 0));
    auto ms = time_text::parse_rfc3339_millis(column_text(ev, 5));
    // A row whose id or time does not parse is dropped here, so it is missing from the totals as
    // well as from the recent list.
    if (!id || !ms) continue;
    e.row_id = *id;
    e.kind = column_text(ev, 1);
    e.noun_type = sqlite3_column_int64(ev, 2);
    e.estate_row_id = column_text(ev, 3);
    e.estate = column_text(ev, 4);
    e.ts = static_cast<double>(*ms) / 1000.0;
    e.dropbox_id = column_text(ev, 6);
    events.push_back(std::move(e));
  }
  sqlite3_finalize(ev);

  // The maps iterate in key order, which gives both lists a fixed order. A dropbox that has metric
  // samples but no events gets no entry, as the ids come from events alone.
  std::map<std::string, std::int64_t> per_dropbox, per_estate;
  for (const auto& e : events) {
    ++per_dropbox[e.dropbox_id];
    ++per_estate[e.estate];
  }
  sqlite3_stmt* cnt = c.prepare("SELECT count(*) FROM \"metric_samples\" WHERE \"dropbox_id\" = ?");
  sqlite3_stmt* last = c.prepare(
      "SELECT \"ts\" FROM \"metric_samples\" WHERE \"dropbox_id\" = ? ORDER BY \"ts\" DESC LIMIT 1");
  for (const auto& [id, n] : per_dropbox) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying; the map key stays in place
    // until the next id is bound.
    sqlite3_bind_text(cnt, 1, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(cnt);
    const std::int64_t metrics = sqlite3_column_int64(cnt, 0);
    // A statement that has been stepped must be reset before it accepts a new binding.
    sqlite3_reset(cnt);
    if (metrics > 0) {  // the summary's newest time, as the manager's summaries read it
      sqlite3_bind_text(last, 1, id.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(last);
      benchmark::DoNotOptimize(column_text(last, 0));
      sqlite3_reset(last);
    }
    s.by_dropbox.push_back({id, metrics, n});
  }
  sqlite3_finalize(cnt);
  sqlite3_finalize(last);
  for (const auto& [estate, n] : per_estate) {
    s.by_estate.push_back({estate, 0, n});
    // Each kept event belongs to exactly one estate, the empty name included, so this sum equals
    // the number of events.
    s.total_events += n;
  }
  // Moves the events away, so the counting above has to be finished. The limit of 20 matches the
  // one passed to the manager.
  s.recent = tolv_mgr::keep_newest_first(std::move(events), 20);

  const std::int64_t page_size = c.int_of("PRAGMA page_size");
  const std::int64_t page_count = c.int_of("PRAGMA page_count");
  s.health.page_size = static_cast<std::int32_t>(page_size);
  s.health.page_count = static_cast<std::int32_t>(page_count);
  s.health.freelist_page_count = static_cast<std::int32_t>(c.int_of("PRAGMA freelist_count"));
  std::error_code ec;
  const auto wal = fs::file_size(path + "-wal", ec);
  // A WAL file is a 32-byte header followed by frames of one page plus 24 bytes. With 4096-byte
  // pages, 41,232 bytes give (41232 - 32) / 4120 = 10 frames. A missing file sets the error code
  // and counts as 0.
  s.health.wal_frame_count =
      static_cast<std::uint32_t>(!ec && wal >= 33 ? (wal - 32) / static_cast<std::uintmax_t>(page_size + 24) : 0);
  // Multiplied in 64 bits: 600,000 pages of 4096 bytes already exceed the 32-bit range.
  s.health.size_bytes = page_size * page_count;
  s.health.checked_at = static_cast<std::int64_t>(now);
  return s;
}

tolv_mgr::StatsConfig config_for(const std::string& path) {
  tolv_mgr::StatsConfig c;
  c.store_path = path;
  c.retention_window_secs = kWindowSecs;
  return c;
}

void BM_StatusRawAnchor(benchmark::State& state) {
  const std::string path = workspace().fresh_copy("status-raw.sqlite");
  {
    tolv_mgr::Manager seed(config_for(path));  // same seeded state as the manager's run
    if (!seed.open_store()) state.SkipWithError("open failed");
  }
  // The seeding manager is gone by now, so this is the only connection during the timed loop.
  RawConn c(path);
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    std::string text = tolv_mgr::render_status_report(raw_status(c, path, kShape.now));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  g_status_anchor_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                       static_cast<double>(state.iterations());
  state.counters["report_bytes"] = static_cast<double>(bytes);
}

void BM_StatusManager(benchmark::State& state) {
  const std::string path = workspace().fresh_copy("status-mgr.sqlite");
  tolv_mgr::Manager m(config_for(path));
  if (auto r = m.open_store(); !r) {
    state.SkipWithError(r.error().structural().c_str());
    return;
  }
  // The two paths must print the same report before their times mean anything.
  {
    RawConn c(path);
    auto surface = m.status_surface(kShape.now, 20);
    // Cuts the report before the health section, so page and log figures are not compared. Without
    // that heading, find returns npos and the whole text is kept.
    auto figures = [](const std::string& report) { return report.substr(0, report.find("  store health:")); };
    if (!surface || figures(tolv_mgr::render_status_report(*surface)) !=
                        figures(tolv_mgr::render_status_report(raw_status(c, path, kShape.now)))) {
      state.SkipWithError("manager and raw reports differ");
      return;
    }
  }
  const auto start = Clock::now();
  for (auto _ : state) {
    auto surface = m.status_surface(kShape.now, 20);
    if (!surface) state.SkipWithError("status failed");
    std::string text = tolv_mgr::render_status_report(*surface);
    benchmark::DoNotOptimize(text);
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  // A ratio of 1.2 means the manager takes 20% longer than the plain statements.
  if (g_status_anchor_ns > 0) state.counters["ratio_vs_raw"] = ns / g_status_anchor_ns;
}

void BM_RetentionRawAnchor(benchmark::State& state) {
  double total_ns = 0;
  std::int64_t removed = 0;
  for (auto _ : state) {
    // Each iteration needs an untouched copy, since the pass deletes what it measures. Copying,
    // seeding and opening stay outside both clocks.
    state.PauseTiming();
    const std::string path = workspace().fresh_copy("retention-raw.sqlite");
    {
      tolv_mgr::Manager seed(config_for(path));
      if (!seed.open_store()) state.SkipWithError("open failed");
    }
    auto c = std::make_unique<RawConn>(path);
    state.ResumeTiming();
    const auto start = Clock::now();
    // The comparison is between strings, which follows time order only while the cutoff and the
    // stored times share one format.
    const std::string cutoff = time_text::format_iso_millis(kShape.now - static_cast<double>(kWindowSecs));
    // Reset so that the counter shows the rows of one pass and not the sum over the iterations.
    removed = 0;
    for (const char* sql : {"DELETE FROM \"metric_samples\" WHERE \"ts\" < ?", "DELETE FROM \"event_samples\" WHERE \"ts\" < ?"}) {
      sqlite3_stmt* del = c->prepare(sql);
      sqlite3_bind_text(del, 1, cutoff.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(del);
      // Read before the upsert below, which would replace the change count with its own.
      removed += sqlite3_changes(c->db);
      sqlite3_finalize(del);
      // Runs after each delete, so the second round overwrites the first one's row. With no
      // explicit transaction, each delete and each upsert commits by itself.
      sqlite3_stmt* put = c->prepare(
          "INSERT INTO \"control\" (\"key\", \"value\") VALUES ('retention_cutoff', ?) "
          "ON CONFLICT(\"key\") DO UPDATE SET \"value\" = excluded.\"value\"");
      sqlite3_bind_text(put, 1, cutoff.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(put);
      sqlite3_finalize(put);
    }
    total_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    state.PauseTiming();
    // Closing the last connection to a WAL database can trigger a checkpoint, so it happens while
    // paused, and before the next iteration copies to the same path.
    c.reset();
    state.ResumeTiming();
  }
  g_retention_anchor_ns = total_ns / static_cast<double>(state.iterations());
  state.counters["rows_removed"] = static_cast<double>(removed);
}

void BM_RetentionManager(benchmark::State& state) {
  double total_ns = 0;
  std::uint64_t removed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = workspace().fresh_copy("retention-mgr.sqlite");
    auto m = std::make_unique<tolv_mgr::Manager>(config_for(path));
    if (!m->open_store()) state.SkipWithError("open failed");
    state.ResumeTiming();
    const auto start = Clock::now();
    auto r = m->retention_pass(kShape.now);
    // The elapsed time is taken before the result is examined, so error handling is not part of
    // it.
    total_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (!r) state.SkipWithError(r.error().structural().c_str());
    removed = r.value_or(0);
    state.PauseTiming();
    // Destroyed while paused, so closing the store is not timed, matching the raw run.
    m.reset();
    state.ResumeTiming();
  }
  const double ns = total_ns / static_cast<double>(state.iterations());
  state.counters["rows_removed"] = static_cast<double>(removed);
  if (g_retention_anchor_ns > 0) state.counters["ratio_vs_raw"] = ns / g_retention_anchor_ns;
}

// Benchmarks run in the order registered here, so each anchor must stay ahead of the one that
// divides by its time.
BENCHMARK(BM_StatusRawAnchor)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StatusManager)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RetentionRawAnchor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RetentionManager)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
