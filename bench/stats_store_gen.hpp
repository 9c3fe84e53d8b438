#pragma once
// A realistic stats store for benchmarks: the shared schema as the manager creates it, filled
// by raw inserts the way the monitored processes write (upper-case UUID text, millisecond UTC
// text, JSON tag objects). Times spread evenly over `span_secs` before `now`, so a retention
// window of half the span removes about half of the rows.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <TimeText/time_text.hpp>
#include <Uuid/uuid.hpp>

#include "manager/stats_store.hpp"

namespace stats_bench {

struct StatsStoreShape {
  int events = 100000;
  int estates = 50;
  int metric_samples = 1000000;
  int dropboxes = 200;
  int metric_names = 24;
  double now = 1714564800.0;       // 2024-05-01T12:00:00Z
  double span_secs = 14 * 86400.0;  // the newest rows are at `now`, the oldest span_secs before
  std::uint32_t seed = 20240501;
};

inline std::string estate_name(int i) { return "estate-" + std::to_string(100 + i); }
inline std::string dropbox_name(int i) { return "dropbox-" + std::to_string(1000 + i); }
inline std::string metric_name(int i) {
  static const char* const base[] = {"queue.depth", "queue.latency_p50_ms", "corpuskit.ingest.latency_ms",
                                     "zovivede.drawers", "substrate.kernel.backend_selected", "vectorkit.rows"};
  return std::string(base[i % 6]) + (i < 6 ? "" : "." + std::to_string(i / 6));
}

namespace detail {

inline void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

inline void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

}  // namespace detail

// Creates a new store at `path` (which must not exist) with the manager's own schema and seeded
// control rows, then adds the rows of `shape` in one transaction.
inline void generate_stats_store(const std::string& path, const StatsStoreShape& shape) {
  {
    auto store = tolv_mgr::StatsStore::open(path);
    if (!store) throw std::runtime_error("open: " + store.error().structural());
    if (auto s = store->migrate_and_seed(); !s) throw std::runtime_error("seed: " + s.error().structural());
  }
  sqlite3* db = nullptr;
  detail::check(sqlite3_open(path.c_str(), &db), db, "open");
  detail::check(sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr), db, "begin");

  std::mt19937_64 rng(shape.seed);
  std::uniform_real_distribution<double> age(0.0, shape.span_secs);
  std::uniform_int_distribution<int> estate(0, shape.estates - 1);
  std::uniform_int_distribution<int> dropbox(0, shape.dropboxes - 1);
  std::uniform_int_distribution<int> name(0, shape.metric_names - 1);
  std::uniform_int_distribution<int> noun(0, 9);
  std::uniform_real_distribution<double> value(0.0, 1000.0);
  static const char* const kinds[] = {"drawer.captured", "drawer.recalled", "tunnel.created", "fact.asserted",
                                      "proposal.accepted", "diary.appended"};

  sqlite3_stmt* ev = nullptr;
  detail::check(sqlite3_prepare_v2(db,
                                   "INSERT INTO event_samples (row_id, kind, noun_type, estate_row_id, estate, ts, "
                                   "dropbox_id) VALUES (?,?,?,?,?,?,?)",
                                   -1, &ev, nullptr),
                db, "prepare events");
  for (int i = 0; i < shape.events; ++i) {
    detail::bind_text(ev, 1, uuid::Uuid::new_v4().to_upper_string());
    detail::bind_text(ev, 2, kinds[static_cast<std::size_t>(i) % 6]);
    sqlite3_bind_int64(ev, 3, noun(rng));
    detail::bind_text(ev, 4, uuid::Uuid::new_v4().to_upper_string());
    detail::bind_text(ev, 5, estate_name(estate(rng)));
    detail::bind_text(ev, 6, time_text::format_iso_millis(shape.now - age(rng)));
    detail::bind_text(ev, 7, dropbox_name(dropbox(rng)));
    detail::check(sqlite3_step(ev), db, "insert event");
    sqlite3_reset(ev);
  }
  sqlite3_finalize(ev);

  sqlite3_stmt* ms = nullptr;
  detail::check(sqlite3_prepare_v2(db,
                                   "INSERT INTO metric_samples (row_id, name, value, tags, ts, dropbox_id) "
                                   "VALUES (?,?,?,?,?,?)",
                                   -1, &ms, nullptr),
                db, "prepare metrics");
  for (int i = 0; i < shape.metric_samples; ++i) {
    const int e = estate(rng);
    detail::bind_text(ms, 1, uuid::Uuid::new_v4().to_upper_string());
    detail::bind_text(ms, 2, metric_name(name(rng)));
    sqlite3_bind_double(ms, 3, value(rng));
    detail::bind_text(ms, 4, "{\"component\":\"bench\",\"estate\":\"" + estate_name(e) + "\"}");
    detail::bind_text(ms, 5, time_text::format_iso_millis(shape.now - age(rng)));
    detail::bind_text(ms, 6, dropbox_name(dropbox(rng)));
    detail::check(sqlite3_step(ms), db, "insert metric");
    sqlite3_reset(ms);
  }
  sqlite3_finalize(ms);
  detail::check(sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// Copies a generated store (its WAL is checkpointed) so a destructive run starts afresh.
inline void copy_store(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to + suffix);
  fs::copy_file(from, to);
}

}  // namespace stats_bench
