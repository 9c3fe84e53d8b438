// The read views of the manager (server, configuration, events, estates) against the same reads
// written directly with the sqlite3 API, on one generated store of 100,000 events and 1,000,000
// metric samples over 200 dropboxes. Each view's time covers building its JSON document; each
// anchor covers the raw reads and the decoding of their rows. An anchor runs before its view and
// leaves its time for the view's ratio counter.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include <TimeText/time_text.hpp>
#include <platform/net.hpp>

#include "manager/manager.hpp"
#include "stats_store_gen.hpp"
#include "views/event_views.hpp"
#include "views/metric_reads.hpp"
#include "views/server_views.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Server metrics every few minutes from one process over the generated span, taken out of the
// generator's million so the store still holds 1,000,000 samples.
constexpr int kServerSamplesPerName = 4000;
// Adding or removing a name here changes how many rows add_server_metrics inserts, so the factor 5
// in shape() has to change with it.
const char* const kExtraServerMetrics[] = {"server.rss_mb", "server.cpu_user_ms", "server.rpc_count",
                                           "server.connections", "server.proto_version"};

stats_bench::StatsStoreShape shape() {
  stats_bench::StatsStoreShape s;
  // The generator makes 1,000,000 - 4,000 * 5 = 980,000 samples and add_server_metrics inserts the
  // other 20,000.
  s.metric_samples = 1000000 - kServerSamplesPerName * 5;
  return s;
}

// Mean nanoseconds per iteration, keyed by view name: anchor() writes an entry and ratio() reads
// it, so both sides must spell the key alike.
std::map<std::string, double> g_anchor_ns;

// Runs one or more statements whose rows don't matter. The message belongs to SQLite, so it is
// copied before sqlite3_free and the copy travels in the exception.
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

void add_server_metrics(const std::string& path, const stats_bench::StatsStoreShape& s) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // One transaction holds all 20,000 inserts; without it each insert would commit by itself and
  // setup would be far slower.
  exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO metric_samples (row_id, name, value, tags, ts, dropbox_id) VALUES (?,?,?,?,?,?)",
                     -1, &st, nullptr);
  for (const char* name : kExtraServerMetrics) {
    for (int i = 0; i < kServerSamplesPerName; ++i) {
      const std::string id = uuid::Uuid::new_v4().to_upper_string();
      // Spreads the samples evenly and ends exactly on s.now: i = 0 lies one 4,000th of the span
      // after its start, and i = 3,999 adds the whole span back.
      const std::string ts =
          time_text::format_iso_millis(s.now - s.span_secs + s.span_secs * (i + 1) / kServerSamplesPerName);
      const std::string tags = std::string(name) == "server.proto_version" ? "{\"version\":\"3\"}" : "{}";
      // SQLite copies id, tags and ts because bindings survive sqlite3_reset while these strings
      // end with the iteration. The name and the dropbox id are literals that outlive the
      // statement, so they are bound without a copy.
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, name, -1, SQLITE_STATIC);
      sqlite3_bind_double(st, 3, 100.0 * i);
      sqlite3_bind_text(st, 4, tags.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 5, ts.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 6, "dropbox-server", -1, SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      // A statement that has been stepped must be reset before it takes new bindings, or the next
      // round's binds are refused.
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  // The checkpoint has to follow the COMMIT, since it cannot run inside an open write transaction.
  // With a write-ahead log it moves the rows into the main file and empties the log, so later
  // reads need not look there.
  exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

// A port on 127.0.0.1 that nothing listens on: the estates view's daemon request is refused.
std::uint16_t closed_port() {
  // Port 0 lets the system choose a free port, and local_port() tells which one it chose.
  auto l = platform::tcp_listen("127.0.0.1", 0);
  if (!l) throw std::runtime_error(l.error().text);
  return l->local_port();
}

// Owns everything the benchmarks share: a temporary directory, the generated store in it, a
// manager opened on that store and a daemon client. The store is filled completely before the
// manager opens it.
struct Workspace {
  fs::path dir;
  std::string store;
  std::unique_ptr<tolv_mgr::Manager> manager;
  std::unique_ptr<tolv_mgr::OvraDaemonClient> daemon;

  Workspace() {
    std::random_device rd;
    // The random suffix keeps runs on the same machine from sharing a directory.
    dir = fs::temp_directory_path() / ("tolv-views-bench-" + std::to_string(rd()));
    fs::create_directories(dir);
    store = (dir / "stats.sqlite").string();
    stats_bench::generate_stats_store(store, shape());
    // Both calls get an equal shape, so the added server samples use the same end time and span as
    // the generated ones.
    add_server_metrics(store, shape());
    tolv_mgr::StatsConfig c;
    c.store_path = store;
    manager = std::make_unique<tolv_mgr::Manager>(c);
    if (auto r = manager->open_store(); !r) throw std::runtime_error(r.error().structural());
    tolv_mgr::DaemonClientOptions o;
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    // The lambda holds its own copy of base because it can be called after this constructor has
    // returned. It answers for one variable and reports any other as unset, whatever the process
    // environment holds.
    o.env = [base](std::string_view name) -> std::optional<std::string> {
      if (name == tolv_mgr::kDaemonApiBaseVar) return base;
      return std::nullopt;
    };
    daemon = std::make_unique<tolv_mgr::OvraDaemonClient>(o);
  }
  ~Workspace() {
    // Members are destroyed only after this body, so the manager is released by hand before its
    // store file is deleted. The error_code overload keeps a failed removal from throwing out of
    // the destructor.
    manager.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Workspace& workspace() {
  // Built on the first call and then shared until the program exits. Benchmarks call this before
  // timed(), so generating the store is never part of a measurement.
  static Workspace w;
  return w;
}

// ---- the raw reads ------------------------------------------------------------------------------

struct RawConn {
  sqlite3* db = nullptr;
  explicit RawConn(const std::string& path) {
    // Without SQLITE_OPEN_CREATE a wrong path does not leave a new, empty database behind.
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
    // The manager has the same file open, so a locked database is retried for up to 5 seconds
    // instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    // Asks for up to 2 GiB of the file to be memory-mapped, so that pages are read through the
    // mapping instead of being copied by read calls.
    exec(db, "PRAGMA mmap_size=2147483648");
  }
  // sqlite3_close refuses to close a connection that still has statements, so every statement from
  // prepare() must be finalized before this object goes out of scope.
  ~RawConn() { sqlite3_close(db); }
  // A copy would close the same handle a second time.
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // The caller owns the returned statement and must finalize it.
  sqlite3_stmt* prepare(const std::string& sql) const {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    return st;
  }
  std::int64_t int_of(const char* sql) const {
    sqlite3_stmt* st = prepare(sql);
    sqlite3_step(st);
    const std::int64_t v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
};

// Copies the value, so it stays valid after the next step or reset. The text is fetched before its
// byte count because fetching may convert the value and change its length; NULL becomes an empty
// string.
std::string column_text(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
           : std::string();
}

bool raw_monitoring(const RawConn& c) {
  sqlite3_stmt* st = c.prepare("SELECT \"value\" FROM \"control\" WHERE \"key\" = 'monitoring' LIMIT 1");
  // A missing row counts as off, as does any value other than "1"; the column is read only when
  // there is a row.
  const bool on = sqlite3_step(st) == SQLITE_ROW && column_text(st, 0) == "1";
  sqlite3_finalize(st);
  return on;
}

std::vector<tolv_mgr::EventSample> raw_events(const RawConn& c) {
  std::vector<tolv_mgr::EventSample> events;
  sqlite3_stmt* st = c.prepare(
      "SELECT \"row_id\", \"kind\", \"noun_type\", \"estate_row_id\", \"estate\", \"ts\", \"dropbox_id\" "
      "FROM \"event_samples\" ORDER BY \"ts\" ASC");
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto id = uuid::Uuid::parse(column_text(st, 0));
    auto ms = time_text::parse_rfc3339_millis(column_text(st, 5));
    // A row whose id or timestamp does not parse is left out, so the result can be shorter than
    // the table.
    if (!id || !ms) continue;
    tolv_mgr::EventSample e;
    e.row_id = *id;
    e.kind = column_text(st, 1);
    e.noun_type = sqlite3_column_int64(st, 2);
    e.estate_row_id = column_text(st, 3);
    e.estate = column_text(st, 4);
    // Milliseconds become fractional seconds: 1,500 gives 1.5.
    e.ts = static_cast<double>(*ms) / 1000.0;
    e.dropbox_id = column_text(st, 6);
    events.push_back(std::move(e));
  }
  sqlite3_finalize(st);
  return events;
}

// Rows of (row_id, name, value, tags, ts, dropbox_id) decoded as the stats store decodes them.
std::vector<tolv_mgr::MetricSample> decode_metric_rows(sqlite3_stmt* st) {
  // The columns are read by position, so each SELECT passed here must keep this order. The
  // statement remains the caller's to finalize.
  std::vector<tolv_mgr::MetricSample> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto id = uuid::Uuid::parse(column_text(st, 0));
    auto ms = time_text::parse_rfc3339_millis(column_text(st, 4));
    if (!id || !ms) continue;
    tolv_mgr::MetricSample m;
    m.row_id = *id;
    m.name = column_text(st, 1);
    m.value = sqlite3_column_double(st, 2);
    m.tags = tolv_mgr::decode_tags(column_text(st, 3));
    m.ts = static_cast<double>(*ms) / 1000.0;
    m.dropbox_id = column_text(st, 5);
    out.push_back(std::move(m));
  }
  return out;
}

// Every sample of the names in time order, by one pass over the table and a sort.
std::vector<tolv_mgr::MetricSample> raw_metric_samples(const RawConn& c, const std::vector<std::string>& names) {
  // NOT INDEXED forbids an index lookup by name or time, which forces the single table pass; the
  // rowid breaks ties between equal timestamps so the order is fixed.
  std::string sql =
      "SELECT \"row_id\", \"name\", \"value\", \"tags\", \"ts\", \"dropbox_id\" FROM \"metric_samples\" "
      "NOT INDEXED WHERE \"name\" IN (";
  // Writes one placeholder per name, so three names give "?, ?, ?".
  for (std::size_t i = 0; i < names.size(); ++i) sql += i ? ", ?" : "?";
  sql += ") ORDER BY \"ts\" ASC, \"rowid\" ASC";
  sqlite3_stmt* st = c.prepare(sql);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Parameters count from 1. The names are not copied, which holds because the vector outlives
    // the statement.
    sqlite3_bind_text(st, static_cast<int>(i) + 1, names[i].c_str(), -1, SQLITE_STATIC);
  }
  auto out = decode_metric_rows(st);
  sqlite3_finalize(st);
  return out;
}

// The newest sample per (dropbox, name) in one statement: one index probe per pair.
std::vector<tolv_mgr::MetricSample> raw_latest(const RawConn& c, const std::vector<std::string>& names,
                                               const std::vector<std::string>& dropboxes) {
  // Builds two small tables of numbered values: two dropboxes and one name give d as (0, ?), (1,
  // ?) and n as (0, ?). Both lists must be non-empty, because VALUES with no row is a syntax error
  // and prepare() would throw.
  std::string sql = "WITH d(i, id) AS (VALUES ";
  for (std::size_t i = 0; i < dropboxes.size(); ++i) sql += (i ? ", (" : "(") + std::to_string(i) + ", ?)";
  sql += "), n(j, name) AS (VALUES ";
  for (std::size_t j = 0; j < names.size(); ++j) sql += (j ? ", (" : "(") + std::to_string(j) + ", ?)";
  // CROSS JOIN makes SQLite loop over d outside and n inside. For each pair the subquery finds the
  // newest rowid; a pair without samples yields NULL, matches nothing and is absent from the
  // result. Ordering by d.i and n.j restores the order of the caller's lists.
  sql +=
      ") SELECT m.row_id, m.name, m.value, m.tags, m.ts, m.dropbox_id FROM d CROSS JOIN n JOIN metric_samples m "
      "ON m.rowid = (SELECT rowid FROM metric_samples WHERE name = n.name AND dropbox_id = d.id "
      "ORDER BY ts DESC LIMIT 1) ORDER BY d.i, n.j";
  sqlite3_stmt* st = c.prepare(sql);
  // Parameters are numbered as they appear in the text, dropboxes first: with 2 dropboxes and 3
  // names, the names take 3 to 5.
  int p = 1;
  for (const auto& id : dropboxes) sqlite3_bind_text(st, p++, id.c_str(), -1, SQLITE_STATIC);
  for (const auto& n : names) sqlite3_bind_text(st, p++, n.c_str(), -1, SQLITE_STATIC);
  auto out = decode_metric_rows(st);
  sqlite3_finalize(st);
  return out;
}

// The distinct ids in sorted order, cut to the limit; a cut therefore keeps the lowest ids, not
// the most recently active ones.
std::vector<std::string> dropboxes_of(const std::vector<tolv_mgr::EventSample>& events, std::size_t limit) {
  std::set<std::string> ids;
  for (const auto& e : events) ids.insert(e.dropbox_id);
  std::vector<std::string> out(ids.begin(), ids.end());
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::vector<std::string> server_names() {
  return {tolv_mgr::kServerMetricCatalogue.begin(), tolv_mgr::kServerMetricCatalogue.end()};
}

std::vector<std::string> queue_names() {
  return {tolv_mgr::kQueueMetricCatalogue.begin(), tolv_mgr::kQueueMetricCatalogue.end()};
}

// ---- benchmarks ---------------------------------------------------------------------------------

// Runs `once` a first time untimed (the first reads through a connection fault the file's pages
// into its mapping, which would otherwise land on the first of very few iterations), then times
// the loop; the mean time of one iteration in nanoseconds.
template <class F>
double timed(benchmark::State& state, F&& once) {
  once();
  const auto start = Clock::now();
  // The clock is read here because the ratio needs the mean inside the program: 3 iterations in
  // 6,000,000 ns give 2,000,000.
  for (auto _ : state) once();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(state.iterations());
}

// The library may call a benchmark several times while it settles the iteration count; each call
// overwrites the entry, so the last one stands.
void anchor(const std::string& view, double ns) { g_anchor_ns[view] = ns; }

// An anchor of 2 ms and a view of 3 ms give 1.5, so values above 1 mean slower than the raw read.
// With no anchor recorded, for example when a filter left it out, the counter is omitted.
void ratio(benchmark::State& state, const std::string& view, double ns) {
  auto it = g_anchor_ns.find(view);
  if (it != g_anchor_ns.end() && it->second > 0) state.counters["ratio_vs_raw"] = ns / it->second;
}

// Serializes the payload inside the timed call, so JSON building counts towards the view. A failed
// result marks the benchmark as skipped with its error text.
template <class P>
void consume(benchmark::State& state, const tolv_mgr::ResidentResult<P>& p) {
  if (!p) {
    state.SkipWithError(p.error().structural().c_str());
    return;
  }
  std::string doc = p->to_json();
  benchmark::DoNotOptimize(doc);
}

void BM_ConfigRawAnchor(benchmark::State& state) {
  RawConn c(workspace().store);
  anchor("config", timed(state, [&] { benchmark::DoNotOptimize(raw_monitoring(c)); }));
}

void BM_ConfigView(benchmark::State& state) {
  auto& m = *workspace().manager;
  ratio(state, "config", timed(state, [&] { consume(state, tolv_mgr::config_payload(m)); }));
}

void BM_EventsRawAnchor(benchmark::State& state) {
  RawConn c(workspace().store);
  // Every event row is read and decoded before all but 100 are dropped, so the cost follows the
  // table size, not the limit.
  anchor("events", timed(state, [&] { benchmark::DoNotOptimize(tolv_mgr::keep_newest_first(raw_events(c), 100)); }));
}

void BM_EventsView(benchmark::State& state) {
  auto& m = *workspace().manager;
  ratio(state, "events",
        timed(state, [&] { consume(state, tolv_mgr::events_payload(m, tolv_mgr::kEventsViewLimit)); }));
}

void BM_ServerRawAnchor(benchmark::State& state) {
  RawConn c(workspace().store);
  // Both per-dropbox statements are prepared once, outside the timing, and reused for each id and
  // iteration.
  sqlite3_stmt* cnt = c.prepare("SELECT count(*) FROM \"metric_samples\" WHERE \"dropbox_id\" = ?");
  sqlite3_stmt* last =
      c.prepare("SELECT \"ts\" FROM \"metric_samples\" WHERE \"dropbox_id\" = ? ORDER BY \"ts\" DESC LIMIT 1");
  std::size_t samples = 0;
  anchor("server", timed(state, [&] {
           benchmark::DoNotOptimize(raw_monitoring(c));
           benchmark::DoNotOptimize(c.int_of("SELECT count(*) FROM \"metric_samples\""));
           auto events = raw_events(c);
           // Page size times page count is the database size in bytes: 4,096 * 1,000 is 4,096,000.
           benchmark::DoNotOptimize(c.int_of("PRAGMA page_size") * c.int_of("PRAGMA page_count"));
           benchmark::DoNotOptimize(c.int_of("PRAGMA freelist_count"));
           auto metrics = raw_metric_samples(c, server_names());
           samples = metrics.size();
           // SIZE_MAX means no cut. The ids come from the events, so a dropbox that only has
           // metric samples is not visited.
           for (const auto& id : dropboxes_of(events, SIZE_MAX)) {
             sqlite3_bind_text(cnt, 1, id.c_str(), -1, SQLITE_STATIC);
             sqlite3_step(cnt);
             const std::int64_t n = sqlite3_column_int64(cnt, 0);
             sqlite3_reset(cnt);
             // With no samples there is no newest timestamp to fetch, so the second lookup is
             // skipped.
             if (n > 0) {
               sqlite3_bind_text(last, 1, id.c_str(), -1, SQLITE_STATIC);
               sqlite3_step(last);
               benchmark::DoNotOptimize(column_text(last, 0));
               sqlite3_reset(last);
             }
           }
         }));
  sqlite3_finalize(cnt);
  sqlite3_finalize(last);
  state.counters["catalogue_samples"] = static_cast<double>(samples);
}

void BM_ServerView(benchmark::State& state) {
  auto& m = *workspace().manager;
  // Uses the generator's own end time instead of the system clock, so the result does not depend
  // on the day the benchmark runs.
  const double now = stats_bench::StatsStoreShape{}.now;
  ratio(state, "server", timed(state, [&] { consume(state, tolv_mgr::server_payload(m, now, 3600)); }));
}

void BM_EstatesRawAnchor(benchmark::State& state) {
  RawConn c(workspace().store);
  std::size_t latest = 0;
  anchor("estates", timed(state, [&] {
           auto events = raw_events(c);
           // The events have to be read first, because they supply the dropbox ids that the latest
           // values are looked up for.
           auto values = raw_latest(c, queue_names(), dropboxes_of(events, tolv_mgr::kEstatesViewDropboxLimit));
           latest = values.size();
           benchmark::DoNotOptimize(values);
         }));
  state.counters["latest_values"] = static_cast<double>(latest);
}

void BM_EstatesView(benchmark::State& state) {
  auto& w = workspace();
  // The time of estates_payload includes its use of the daemon client, for which the raw anchor
  // has no counterpart.
  ratio(state, "estates", timed(state, [&] { consume(state, tolv_mgr::estates_payload(*w.manager, *w.daemon)); }));
}

// The queue-metric read alone: the grouped statement against one row-store query per pair.
std::vector<std::string> first_dropboxes() {
  // Uses a short-lived connection of its own; callers run this before timed(), so the event scan
  // stays out of their figures.
  RawConn c(workspace().store);
  return dropboxes_of(raw_events(c), tolv_mgr::kEstatesViewDropboxLimit);
}

void BM_LatestValuesRawAnchor(benchmark::State& state) {
  RawConn c(workspace().store);
  const auto dropboxes = first_dropboxes();
  anchor("latest", timed(state, [&] { benchmark::DoNotOptimize(raw_latest(c, queue_names(), dropboxes)); }));
}

void BM_LatestValuesGrouped(benchmark::State& state) {
  auto store = *workspace().manager->store();
  const auto dropboxes = first_dropboxes();
  ratio(state, "latest", timed(state, [&] {
          auto v = tolv_mgr::latest_metric_values_grouped(store, queue_names(), dropboxes);
          if (!v) state.SkipWithError("grouped read failed");
          benchmark::DoNotOptimize(v);
        }));
}

void BM_LatestValuesPerPair(benchmark::State& state) {
  auto store = *workspace().manager->store();
  const auto dropboxes = first_dropboxes();
  // Shares the "latest" anchor with the grouped benchmark, so the two ratios can be compared
  // directly.
  ratio(state, "latest", timed(state, [&] {
          auto v = store.latest_metric_values(queue_names(), dropboxes);
          if (!v) state.SkipWithError("per-pair read failed");
          benchmark::DoNotOptimize(v);
        }));
}

// The server view's catalogue read alone: one table pass against the row store's walk of the
// time index (the statement StatsStore::metric_samples issues).
void BM_CatalogueSamplesRawAnchor(benchmark::State& state) {
  RawConn c(workspace().store);
  anchor("catalogue", timed(state, [&] { benchmark::DoNotOptimize(raw_metric_samples(c, server_names())); }));
}

void BM_CatalogueSamplesScan(benchmark::State& state) {
  auto store = *workspace().manager->store();
  ratio(state, "catalogue", timed(state, [&] {
          auto v = tolv_mgr::metric_samples_by_scan(store, server_names());
          if (!v) state.SkipWithError("scan failed");
          benchmark::DoNotOptimize(v);
        }));
}

void BM_CatalogueSamplesRowStore(benchmark::State& state) {
  auto store = *workspace().manager->store();
  // Divides by the same "catalogue" anchor as the scan benchmark, which puts both ways of reading
  // on one scale.
  ratio(state, "catalogue", timed(state, [&] {
          auto v = store.metric_samples(server_names(), std::nullopt, std::nullopt);
          if (!v) state.SkipWithError("row-store read failed");
          benchmark::DoNotOptimize(v);
        }));
}

void BM_LexiconView(benchmark::State& state) {
  // Needs neither the store nor an anchor, so it uses the plain loop and reports no ratio.
  for (auto _ : state) benchmark::DoNotOptimize(tolv_mgr::lexicon_payload().to_json());
}

// Benchmarks run in the order registered here, so an anchor must stay above every benchmark that
// reads its entry. The unit only affects how times are printed; ratios are computed from
// nanoseconds.
BENCHMARK(BM_ConfigRawAnchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfigView)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventsRawAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerRawAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstatesRawAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstatesView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatestValuesRawAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatestValuesGrouped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatestValuesPerPair)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueSamplesRawAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueSamplesScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueSamplesRowStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LexiconView)->Unit(benchmark::kMicrosecond);

}  // namespace

// Expands to main(), which has to be outside the unnamed namespace to be the program's entry
// point.
BENCHMARK_MAIN();
