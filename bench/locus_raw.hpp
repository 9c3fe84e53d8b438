#pragma once
// The raw side of the locus benchmarks: timing both paths in the same iterations, the ratio
// counter, and drawer rows read by hand into plain structs (times parsed, lineage as UUID),
// the work a Drawer record stands for.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <TimeText/time_text.hpp>
#include <Uuid/uuid.hpp>

#include "locus_estate_gen.hpp"

namespace locus_bench {

using Clock = std::chrono::steady_clock;

template <class F>
double timed(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

inline void report(benchmark::State& state, double raw_ns, double store_ns) {
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_ms"] = raw_ns / n / 1e6;
  state.counters["store_ms"] = store_ns / n / 1e6;
  state.counters["ratio_vs_raw"] = store_ns / raw_ns;
}

// Runs the raw path and the store path once per iteration, interleaved, so the load of a
// shared machine weighs on both alike, over one raw connection to the estate's file; the two
// take turns going first, since on this machine the second of two sub-millisecond calls
// measured up to a quarter slower. One untimed round first fills the new connection's page
// cache, as the store's already is.
template <class Raw, class Store>
void compare(benchmark::State& state, GeneratedEstate& e, Raw&& raw, Store&& store) {
  sqlite3* db = raw_connection(e.db);
  raw(db);
  store(e);
  double raw_ns = 0, store_ns = 0;
  bool raw_first = true;
  for (auto _ : state) {
    if (raw_first) raw_ns += timed([&] { raw(db); });
    store_ns += timed([&] { store(e); });
    if (!raw_first) raw_ns += timed([&] { raw(db); });
    raw_first = !raw_first;
  }
  sqlite3_close(db);
  report(state, raw_ns, store_ns);
}

inline std::string text_at(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

// A prepared statement with chained binds; rows() steps it to the end and resets it.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
      std::abort();
    }
  }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& text(int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& i64(int i, std::int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  Stmt& null(int i) {
    sqlite3_bind_null(s, i);
    return *this;
  }
  int rows() {
    int n = 0;
    while (sqlite3_step(s) == SQLITE_ROW) ++n;
    sqlite3_reset(s);
    return n;
  }
};

struct RawDrawer {
  std::string id, content, parent, source;
  std::int64_t chunk = 0;
  std::string added_by;
  std::int64_t filed_at = 0, event_time = 0;
  std::string model;
  std::optional<std::int64_t> tombstoned_at;
  std::string batch;
  std::int64_t provenance = 0, adjective = 0, operational = 0;
  uuid::Uuid lineage;
  std::string udc, facets, qid, secondary, ext;
};

// The drawer record's 19 columns, and the structure listings' 19: the record's less content,
// plus ext.
inline constexpr const char* kRecordColumns =
    "\"id\", \"content\", \"parent_node_id\", \"sourceFile\", \"chunkIndex\", \"addedBy\", \"filedAt\", "
    "\"eventTime\", \"embeddingModelID\", \"tombstonedAt\", \"removedByBatch\", \"provenance\", "
    "\"adjectiveBitmap\", \"operationalBitmap\", \"lineageID\", \"udcCode\", \"udcFacets\", \"wikidataQID\", "
    "\"wikidataQidsSecondary\"";
inline constexpr const char* kStructureColumns =
    "\"id\", \"parent_node_id\", \"sourceFile\", \"chunkIndex\", \"addedBy\", \"filedAt\", \"eventTime\", "
    "\"embeddingModelID\", \"tombstonedAt\", \"removedByBatch\", \"provenance\", \"adjectiveBitmap\", "
    "\"operationalBitmap\", \"lineageID\", \"udcCode\", \"udcFacets\", \"wikidataQID\", "
    "\"wikidataQidsSecondary\", \"ext\"";

// One row of a statement selecting kRecordColumns (with_content) or kStructureColumns.
inline RawDrawer read_raw_drawer(sqlite3_stmt* s, bool with_content) {
  RawDrawer d;
  int c = 0;
  d.id = text_at(s, c++);
  if (with_content) d.content = text_at(s, c++);
  d.parent = text_at(s, c++);
  d.source = text_at(s, c++);
  d.chunk = sqlite3_column_int64(s, c++);
  d.added_by = text_at(s, c++);
  d.filed_at = time_text::parse_rfc3339_millis(text_at(s, c++)).value_or(0);
  d.event_time = time_text::parse_rfc3339_millis(text_at(s, c++)).value_or(d.filed_at);
  d.model = text_at(s, c++);
  if (sqlite3_column_type(s, c) != SQLITE_NULL) d.tombstoned_at = time_text::parse_rfc3339_millis(text_at(s, c));
  ++c;
  d.batch = text_at(s, c++);
  d.provenance = sqlite3_column_int64(s, c++);
  d.adjective = sqlite3_column_int64(s, c++);
  d.operational = sqlite3_column_int64(s, c++);
  d.lineage = uuid::Uuid::parse(text_at(s, c++)).value_or(uuid::Uuid());
  d.udc = text_at(s, c++);
  d.facets = text_at(s, c++);
  d.qid = text_at(s, c++);
  d.secondary = text_at(s, c++);
  if (!with_content) d.ext = text_at(s, c++);
  return d;
}

}  // namespace locus_bench
