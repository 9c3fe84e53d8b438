// Estate coordinator benchmarks: provisioning against plain SQL, the admin plane's latency while
// an estate drains and is destroyed, destroy of a large estate, idle cost and memory of many
// estates, two estates ingesting side by side, the end-to-end drain through `serve`, and destroy
// during a large job or first batch and the wipe of a drain-filled estate against an anchor program.
// Anchors run first in the same binary and leave their figures for the ratio counters.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "CanonJson/json.hpp"
#include "DezaradudIrodo/splitmix.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "host/estate_registry.hpp"
#include "platform/clock.hpp"
#include "platform/memory.hpp"
#include "english_texts.hpp"
#include "serve_harness.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using host_test::ServeProcess;
using platform::TempDir;

double ms_since(Clock::time_point a) { return std::chrono::duration<double, std::milli>(Clock::now() - a).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double rss_mb() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

const char* kWords[] = {"alpha",   "beta",    "gamma",   "delta",   "epsilon", "river",  "mountain", "signal",
                        "harvest", "lantern", "archive", "compass", "meadow",  "quartz", "thunder",  "velvet",
                        "orbit",   "pillar",  "garden",  "engine",  "marble",  "falcon", "harbor",   "ember"};

// Two sentences of ordinary words and one word of its own, as a producer's text.
std::string text_of(dezaradud_irodo::SplitMix64& rng, std::uint64_t unique) {
  std::string s;
  for (int sentence = 0; sentence < 2; ++sentence) {
    for (int w = 0; w < 12; ++w) {
      s += kWords[rng.next() % std::size(kWords)];
      s += ' ';
    }
    s += "w" + std::to_string(unique) + ". ";
  }
  return s;
}

// A connection to a keyed estate file, opened as another process would open it.
class Keyed {
 public:
  explicit Keyed(const fs::path& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (!dovizidiriz_odi::open_keyed_connection(db_, path.string())) throw std::runtime_error("key " + path.string());
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Keyed() { sqlite3_close_v2(db_); }
  Keyed(const Keyed&) = delete;
  Keyed& operator=(const Keyed&) = delete;
  sqlite3* db() const { return db_; }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw std::runtime_error(m + " in " + sql.substr(0, 200));
    }
  }
  std::int64_t count(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return n;
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in " + sql);
    }
    return st;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The producer of the README: IngestJobs inserted with plain SQL into an estate's queue.
class Producer {
 public:
  explicit Producer(const fs::path& queue) : db_(queue) {}
  // Queues `n` jobs of synthetic text in one transaction.
  void put(std::size_t n, std::uint64_t salt) {
    dezaradud_irodo::SplitMix64 rng(salt);
    std::vector<std::pair<std::string, std::string>> jobs;
    for (std::size_t i = 0; i < n; ++i) {
      jobs.emplace_back(fmt::format("src-{}-{}", salt, i % 50), text_of(rng, salt * 1000000 + i));
    }
    put(jobs);
  }
  // Queues (source id, text) jobs in one transaction, in their order.
  void put(std::span<const std::pair<std::string, std::string>> jobs) {
    sqlite3_stmt* st = db_.prepare(
        R"(INSERT INTO "queuekit_jobs" ("id","stream_id","physical_time","logical_count","node_id","priority","status","payload","extensions") VALUES (?1,'encode',?2,?3,7,50,'new',?4,'{}'))");
    db_.exec("BEGIN IMMEDIATE");
    for (const auto& [source, text] : jobs) {
      const std::string id = uuid::Uuid::new_v4().to_string();
      std::string payload = R"({"sourceID":)";
      canon_json::write_json_string(source, payload);
      payload += R"(,"text":)";
      canon_json::write_json_string(text, payload);
      payload += R"(,"capturedAtISO8601":"2024-01-02T03:04:05.000Z"})";
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, platform::unix_now_millis());
      sqlite3_bind_int64(st, 3, seq_++);
      sqlite3_bind_blob(st, 4, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_.db()));
      sqlite3_reset(st);
    }
    db_.exec("COMMIT");
    sqlite3_finalize(st);
    queued_ += static_cast<std::int64_t>(jobs.size());
  }
  std::int64_t finished() {
    return db_.count(R"(SELECT count(*) FROM "queuekit_jobs" WHERE "status" IN ('done','blocked'))");
  }
  // Waits until every queued job is finished, or `limit` passed; false on the limit.
  bool wait_all(std::chrono::seconds limit = std::chrono::seconds(600)) {
    const auto end = Clock::now() + limit;
    while (finished() < queued_) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::int64_t queued() const { return queued_; }

 private:
  Keyed db_;
  std::int64_t queued_ = 0;
  std::int64_t seq_ = 0;
};

fs::path queue_of(const fs::path& db) { return db.parent_path() / (db.stem().string() + ".queue.sqlite"); }

std::set<fs::path> estate_files(const fs::path& dir) {
  std::set<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const auto n = e.path().filename().string();
    if (n.ends_with(".sqlite") && !n.ends_with(".queue.sqlite") && !n.starts_with("import-shard-")) out.insert(e.path());
  }
  return out;
}

std::int64_t chunk_count(const fs::path& db) { return Keyed(db).count(R"(SELECT count(*) FROM "chunks")"); }

// ---- in-process estates through the host's registry --------------------------------------------

tolv_mgr::EstateAdminRequest glk_request(std::string name) {
  tolv_mgr::EstateAdminRequest r;
  r.estate_name = std::move(name);
  r.kind = "GLK";
  r.backend = "SQLite";
  r.sync_mode = "None";
  r.owner = "bench";
  return r;
}

struct Hosted {
  std::string uuid;
  std::string name;
  fs::path db;
};

// Provisions a keyed GLK SQLite estate and finds its database file.
Hosted provision(tolv_mgr::EstateRegistry& reg, const std::string& name) {
  const auto before = estate_files(reg.estates_dir());
  auto r = reg.provision(glk_request(name), 0);
  if (!r) throw std::runtime_error(r.error().display());
  Hosted h{*r->estate_uuid, name, {}};
  for (const auto& f : estate_files(reg.estates_dir())) {
    if (!before.contains(f)) h.db = f;
  }
  return h;
}

void destroy(tolv_mgr::EstateRegistry& reg, const Hosted& h) {
  auto r = reg.destroy(tolv_mgr::EstateLifecycleRequest{h.uuid, h.name});
  if (!r) throw std::runtime_error(r.error().display());
}

// ---- 1. provisioning --------------------------------------------------------------------------

// The tables and indexes a GLK estate's database holds, and its seven charter drawers.
struct Template {
  std::vector<std::string> ddl;
  std::vector<std::vector<std::pair<int, std::string>>> drawers;  // (type, bytes) per column
  std::size_t columns = 0;
  std::string insert;  // the drawer insert, up to its values
};

Template read_template() {
  TempDir dir("coord-bench");
  auto reg = tolv_mgr::EstateRegistry::create(dir.path() / "estates");
  const Hosted h = provision(reg, "Template");
  Template t;
  {
    Keyed k(h.db);
    sqlite3_stmt* st = k.prepare(
        "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' ORDER BY "
        "type = 'index', rowid");
    while (sqlite3_step(st) == SQLITE_ROW) t.ddl.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    // The stored columns only: the generated ones follow from them.
    std::string columns;
    st = k.prepare(R"(SELECT name FROM pragma_table_xinfo('drawers') WHERE hidden = 0)");
    while (sqlite3_step(st) == SQLITE_ROW) {
      columns += fmt::format("{}\"{}\"", columns.empty() ? "" : ",", reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
    t.insert = fmt::format(R"(INSERT INTO "drawers" ({}) VALUES ()", columns);
    st = k.prepare(fmt::format(R"(SELECT {} FROM "drawers")", columns));
    t.columns = static_cast<std::size_t>(sqlite3_column_count(st));
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto& row = t.drawers.emplace_back();
      for (int c = 0; c < static_cast<int>(t.columns); ++c) {
        const int type = sqlite3_column_type(st, c);
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, c));
        row.emplace_back(type, p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, c))) : "");
      }
    }
    sqlite3_finalize(st);
  }
  destroy(reg, h);
  return t;
}

double g_plain_provision_p50_ms = 0;

// The anchor: a new keyed database with the same tables and indexes and the seven charter
// drawer rows, by plain SQL in one transaction.
void BM_ProvisionAnchorPlainSql(benchmark::State& state) {
  const Template t = read_template();
  TempDir dir("coord-bench");
  (void)dovizidiriz_odi::load_or_create_install_key(dir.path());
  std::string insert = t.insert;
  for (std::size_t c = 0; c < t.columns; ++c) insert += c ? ",?" : "?";
  insert += ")";
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      Keyed k(dir.path() / fmt::format("anchor-{}.sqlite", n++));
      k.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; BEGIN IMMEDIATE");
      for (const auto& sql : t.ddl) k.exec(sql);
      sqlite3_stmt* st = k.prepare(insert);
      for (const auto& row : t.drawers) {
        for (int c = 0; c < static_cast<int>(row.size()); ++c) {
          const auto& [type, bytes] = row[static_cast<std::size_t>(c)];
          if (type == SQLITE_NULL) sqlite3_bind_null(st, c + 1);
          else if (type == SQLITE_INTEGER) sqlite3_bind_int64(st, c + 1, std::stoll(bytes));
          else if (type == SQLITE_FLOAT) sqlite3_bind_double(st, c + 1, std::stod(bytes));
          else if (type == SQLITE_TEXT) sqlite3_bind_text(st, c + 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
          else sqlite3_bind_blob(st, c + 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
        }
        if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(k.db()));
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
      k.exec("COMMIT");
    }
    ms.push_back(ms_since(t0));
  }
  g_plain_provision_p50_ms = percentile(ms, 0.5);
  state.counters["p50_ms"] = g_plain_provision_p50_ms;
  state.counters["tables_and_indexes"] = static_cast<double>(t.ddl.size());
}
BENCHMARK(BM_ProvisionAnchorPlainSql)->Unit(benchmark::kMillisecond)->Iterations(20);

// Provisioning through the host's registry: store, manifest, corpus with the five default
// models, the composite schema, queue and drain threads, the seven wings. Each estate is
// destroyed again outside the timing so that the drain threads do not pile up.
void BM_ProvisionGlkSqlite(benchmark::State& state) {
  TempDir dir("coord-bench");
  auto reg = tolv_mgr::EstateRegistry::create(dir.path() / "estates");
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const Hosted h = provision(reg, fmt::format("Estate {}", n++));
    ms.push_back(ms_since(t0));
    state.PauseTiming();
    destroy(reg, h);
    state.ResumeTiming();
  }
  const double p50 = percentile(ms, 0.5);
  state.counters["p50_ms"] = p50;
  state.counters["ratio_to_plain_sql"] = g_plain_provision_p50_ms > 0 ? p50 / g_plain_provision_p50_ms : 0;
}
BENCHMARK(BM_ProvisionGlkSqlite)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- 3. destroy of a large estate -------------------------------------------------------------

// Seeds `n` chunks with their postings and one small vector each, by plain SQL on a keyed
// connection of its own, in the tables the corpus writes.
void seed_chunks(const fs::path& db, std::size_t n) {
  Keyed k(db);
  k.exec("BEGIN IMMEDIATE");
  sqlite3_stmt* ic = k.prepare(
      R"(INSERT INTO "chunks" ("id","source_id","start_offset","length","text","hlc","metadata","created_at","content_hash") VALUES (?1,?2,0,?3,?4,?5,'{}','2024-01-02T03:04:05.000Z',randomblob(32)))");
  sqlite3_stmt* ip = k.prepare(R"(INSERT OR REPLACE INTO "iix_termfreqs" ("term","item_id","freq") VALUES (?1,?2,1))");
  sqlite3_stmt* il = k.prepare(R"(INSERT OR REPLACE INTO "iix_doclens" ("item_id","length") VALUES (?1,?2))");
  dezaradud_irodo::SplitMix64 rng(11);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = uuid::Uuid::new_v4().to_string();
    const std::string source = fmt::format("src-{}", i % 500);
    const std::string text = text_of(rng, i);
    sqlite3_bind_text(ic, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ic, 2, source.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ic, 3, static_cast<std::int64_t>(text.size()));
    sqlite3_bind_text(ic, 4, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ic, 5, static_cast<std::int64_t>(i));
    if (sqlite3_step(ic) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(k.db()));
    sqlite3_reset(ic);
    for (int w = 0; w < 8; ++w) {
      sqlite3_bind_text(ip, 1, kWords[(i + static_cast<std::size_t>(w) * 3) % std::size(kWords)], -1, SQLITE_STATIC);
      sqlite3_bind_text(ip, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ip);
      sqlite3_reset(ip);
    }
    sqlite3_bind_text(il, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(il, 2, 26);
    sqlite3_step(il);
    sqlite3_reset(il);
  }
  for (auto* s : {ic, ip, il}) sqlite3_finalize(s);
  k.exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)");
}

// Destroy of a GLK estate holding 100,000 chunks (about 175 MB) and 600,000 (about 1 GB, the
// goal's size: a reply within 10 s on two cores): the time its drain threads take to stop, then
// the time from stopped threads to the reply (wipe, scrub, close).
void BM_DestroyEstateWithChunks(benchmark::State& state) {
  const auto chunks = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir("coord-bench");
    auto reg = tolv_mgr::EstateRegistry::create(dir.path() / "estates");
    const Hosted h = provision(reg, "Big");
    const auto seeded = Clock::now();
    seed_chunks(h.db, chunks);
    state.counters["seed_s"] = ms_since(seeded) / 1000.0;
    state.counters["chunks"] = static_cast<double>(chunk_count(h.db));
    state.counters["file_MB"] = static_cast<double>(fs::file_size(h.db)) / (1 << 20);
    auto key = reg.resolve(h.uuid);
    auto corpus = reg.coordinator().corpus(*key);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    corpus->unmount_ingest_queue();  // the wipe's first step; it finds them stopped
    const auto stopped = Clock::now();
    corpus.reset();
    destroy(reg, h);
    state.counters["threads_stop_ms"] = std::chrono::duration<double, std::milli>(stopped - t0).count();
    state.counters["stopped_to_reply_ms"] = ms_since(stopped);
    state.counters["total_ms"] = ms_since(t0);
    state.counters["chunks_with_text_after"] =
        static_cast<double>(Keyed(h.db).count(R"(SELECT count(*) FROM "chunks" WHERE "text" <> '')"));
  }
}
BENCHMARK(BM_DestroyEstateWithChunks)->Arg(100000)->Arg(600000)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- 4. idle cost, memory, two estates ingesting ----------------------------------------------

// Goals: under 5% of one core for 20 idle estates, under 10% for 50.
void BM_IdleGlkEstates(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  TempDir dir("coord-bench");
  auto reg = tolv_mgr::EstateRegistry::create(dir.path() / "estates");
  // One estate first, so that what every estate shares (models' tables, allocator arenas) is
  // not counted per estate.
  std::vector<Hosted> estates{provision(reg, "Idle 0")};
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double rss0 = rss_mb();
  for (int e = 1; e < count; ++e) estates.push_back(provision(reg, fmt::format("Idle {}", e)));
  std::this_thread::sleep_for(std::chrono::seconds(11));  // past the drains' first ten idle seconds
  const double rss_all = rss_mb();
  for (auto _ : state) {
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    state.counters["percent_of_one_core"] = 100.0 * (cpu_seconds() - cpu0) / (ms_since(t0) / 1000.0);
  }
  state.counters["rss_MB_all_estates"] = rss_all;
  state.counters["rss_MB_per_estate"] = (rss_all - rss0) / (count - 1);
  for (const auto& h : estates) destroy(reg, h);
}
BENCHMARK(BM_IdleGlkEstates)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1);

// An estate past its first batch, ready for a backlog.
struct Ingesting {
  Hosted hosted;
  std::unique_ptr<Producer> producer;
};

Ingesting primed(tolv_mgr::EstateRegistry& reg, const std::string& name, std::uint64_t salt) {
  Ingesting e{provision(reg, name), nullptr};
  e.producer = std::make_unique<Producer>(queue_of(e.hosted.db));
  e.producer->put(50, salt);
  if (!e.producer->wait_all()) throw std::runtime_error("first batch did not finish");
  return e;
}

// Chunks per second of one estate working through `jobs` queued jobs.
double drain_rate(Ingesting& e, std::size_t jobs, std::uint64_t salt) {
  const std::int64_t before = chunk_count(e.hosted.db);
  const auto t0 = Clock::now();
  e.producer->put(jobs, salt);
  if (!e.producer->wait_all()) return 0;
  const double secs = ms_since(t0) / 1000.0;
  return static_cast<double>(chunk_count(e.hosted.db) - before) / secs;
}

double g_one_alone_rate = 0;

void BM_IngestOneEstateAlone(benchmark::State& state) {
  const auto jobs = static_cast<std::size_t>(state.range(0));
  TempDir dir("coord-bench");
  auto reg = tolv_mgr::EstateRegistry::create(dir.path() / "estates");
  Ingesting e = primed(reg, "Alone", 1);
  for (auto _ : state) g_one_alone_rate = drain_rate(e, jobs, 100);
  state.counters["chunks_per_s"] = g_one_alone_rate;
  destroy(reg, e.hosted);
}
BENCHMARK(BM_IngestOneEstateAlone)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_IngestTwoEstatesAtOnce(benchmark::State& state) {
  const auto jobs = static_cast<std::size_t>(state.range(0));
  TempDir dir("coord-bench");
  auto reg = tolv_mgr::EstateRegistry::create(dir.path() / "estates");
  Ingesting a = primed(reg, "A", 1);
  Ingesting b = primed(reg, "B", 1);
  double rate_a = 0, rate_b = 0;
  for (auto _ : state) {
    std::thread other([&] { rate_b = drain_rate(b, jobs, 100); });
    rate_a = drain_rate(a, jobs, 100);
    other.join();
  }
  state.counters["chunks_per_s_a"] = rate_a;
  state.counters["chunks_per_s_b"] = rate_b;
  if (g_one_alone_rate > 0) {
    state.counters["ratio_a_to_alone"] = rate_a / g_one_alone_rate;
    state.counters["ratio_b_to_alone"] = rate_b / g_one_alone_rate;
  }
  destroy(reg, a.hosted);
  destroy(reg, b.hosted);
}
BENCHMARK(BM_IngestTwoEstatesAtOnce)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(1);

// Destroy of an estate filled by its own drains (the five default models' vectors included),
// the same measures as above.
void BM_DestroyEstateFilledByDrains(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir("coord-bench");
    auto reg = tolv_mgr::EstateRegistry::create(dir.path() / "estates");
    Ingesting e = primed(reg, "Filled", 1);
    e.producer->put(static_cast<std::size_t>(state.range(0)), 3);
    if (!e.producer->wait_all()) state.SkipWithError("the backlog did not finish");
    {
      Keyed k(e.hosted.db);
      state.counters["chunks"] = static_cast<double>(k.count(R"(SELECT count(*) FROM "chunks")"));
      state.counters["vector_MB"] =
          static_cast<double>(k.count(R"(SELECT sum(length("payload")) FROM "vectors")")) / (1 << 20);
    }
    state.counters["file_MB"] = static_cast<double>(fs::file_size(e.hosted.db)) / (1 << 20);
    auto corpus = reg.coordinator().corpus(*reg.resolve(e.hosted.uuid));
    state.ResumeTiming();
    const auto t0 = Clock::now();
    corpus->unmount_ingest_queue();
    const auto stopped = Clock::now();
    corpus.reset();
    destroy(reg, e.hosted);
    state.counters["threads_stop_ms"] = std::chrono::duration<double, std::milli>(stopped - t0).count();
    state.counters["stopped_to_reply_ms"] = ms_since(stopped);
  }
}
BENCHMARK(BM_DestroyEstateFilledByDrains)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- through a real `serve` -------------------------------------------------------------------

class ServeHost {
 public:
  ServeHost() : dir_("coord-bench") {
    proc_ = ServeProcess::spawn({{"TOLV_MGR_STORE", (dir_.path() / "store" / "stats.sqlite").string()},
                                 {"TOLVANE_DATA_DIR", (dir_.path() / "data").string()},
                                 {"TOLV_MGR_HTTP_PORT", "0"},
                                 {"TOLV_MGR_CONTROL_TOKEN", host_test::kToken},
                                 {"XDG_RUNTIME_DIR", dir_.path().string()},
                                 {"HOME", dir_.path().string()}});
    if (!proc_) throw std::runtime_error("serve did not start");
    auto port = proc_->wait_serving();
    if (!port) throw std::runtime_error("serve is not serving: " + proc_->stderr_text());
    port_ = *port;
  }
  fs::path estates() const { return dir_.path() / "store" / "estates"; }
  pid_t pid() const { return proc_->pid(); }
  // What the host wrote to standard error so far (read now, so that its pipe never fills).
  const std::string& log() const {
    proc_->wait_for_stderr("\x01", std::chrono::milliseconds(1));
    return proc_->stderr_text();
  }

  host_test::RawReply post(std::string_view path, const std::string& body) const {
    return host_test::http_exchange(port_, host_test::control_post(path, body));
  }
  host_test::RawReply get(std::string_view path) const {
    return host_test::http_exchange(port_, host_test::request_text("GET", path));
  }
  Hosted provision(const std::string& name) const {
    const auto before = estate_files(estates());
    auto r = post("/api/control/estate/provision",
                  fmt::format(R"({{"estateName":"{}","kind":"GLK","backend":"SQLite","zoomWindowLow":0,)"
                              R"("zoomWindowHigh":0,"frameworkProfile":"","syncMode":"None","owner":"bench"}})",
                              name));
    const std::string key = R"("estateUUID":")";
    const auto at = r.body.find(key);
    if (r.status != 200 || at == std::string::npos) throw std::runtime_error("provision: " + r.body);
    Hosted h{r.body.substr(at + key.size(), 36), name, {}};
    for (const auto& f : estate_files(estates())) {
      if (!before.contains(f)) h.db = f;
    }
    return h;
  }
  host_test::RawReply destroy(const Hosted& h) const {
    return post("/api/control/estate/destroy",
                fmt::format(R"({{"estateUUID":"{}","confirmName":"{}"}})", h.uuid, h.name));
  }
  // A destroy whose reply is awaited for up to `wait`.
  host_test::RawReply destroy(const Hosted& h, std::chrono::milliseconds wait) const {
    auto s = host_test::connect_http(port_);
    if (!s) return {};
    const std::string body = fmt::format(R"({{"estateUUID":"{}","confirmName":"{}"}})", h.uuid, h.name);
    (void)s->write_all(host_test::control_post("/api/control/estate/destroy", body), platform::deadline_in(std::chrono::seconds(10)));
    return host_test::parse_raw(host_test::read_to_end(*s, wait));
  }

 private:
  TempDir dir_;
  std::unique_ptr<ServeProcess> proc_;
  std::uint16_t port_ = 0;
};

// ---- 2. the admin plane while an estate drains and is destroyed ---------------------------------

struct Latencies {
  std::vector<double> estates, config, quiesce;
  int failures = 0;
  void round(const ServeHost& host, const Hosted& other) {
    auto t0 = Clock::now();
    if (host.get("/api/estates").status != 200) ++failures;
    estates.push_back(ms_since(t0));
    t0 = Clock::now();
    if (host.get("/api/config").status != 200) ++failures;
    config.push_back(ms_since(t0));
    t0 = Clock::now();
    if (host.post("/api/control/estate/quiesce", fmt::format(R"({{"estateUUID":"{}"}})", other.uuid)).status != 200) {
      ++failures;
    }
    quiesce.push_back(ms_since(t0));
  }
};

// One host: the anchor is 200 rounds on it while idle; then one estate gets a 10,000-job
// backlog, rounds go on while it drains (at most `drain_seconds`) and while it is destroyed.
void BM_AdminLatencyWhileDrainingAndDestroying(benchmark::State& state) {
  const auto drain_seconds = state.range(0);
  for (auto _ : state) {
    ServeHost host;
    const Hosted busy = host.provision("Busy");
    const Hosted other = host.provision("Other");
    Latencies idle;
    for (int i = 0; i < 200; ++i) {
      idle.round(host, other);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Producer producer(queue_of(busy.db));
    producer.put(10000, 5);
    Latencies busy_rounds;
    const auto drain_start = Clock::now();
    while (producer.finished() < producer.queued() && ms_since(drain_start) < 1000.0 * static_cast<double>(drain_seconds)) {
      busy_rounds.round(host, other);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    state.counters["jobs_done_before_destroy"] = static_cast<double>(producer.finished());
    std::atomic<bool> destroyed{false};
    int destroy_status = 0;
    const auto destroy_start = Clock::now();
    double destroy_ms = 0;
    std::thread destroyer([&] {
      destroy_status = host.destroy(busy).status;
      destroy_ms = ms_since(destroy_start);
      destroyed = true;
    });
    Latencies during_destroy;
    while (!destroyed) {
      during_destroy.round(host, other);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    destroyer.join();
    auto all = [&](auto member) {
      std::vector<double> v = busy_rounds.*member;
      v.insert(v.end(), (during_destroy.*member).begin(), (during_destroy.*member).end());
      return v;
    };
    struct Kind {
      const char* name;
      std::vector<double> Latencies::*member;
    };
    double worst = 0;
    for (const Kind& k : {Kind{"estates", &Latencies::estates}, Kind{"config", &Latencies::config},
                          Kind{"quiesce", &Latencies::quiesce}}) {
      const auto busy_v = all(k.member);
      const double idle_p99 = percentile(idle.*k.member, 0.99);
      const double busy_p99 = percentile(busy_v, 0.99);
      const double destroy_p99 = percentile(during_destroy.*k.member, 0.99);
      worst = std::max(worst, percentile(busy_v, 1.0));
      state.counters[fmt::format("{}_idle_p99_ms", k.name)] = idle_p99;
      state.counters[fmt::format("{}_busy_p99_ms", k.name)] = busy_p99;
      state.counters[fmt::format("{}_destroy_p99_ms", k.name)] = destroy_p99;
      state.counters[fmt::format("{}_ratio", k.name)] = idle_p99 > 0 ? busy_p99 / idle_p99 : 0;
    }
    state.counters["busy_max_ms"] = worst;
    state.counters["rounds_busy"] = static_cast<double>(busy_rounds.estates.size());
    state.counters["rounds_during_destroy"] = static_cast<double>(during_destroy.estates.size());
    state.counters["destroy_ms"] = destroy_ms;
    state.counters["destroy_status"] = destroy_status;
    state.counters["failed_requests"] = idle.failures + busy_rounds.failures + during_destroy.failures;
  }
}
BENCHMARK(BM_AdminLatencyWhileDrainingAndDestroying)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(1);

// Destroy requested 5 s into a first batch of `jobs` jobs (the first model fits): the time to
// its reply, against the anchor of a destroy of an idle estate on the same host. The goal is a
// reply within 5 s of the request, whatever the batch in flight.
void BM_DestroyDuringFirstBatch(benchmark::State& state) {
  const auto jobs = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    ServeHost host;
    const Hosted idle = host.provision("Idle");
    const Hosted busy = host.provision("Busy");
    auto t0 = Clock::now();
    const int idle_status = host.destroy(idle).status;
    const double idle_ms = ms_since(t0);
    Producer producer(queue_of(busy.db));
    producer.put(jobs, 3);
    const auto queued = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5) - (Clock::now() - queued));
    state.counters["jobs_done_before_destroy"] = static_cast<double>(producer.finished());
    t0 = Clock::now();
    // Read with no short deadline: the figure is how long the reply takes, however long.
    const int status = host.destroy(busy, std::chrono::minutes(15)).status;
    const double reply_ms = ms_since(t0);
    state.counters["destroy_reply_s"] = reply_ms / 1000.0;
    state.counters["destroy_status"] = status;
    state.counters["idle_destroy_ms"] = idle_ms;
    state.counters["idle_destroy_status"] = idle_status;
    state.counters["ratio_to_idle_destroy"] = idle_ms > 0 ? reply_ms / idle_ms : 0;
    state.counters["within_goal_5s"] = reply_ms <= 5000.0 ? 1 : 0;
  }
}
BENCHMARK(BM_DestroyDuringFirstBatch)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- 5. the corpus end to end through `serve` ---------------------------------------------------

// A first batch of `first` jobs into a new estate (it trains the models), then steady batches
// of 100 jobs, with the five default models.
void BM_ServeEndToEnd(benchmark::State& state) {
  const auto first = static_cast<std::size_t>(state.range(0));
  const int steady_batches = 10;
  for (auto _ : state) {
    ServeHost host;
    const Hosted e = host.provision("Corpus");
    Producer producer(queue_of(e.db));
    auto t0 = Clock::now();
    producer.put(first, 1);
    if (!producer.wait_all()) state.SkipWithError("first batch did not finish");
    const double first_s = ms_since(t0) / 1000.0;
    const std::int64_t first_chunks = chunk_count(e.db);
    t0 = Clock::now();
    for (int b = 0; b < steady_batches; ++b) {
      producer.put(100, 10 + static_cast<std::uint64_t>(b));
      if (!producer.wait_all()) state.SkipWithError("steady batch did not finish");
    }
    const double steady_s = ms_since(t0) / 1000.0;
    const std::int64_t steady_chunks = chunk_count(e.db) - first_chunks;
    state.counters["first_batch_chunks"] = static_cast<double>(first_chunks);
    state.counters["first_batch_s"] = first_s;
    state.counters["first_batch_chunks_per_s"] = static_cast<double>(first_chunks) / first_s;
    state.counters["steady_chunks_per_s"] = static_cast<double>(steady_chunks) / steady_s;
    state.counters["steady_batch_ms"] = 1000.0 * steady_s / steady_batches;
    (void)host.destroy(e);
  }
}
BENCHMARK(BM_ServeEndToEnd)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(1);


// The same through `serve` on real English (the licences, copyright files and changelogs this
// machine ships, in path order, cut into jobs of about 2.9 KB): a 2,000-job backlog into a new
// estate, then 10 batches of 100, then `drain`. Each round runs the program of
// TOLV_MGR_BIN_ANCHOR (another build, say the code before a change) and then this build's, so
// the two are compared under the same load; the current program's counters carry its ratios to
// the anchor of the same round. Run it pinned; the host inherits the pinning:
//   TOLV_MGR_BIN_ANCHOR=<other build>/apps/tolv-mgr/tolv-mgr taskset -c 6,7
//   build/bench/bench_coordinator --benchmark_filter=BM_ServeEnglish   (one command line)
// Without an anchor only this build's rounds run. Chunks are counted in the estate's file at
// each batch's end; the host's peak RSS is its VmHWM; the WAL is measured after `drain`.
constexpr std::size_t kEnglishFirst = 2000;
constexpr std::size_t kEnglishBatch = 100;
constexpr int kEnglishBatches = 10;

const std::vector<std::pair<std::string, std::string>>& english_serve_jobs() {
  static const auto jobs = [] {
    auto all = bench_english::english_jobs((kEnglishFirst + kEnglishBatch * kEnglishBatches + 50) * 2900);
    all.resize(std::min(all.size(), kEnglishFirst + kEnglishBatch * kEnglishBatches));
    return all;
  }();
  return jobs;
}

// "VmHWM" or "VmRSS" of a process, in MB.
double proc_status_mb(pid_t pid, std::string_view key) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stod(line.substr(key.size() + 1)) / 1024.0;  // kB
    }
  }
  return 0;
}

// User and system CPU seconds a process has used.
double proc_cpu_seconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double load_average() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

double file_mb(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0.0 : static_cast<double>(n) / (1 << 20);
}

fs::path wal_of(const fs::path& db) { return fs::path(db.string() + "-wal"); }

struct EnglishRun {
  double first_rate = 0;
  double steady_median = 0;
};
std::map<int, EnglishRun> g_english_anchor;  // by round

void BM_ServeEnglish(benchmark::State& state) {
  const bool anchor = state.range(0) == 0;
  const int round = static_cast<int>(state.range(1));
  const char* anchor_bin = std::getenv("TOLV_MGR_BIN_ANCHOR");
  if (anchor && (!anchor_bin || !*anchor_bin)) {
    state.SkipWithError("no anchor program: set TOLV_MGR_BIN_ANCHOR");
    for (auto _ : state) {
    }
    return;
  }
  const std::string current = host_test::tolv_mgr_bin();
  setenv("TOLV_MGR_BIN", anchor ? anchor_bin : current.c_str(), 1);
  const auto& jobs = english_serve_jobs();
  if (jobs.size() < kEnglishFirst + kEnglishBatch * kEnglishBatches) {
    state.SkipWithError("not enough English text on this machine");
    for (auto _ : state) {
    }
    return;
  }
  const std::span<const std::pair<std::string, std::string>> all(jobs);
  for (auto _ : state) {
    state.counters["load_avg_start"] = load_average();
    ServeHost host;
    const Hosted e = host.provision("English");
    Producer producer(queue_of(e.db));
    const auto limit = std::chrono::seconds(1800);
    const double cpu0 = proc_cpu_seconds(host.pid());
    auto t0 = Clock::now();
    producer.put(all.first(kEnglishFirst));
    if (!producer.wait_all(limit)) state.SkipWithError("first batch did not finish");
    const double first_s = ms_since(t0) / 1000.0;
    (void)host.log();
    const std::int64_t first_chunks = chunk_count(e.db);
    const double rss_first = proc_status_mb(host.pid(), "VmHWM");
    const double cpu_first = proc_cpu_seconds(host.pid());
    std::vector<double> rates;
    std::int64_t stored = first_chunks;
    for (int b = 0; b < kEnglishBatches; ++b) {
      t0 = Clock::now();
      producer.put(all.subspan(kEnglishFirst + kEnglishBatch * static_cast<std::size_t>(b), kEnglishBatch));
      if (!producer.wait_all(limit)) state.SkipWithError("steady batch did not finish");
      const double s = ms_since(t0) / 1000.0;
      (void)host.log();
      const std::int64_t now = chunk_count(e.db);
      rates.push_back(static_cast<double>(now - stored) / s);
      state.counters[fmt::format("steady_{:02}_chunks_per_s", b + 1)] = rates.back();
      stored = now;
    }
    const double cpu_steady = proc_cpu_seconds(host.pid());
    const double wal_before = file_mb(wal_of(e.db));
    t0 = Clock::now();
    const auto drained = host.post("/api/control/estate/drain", fmt::format(R"({{"estateUUID":"{}"}})", e.uuid));
    state.counters["drain_ms"] = ms_since(t0);
    state.counters["drain_status"] = drained.status;
    state.counters["wal_MB_before_drain"] = wal_before;
    state.counters["wal_MB_after_drain"] = file_mb(wal_of(e.db));
    state.counters["queue_wal_MB_after_drain"] = file_mb(wal_of(queue_of(e.db)));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["wal_MB_5s_after_drain"] = file_mb(wal_of(e.db));
    state.counters["db_MB"] = file_mb(e.db);
    state.counters["peak_rss_MB_first_batch"] = rss_first;
    state.counters["peak_rss_MB"] = proc_status_mb(host.pid(), "VmHWM");
    state.counters["jobs_not_done"] = static_cast<double>(
        Keyed(queue_of(e.db)).count(R"(SELECT count(*) FROM "queuekit_jobs" WHERE "signal_status" IS NOT 'done')"));
    state.counters["first_batch_chunks"] = static_cast<double>(first_chunks);
    state.counters["first_batch_s"] = first_s;
    state.counters["first_batch_chunks_per_s"] = static_cast<double>(first_chunks) / first_s;
    state.counters["steady_chunks"] = static_cast<double>(stored - first_chunks);
    // The host's CPU time per chunk tells work from waiting on a loaded machine.
    state.counters["first_batch_cpu_ms_per_chunk"] = 1000.0 * (cpu_first - cpu0) / static_cast<double>(first_chunks);
    state.counters["steady_cpu_ms_per_chunk"] =
        1000.0 * (cpu_steady - cpu_first) / static_cast<double>(std::max<std::int64_t>(1, stored - first_chunks));
    const double median = percentile(rates, 0.5);
    state.counters["steady_median_chunks_per_s"] = median;
    state.counters["load_avg_end"] = load_average();
    if (anchor) {
      g_english_anchor[round] = {static_cast<double>(first_chunks) / first_s, median};
    } else if (auto a = g_english_anchor.find(round); a != g_english_anchor.end()) {
      state.counters["first_batch_vs_anchor"] = a->second.first_rate > 0 ? (first_chunks / first_s) / a->second.first_rate : 0;
      state.counters["steady_median_vs_anchor"] = a->second.steady_median > 0 ? median / a->second.steady_median : 0;
    }
    std::fprintf(stderr, "%s round %d: log of the host:\n%s", anchor ? "anchor" : "current", round, host.log().c_str());
    (void)host.destroy(e);
  }
  setenv("TOLV_MGR_BIN", current.c_str(), 1);
}
// (program: 0 the anchor, 1 this build; round), alternating.
BENCHMARK(BM_ServeEnglish)
    ->ArgNames({"program", "round"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// ---- 6. destroy while a pass is deep in its work, and the wipe of a drain-filled estate -------

// Each of these runs the program of TOLV_MGR_BIN_ANCHOR (program 0) and this build's (program 1)
// one after the other, so the figures compare under the same load; run them pinned to two cores:
//   TOLV_MGR_BIN_ANCHOR=<other build>/apps/tolv-mgr/tolv-mgr taskset -c 0,1
//   build/bench/bench_coordinator --benchmark_filter='BM_Destroy(DuringOneLargeJob|DuringFirstBatchOf)|BM_WipeIdle'
// False (the benchmark skipped) when the anchor is asked for and not given.
bool pick_program(benchmark::State& state, bool anchor) {
  static const std::string current = host_test::tolv_mgr_bin();  // before any anchor is set
  const char* anchor_bin = std::getenv("TOLV_MGR_BIN_ANCHOR");
  if (anchor && (!anchor_bin || !*anchor_bin)) {
    state.SkipWithError("no anchor program: set TOLV_MGR_BIN_ANCHOR");
    for (auto _ : state) {
    }
    return false;
  }
  setenv("TOLV_MGR_BIN", anchor ? anchor_bin : current.c_str(), 1);
  return true;
}

// The ratio counter of this build's figure to the anchor's of the same benchmark and arguments.
std::map<std::string, double> g_destroy_anchor;
void against_anchor(benchmark::State& state, bool anchor, const std::string& key, const std::string& counter,
                    double value) {
  state.counters[counter] = value;
  if (anchor) {
    g_destroy_anchor[key] = value;
  } else if (auto a = g_destroy_anchor.find(key); a != g_destroy_anchor.end() && a->second > 0) {
    state.counters[counter + "_vs_anchor"] = value / a->second;
  }
}

// A destroy requested 5 s after the jobs were queued: the time to its reply, however long.
void destroy_after_five_seconds(benchmark::State& state, bool anchor, const std::string& key, const ServeHost& host,
                                const Hosted& busy, Producer& producer) {
  std::this_thread::sleep_for(std::chrono::seconds(5));
  state.counters["jobs_done_before_destroy"] = static_cast<double>(producer.finished());
  const auto t0 = Clock::now();
  const int status = host.destroy(busy, std::chrono::minutes(15)).status;
  const double reply_s = ms_since(t0) / 1000.0;
  against_anchor(state, anchor, key, "destroy_reply_s", reply_s);
  state.counters["destroy_status"] = status;
  state.counters["within_goal_5s"] = reply_s <= 5.0 ? 1 : 0;
  state.counters["load_avg"] = load_average();
}

// One valid job of `mb` MB of text: destroy 5 s after it was queued, while the drain is inside it.
void BM_DestroyDuringOneLargeJob(benchmark::State& state) {
  const bool anchor = state.range(0) == 0;
  const auto mb = static_cast<std::size_t>(state.range(1));
  if (!pick_program(state, anchor)) return;
  std::string text;
  dezaradud_irodo::SplitMix64 rng(91);
  for (std::uint64_t i = 0; text.size() < mb << 20; ++i) text += text_of(rng, i);
  for (auto _ : state) {
    ServeHost host;
    const Hosted busy = host.provision("Large");
    Producer producer(queue_of(busy.db));
    const std::pair<std::string, std::string> job{"large-source", text};
    producer.put(std::span(&job, 1));
    destroy_after_five_seconds(state, anchor, fmt::format("large-{}", mb), host, busy, producer);
  }
}
BENCHMARK(BM_DestroyDuringOneLargeJob)
    ->ArgNames({"program", "MB"})
    ->Args({0, 20})
    ->Args({1, 20})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// A first batch of `jobs` ordinary jobs into a new estate: destroy 5 s after they were queued.
void BM_DestroyDuringFirstBatchOf(benchmark::State& state) {
  const bool anchor = state.range(0) == 0;
  const auto jobs = static_cast<std::size_t>(state.range(1));
  if (!pick_program(state, anchor)) return;
  for (auto _ : state) {
    ServeHost host;
    const Hosted busy = host.provision("Busy");
    Producer producer(queue_of(busy.db));
    producer.put(jobs, 3);
    destroy_after_five_seconds(state, anchor, fmt::format("first-{}", jobs), host, busy, producer);
  }
}
BENCHMARK(BM_DestroyDuringFirstBatchOf)
    ->ArgNames({"program", "jobs"})
    ->Args({0, 6000})
    ->Args({1, 6000})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// An estate filled by its drains with `jobs` jobs of English (the five default models), left
// idle, then destroyed: the wipe's seconds per GB of database file.
void BM_WipeIdleDrainFilledEstate(benchmark::State& state) {
  const bool anchor = state.range(0) == 0;
  const auto n = static_cast<std::size_t>(state.range(1));
  if (!pick_program(state, anchor)) return;
  auto texts = bench_english::english_jobs((n + 50) * 2900);
  texts.resize(std::min(texts.size(), n));
  for (auto _ : state) {
    ServeHost host;
    const Hosted e = host.provision("Filled");
    Producer producer(queue_of(e.db));
    producer.put(texts);
    if (!producer.wait_all(std::chrono::seconds(1800))) state.SkipWithError("the backlog did not finish");
    (void)host.post("/api/control/estate/drain", fmt::format(R"({{"estateUUID":"{}"}})", e.uuid));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double db_mb = file_mb(e.db) + file_mb(wal_of(e.db));
    {
      Keyed k(e.db);
      state.counters["chunks"] = static_cast<double>(k.count(R"(SELECT count(*) FROM "chunks")"));
      state.counters["postings"] = static_cast<double>(k.count(R"(SELECT count(*) FROM "iix_termfreqs")"));
    }
    const auto t0 = Clock::now();
    const int status = host.destroy(e, std::chrono::minutes(30)).status;
    const double wipe_s = ms_since(t0) / 1000.0;
    state.counters["db_MB"] = db_mb;
    state.counters["destroy_status"] = status;
    state.counters["wipe_s"] = wipe_s;
    against_anchor(state, anchor, fmt::format("wipe-{}", n), "wipe_s_per_GB", db_mb > 0 ? wipe_s / (db_mb / 1024.0) : 0);
    state.counters["load_avg"] = load_average();
  }
}
BENCHMARK(BM_WipeIdleDrainFilledEstate)
    ->ArgNames({"program", "jobs"})
    ->Args({0, 2000})
    ->Args({1, 2000})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// One estate grown past `target` chunks through a real `serve` on real English: blocks of
// 1,000 jobs queued by plain SQL, each when the last is done, as a user's agents would keep
// feeding it. The figures are per band of 10,000 chunks stored (a block counts in the band its
// end falls in): chunks per second and the host's CPU per chunk, with serve's peak RSS. The goals
// compare the band at 10-20k (the first steady one; the first band trains the models) with the
// last 20,000 chunks before the target: CPU per chunk within 1.5x, chunks per second at least 0.6
// of it, peak RSS under 2 GB.
// program 0 runs TOLV_MGR_BIN_ANCHOR, 1 this build; run each pinned to the same two cores:
//   TOLV_MGR_BIN_ANCHOR=<old build>/apps/tolv-mgr/tolv-mgr taskset -c 6,7
//   build/bench/bench_coordinator --benchmark_filter=BM_ServeGrowth   (one command line)
// A line per block goes to stderr (the host's pid among it, for a profiler to attach at a given
// size, and the counts writes the block held with their blob sizes, so a step in the peak
// shows which write it fell on). TOLV_BENCH_GROWTH_MINUTES bounds the run (default 60); a run
// cut short reports the bands it reached. Target 60000 is the same growth stopped at 60k:
//   ... --benchmark_filter='BM_ServeGrowth/program:1/target:60000'
// After the last block the estate is drained (which writes every model's owed counts), and
// each model's counts row is checked against the chunks stored: counts_<model>_doc_count,
// _vocab and _MB, and counts_rows_whole (1 when every row holds every stored chunk).
// Memory: VmHWM, and the peak of VmRSS less shared memory (RssShmem) sampled every 100 ms,
// which leaves out the zero pages a counts write maps again and again over one small file
// (VmRSS counts each of them); each peak with the block it fell in and the counts written there,
// and both at the block that passed 60,000 chunks.
constexpr std::size_t kGrowthBlock = 1000;
constexpr std::int64_t kGrowthBand = 10000;

// One model's stored counts row: the chunks it holds, its vocabulary and the blob's size.
struct CountsRow {
  std::int64_t doc_count = 0;
  std::int64_t vocab_size = 0;
  std::int64_t bytes = 0;
};
std::map<std::string, CountsRow> counts_rows(const fs::path& db) {
  Keyed k(db);
  std::map<std::string, CountsRow> out;
  sqlite3_stmt* st = k.prepare(
      R"(SELECT "model_id", "doc_count", "vocab_size", length("counts") FROM "corpus_provider_counts")");
  while (sqlite3_step(st) == SQLITE_ROW) {
    out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = {
        sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2), sqlite3_column_int64(st, 3)};
  }
  sqlite3_finalize(st);
  return out;
}

void BM_ServeGrowth(benchmark::State& state) {
  const bool anchor = state.range(0) == 0;
  const std::int64_t target = state.range(1);
  const char* anchor_bin = std::getenv("TOLV_MGR_BIN_ANCHOR");
  if (anchor && (!anchor_bin || !*anchor_bin)) {
    state.SkipWithError("no anchor program: set TOLV_MGR_BIN_ANCHOR");
    for (auto _ : state) {
    }
    return;
  }
  const char* minutes_env = std::getenv("TOLV_BENCH_GROWTH_MINUTES");
  const double minutes = minutes_env && *minutes_env ? std::stod(minutes_env) : 60.0;
  const std::string current = host_test::tolv_mgr_bin();
  setenv("TOLV_MGR_BIN", anchor ? anchor_bin : current.c_str(), 1);
  // About 600 bytes of text a chunk, with room to spare.
  const auto jobs = bench_english::english_jobs(static_cast<std::size_t>(target) * 700);
  const std::span<const std::pair<std::string, std::string>> all(jobs);
  struct Band {
    std::int64_t chunks = 0;
    double seconds = 0;
    double cpu = 0;
  };
  for (auto _ : state) {
    state.counters["load_avg_start"] = load_average();
    ServeHost host;
    const Hosted e = host.provision("Growth");
    Producer producer(queue_of(e.db));
    std::map<std::int64_t, Band> bands;
    std::int64_t stored = 0;
    std::size_t next = 0;
    const auto start = Clock::now();
    double cpu_before = proc_cpu_seconds(host.pid());
    std::map<std::string, CountsRow> counts_before;
    platform::PrivatePeakSampler private_peak(host.pid(), std::chrono::milliseconds(100));
    std::uint64_t peak_seen = 0;
    std::string peak_block = "none";
    bool passed_60k = false;
    while (stored < target && next < all.size() && ms_since(start) < minutes * 60000.0) {
      const std::size_t n = std::min(kGrowthBlock, all.size() - next);
      const auto t0 = Clock::now();
      producer.put(all.subspan(next, n));
      next += n;
      if (!producer.wait_all(std::chrono::seconds(1800))) {
        state.SkipWithError("a block did not finish");
        break;
      }
      const double s = ms_since(t0) / 1000.0;
      const double cpu = proc_cpu_seconds(host.pid());
      const std::int64_t now = chunk_count(e.db);
      Band& b = bands[now / kGrowthBand];
      b.chunks += now - stored;
      b.seconds += s;
      b.cpu += cpu - cpu_before;
      // The counts rows the block rewrote: a row whose chunk count moved was written.
      auto counts_now = counts_rows(e.db);
      std::string writes;
      for (const auto& [model, row] : counts_now) {
        auto was = counts_before.find(model);
        if (was == counts_before.end() || was->second.doc_count != row.doc_count) {
          writes += fmt::format(" {} {:.1f} MB", model, static_cast<double>(row.bytes) / (1 << 20));
        }
      }
      counts_before = std::move(counts_now);
      const double private_mb = static_cast<double>(private_peak.peak()) / (1 << 20);
      if (private_peak.peak() > peak_seen) {
        peak_seen = private_peak.peak();
        peak_block = fmt::format("block ending at {} chunks, counts written:{}", now, writes.empty() ? " none" : writes);
      }
      if (!passed_60k && now >= 60000) {
        passed_60k = true;
        state.counters["peak_private_MB_to_60k"] = private_mb;
        state.counters["peak_rss_MB_to_60k"] = proc_status_mb(host.pid(), "VmHWM");
      }
      std::fprintf(stderr, "growth %s: pid %d chunks %lld block %.1f s %.0f chunks/s cpu %.2f ms/chunk rss %.0f MB peak %.0f MB private peak %.0f MB counts written:%s\n",
                   anchor ? "anchor" : "current", static_cast<int>(host.pid()), static_cast<long long>(now), s,
                   static_cast<double>(now - stored) / s, 1000.0 * (cpu - cpu_before) / static_cast<double>(std::max<std::int64_t>(1, now - stored)),
                   proc_status_mb(host.pid(), "VmRSS"), proc_status_mb(host.pid(), "VmHWM"), private_mb,
                   writes.empty() ? " none" : writes.c_str());
      (void)host.log();
      cpu_before = cpu;
      stored = now;
    }
    auto rate = [](const Band& b) { return b.seconds > 0 ? static_cast<double>(b.chunks) / b.seconds : 0.0; };
    auto cpu_ms = [](const Band& b) { return b.chunks > 0 ? 1000.0 * b.cpu / static_cast<double>(b.chunks) : 0.0; };
    for (const auto& [k, b] : bands) {
      state.counters[fmt::format("band_{:03}k_chunks_per_s", k * 10)] = rate(b);
      state.counters[fmt::format("band_{:03}k_cpu_ms_per_chunk", k * 10)] = cpu_ms(b);
    }
    // The goals: the last 20,000 chunks before the target (130-150k) against the band at 10-20k.
    Band end;
    for (const auto& [k, b] : bands) {
      if (k * kGrowthBand >= target - 2 * kGrowthBand && k * kGrowthBand < target) {
        end.chunks += b.chunks;
        end.seconds += b.seconds;
        end.cpu += b.cpu;
      }
    }
    if (auto first = bands.find(1); first != bands.end() && end.chunks > 0) {
      state.counters["end_cpu_ms_per_chunk"] = cpu_ms(end);
      state.counters["end_chunks_per_s"] = rate(end);
      state.counters["end_vs_10k_band_chunks_per_s"] = rate(first->second) > 0 ? rate(end) / rate(first->second) : 0;
      state.counters["end_vs_10k_band_cpu_per_chunk"] = cpu_ms(first->second) > 0 ? cpu_ms(end) / cpu_ms(first->second) : 0;
    }
    state.counters["chunks"] = static_cast<double>(stored);
    state.counters["minutes"] = ms_since(start) / 60000.0;
    state.counters["peak_rss_MB"] = proc_status_mb(host.pid(), "VmHWM");
    state.counters["peak_private_MB"] = static_cast<double>(private_peak.peak()) / (1 << 20);
    std::fprintf(stderr, "growth %s: private peak %.0f MB while growing, in the %s\n", anchor ? "anchor" : "current",
                 static_cast<double>(peak_seen) / (1 << 20), peak_block.c_str());
    state.counters["db_MB"] = file_mb(e.db);
    state.counters["load_avg_end"] = load_average();
    // The final drain writes what the models still owe; then every row should hold every chunk.
    const auto drained = host.post("/api/control/estate/drain", fmt::format(R"({{"estateUUID":"{}"}})", e.uuid));
    state.counters["drain_status"] = drained.status;
    const std::int64_t final_chunks = chunk_count(e.db);
    // The reply may come before a large blob is written (the client waits 15 s): the rows are
    // read again until they hold every chunk, for at most 15 minutes.
    const auto settle_start = Clock::now();
    auto rows = counts_rows(e.db);
    auto all_whole = [&] {
      return rows.size() == 4 && std::all_of(rows.begin(), rows.end(),
                                             [&](const auto& kv) { return kv.second.doc_count == final_chunks; });
    };
    while (!all_whole() && ms_since(settle_start) < 15 * 60000.0) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      rows = counts_rows(e.db);
    }
    state.counters["counts_settle_s"] = ms_since(settle_start) / 1000.0;
    state.counters["peak_rss_MB_after_drain"] = proc_status_mb(host.pid(), "VmHWM");
    state.counters["peak_private_MB_after_drain"] = static_cast<double>(private_peak.peak()) / (1 << 20);
    bool whole = rows.size() == 4;
    std::string report;
    for (const auto& [model, row] : rows) {
      state.counters[fmt::format("counts_{}_doc_count", model)] = static_cast<double>(row.doc_count);
      state.counters[fmt::format("counts_{}_vocab", model)] = static_cast<double>(row.vocab_size);
      state.counters[fmt::format("counts_{}_MB", model)] = static_cast<double>(row.bytes) / (1 << 20);
      whole = whole && row.doc_count == final_chunks;
      report += fmt::format(" {}: doc_count {} vocab {} {:.1f} MB;", model, row.doc_count, row.vocab_size,
                            static_cast<double>(row.bytes) / (1 << 20));
    }
    state.counters["counts_rows_whole"] = whole ? 1 : 0;
    std::fprintf(stderr, "growth %s: after drain (status %d): chunks %lld, counts rows:%s\n", anchor ? "anchor" : "current",
                 drained.status, static_cast<long long>(final_chunks), report.c_str());
    (void)host.destroy(e, std::chrono::minutes(10));
  }
  setenv("TOLV_MGR_BIN", current.c_str(), 1);
}
BENCHMARK(BM_ServeGrowth)
    ->ArgNames({"program", "target"})
    ->Args({0, 150000})
    ->Args({1, 150000})
    ->Args({0, 60000})
    ->Args({1, 60000})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The serve benchmarks run the program built beside this one unless told otherwise.
  setenv("TOLV_MGR_BIN", TOLV_MGR_BIN_PATH, 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
