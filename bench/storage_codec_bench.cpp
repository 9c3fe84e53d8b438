// The storage kit's SQLite value codec against raw sqlite3_bind_* / sqlite3_column_* calls on
// the same stored forms. Benchmarks run in registration order: each anchor runs first and
// leaves its time per row for the ratio counter of the codec benchmark after it.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "sqlite_codec.hpp"
#include <DovizidirizOdi/value.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace dovizidiriz_odi;
using Clock = std::chrono::steady_clock;

double g_bind_anchor_ns = 0;
double g_read_anchor_ns = 0;

double ns_per_iteration(Clock::time_point start, const benchmark::State& state) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(state.iterations());
}

// One row of the kinds a kit row typically holds, with the declared type of each column.
struct Sample {
  std::vector<Value> values;
  std::vector<std::optional<ColumnType>> types;
};

Sample sample() {
  const auto id = *uuid::Uuid::parse("01234567-89ab-cdef-0123-456789abcdef");
  return Sample{
      {Value::Uuid(id), Value::Int(123456789), Value::Bitmap(0x5A5A), Value::Float(0.25),
       Value::Text("a drawer's content of moderate length, as kits store it"), Value::Blob(Bytes(48, 7)),
       Value::Timestamp(1709622489010), Value::Hlc({1709622489010, 3, 1}), Value::Fingerprint({1, 2, 3, 4}),
       Value::Bool(true), Value::Json("{\"k\":\"v\"}")},
      {ColumnType::Uuid, ColumnType::Int, ColumnType::Bitmap, ColumnType::Float, ColumnType::Text, ColumnType::Blob,
       ColumnType::Timestamp, ColumnType::Hlc, ColumnType::Fingerprint, ColumnType::Bool, ColumnType::Json}};
}

struct Db {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  explicit Db(const char* sql) {
    sqlite3_open(":memory:", &db);
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  }
  ~Db() {
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
};

constexpr const char* kSelect11 = "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11";

// --- encode: the anchor binds the already stored forms with the raw calls.
void BM_BindRawAnchor(benchmark::State& state) {
  const Sample s = sample();
  std::vector<SqlValue> stored;
  for (const auto& v : s.values) stored.push_back(value_to_sql(v));
  Db db(kSelect11);
  const auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < static_cast<int>(stored.size()); ++i) {
      const SqlValue& v = stored[static_cast<std::size_t>(i)];
      switch (v.index()) {
        case 1: sqlite3_bind_int64(db.stmt, i + 1, std::get<std::int64_t>(v)); break;
        case 2: sqlite3_bind_double(db.stmt, i + 1, std::get<double>(v)); break;
        case 3: {
          const auto& t = std::get<std::string>(v);
          sqlite3_bind_text64(db.stmt, i + 1, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
        case 4: {
          const auto& b = std::get<Bytes>(v);
          sqlite3_bind_blob64(db.stmt, i + 1, b.data(), b.size(), SQLITE_TRANSIENT);
          break;
        }
        default: sqlite3_bind_null(db.stmt, i + 1);
      }
    }
    sqlite3_clear_bindings(db.stmt);
  }
  g_bind_anchor_ns = ns_per_iteration(start, state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BindRawAnchor);

// The codec encodes from Values each time (UUID and timestamp texts, packing, fingerprint bytes).
void BM_BindCodec(benchmark::State& state) {
  const Sample s = sample();
  Db db(kSelect11);
  const auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < static_cast<int>(s.values.size()); ++i) bind_value(db.stmt, i + 1, s.values[static_cast<std::size_t>(i)]);
    sqlite3_clear_bindings(db.stmt);
  }
  const double ns = ns_per_iteration(start, state);
  state.SetItemsProcessed(state.iterations());
  if (g_bind_anchor_ns > 0) state.counters["ratio_to_raw"] = ns / g_bind_anchor_ns;
}
BENCHMARK(BM_BindCodec);

// --- decode: one stored row; the anchor copies each column out with the raw calls.
void step_stored_row(Db& db, const Sample& s) {
  for (int i = 0; i < static_cast<int>(s.values.size()); ++i) bind_value(db.stmt, i + 1, s.values[static_cast<std::size_t>(i)]);
  sqlite3_step(db.stmt);
}

void BM_ReadRawAnchor(benchmark::State& state) {
  const Sample s = sample();
  Db db(kSelect11);
  step_stored_row(db, s);
  const int n = static_cast<int>(s.values.size());
  const auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(db.stmt, i)) {
        case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(db.stmt, i)); break;
        case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(db.stmt, i)); break;
        case SQLITE_TEXT: {
          std::string t(reinterpret_cast<const char*>(sqlite3_column_text(db.stmt, i)),
                        static_cast<std::size_t>(sqlite3_column_bytes(db.stmt, i)));
          benchmark::DoNotOptimize(t);
          break;
        }
        case SQLITE_BLOB: {
          const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(db.stmt, i));
          Bytes b(p, p + sqlite3_column_bytes(db.stmt, i));
          benchmark::DoNotOptimize(b);
          break;
        }
        default: break;
      }
    }
  }
  g_read_anchor_ns = ns_per_iteration(start, state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadRawAnchor);

// The codec decodes by declared type (UTF-8 check, UUID and RFC 3339 parsing, unpacking).
void BM_ReadCodec(benchmark::State& state) {
  const Sample s = sample();
  Db db(kSelect11);
  step_stored_row(db, s);
  const int n = static_cast<int>(s.values.size());
  const auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      auto v = decode_stmt_column(db.stmt, i, s.types[static_cast<std::size_t>(i)], "bench", "c");
      benchmark::DoNotOptimize(v);
    }
  }
  const double ns = ns_per_iteration(start, state);
  state.SetItemsProcessed(state.iterations());
  if (g_read_anchor_ns > 0) state.counters["ratio_to_raw"] = ns / g_read_anchor_ns;
}
BENCHMARK(BM_ReadCodec);

}  // namespace

BENCHMARK_MAIN();
