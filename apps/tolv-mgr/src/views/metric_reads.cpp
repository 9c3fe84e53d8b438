#include "views/metric_reads.hpp"

#include <sqlite3.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include <DovizidirizOdi/install_key.hpp>
#include <DovizidirizOdi/sqlite.hpp>
#include <fmt/format.h>

namespace tolv_mgr {

namespace {

using dov::ColumnType;
using dov::StorageError;

struct Column {
  std::string_view name;
  ColumnType type;
};

// The columns a MetricSample decodes from, with the types the schema declares for them; every
// statement below selects exactly these, in this order.
constexpr std::array<Column, 6> kColumns = {{
    {"row_id", ColumnType::Uuid},
    {"name", ColumnType::Text},
    {"value", ColumnType::Float},
    {"tags", ColumnType::Text},
    {"ts", ColumnType::Timestamp},
    {"dropbox_id", ColumnType::Text},
}};

constexpr std::string_view kSelectColumns =
    "\"m\".\"row_id\", \"m\".\"name\", \"m\".\"value\", \"m\".\"tags\", \"m\".\"ts\", \"m\".\"dropbox_id\"";

struct DbCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

StorageError sqlite_failure(sqlite3* db, int rc) {
  return dov::map_sqlite_error(dov::SqliteError::from(db, rc), kMetricSamples);
}

// The store's file, when a second connection can see the store's data.
std::optional<dov::SqliteBackendKind> file_of(StatsStore& store) {
  const auto* kind = std::get_if<dov::SqliteBackendKind>(&store.backend()->configuration().backend);
  if (kind == nullptr || kind->path.empty() || kind->path == ":memory:") return std::nullopt;
  return *kind;
}

dov::Result<DbHandle> open_reader(const dov::SqliteBackendKind& file) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(db.get(), rc));
  if (auto keyed = dov::open_keyed_connection(db.get(), file.path); !keyed) {
    return std::unexpected(dov::map_sqlite_error(keyed.error(), kMetricSamples));
  }
  sqlite3_busy_timeout(db.get(), static_cast<int>(file.busy_timeout_secs * 1000.0));
  return db;
}

// Prepares `sql` on a new reader, binds `texts` as ?1.. in order, and decodes every result row
// by the declared column types. A value the codec refuses fails the read, as in the row store;
// a row that does not make a MetricSample is dropped, as in the StatsStore.
dov::Result<std::vector<MetricSample>> read_samples(const dov::SqliteBackendKind& file, const std::string& sql,
                                                    const std::vector<const std::string*>& texts) {
  auto db = open_reader(file);
  if (!db) return std::unexpected(std::move(db.error()));
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db->get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
  StmtHandle stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(db->get(), rc));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    rc = sqlite3_bind_text(stmt.get(), static_cast<int>(i) + 1, texts[i]->data(), static_cast<int>(texts[i]->size()),
                           SQLITE_STATIC);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(db->get(), rc));
  }

  std::vector<MetricSample> out;
  for (;;) {
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_failure(db->get(), rc));
    dov::Row row;
    for (std::size_t c = 0; c < kColumns.size(); ++c) {
      const Column& col = kColumns[c];
      auto value = dov::decode_stmt_column(stmt.get(), static_cast<int>(c), col.type, kMetricSamples, col.name);
      if (!value) return std::unexpected(std::move(value.error()));
      row.insert_or_assign(std::string(col.name), std::move(*value));
    }
    if (auto sample = decode_metric_sample(row)) out.push_back(std::move(*sample));
  }
  return out;
}

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

}  // namespace

dov::Result<std::vector<MetricSample>> latest_metric_values_grouped(StatsStore& store,
                                                                    const std::vector<std::string>& names,
                                                                    const std::vector<std::string>& dropbox_ids) {
  if (names.empty() || dropbox_ids.empty()) return std::vector<MetricSample>{};
  auto file = file_of(store);
  if (!file) return store.latest_metric_values(names, dropbox_ids);

  // The two lists (positions kept as sort keys) joined pairwise; per pair the rowid of its
  // newest sample, found in the index on (dropbox_id, name, ts) exactly as the single-pair
  // query finds it (ties included), and that row read back by rowid.
  std::string sql = "WITH \"d\"(\"i\", \"id\") AS (VALUES ";
  std::vector<const std::string*> texts;
  for (std::size_t i = 0; i < dropbox_ids.size(); ++i) {
    sql += fmt::format("{}({}, ?)", i ? ", " : "", i);
    texts.push_back(&dropbox_ids[i]);
  }
  sql += "), \"n\"(\"j\", \"name\") AS (VALUES ";
  for (std::size_t j = 0; j < names.size(); ++j) {
    sql += fmt::format("{}({}, ?)", j ? ", " : "", j);
    texts.push_back(&names[j]);
  }
  sql += fmt::format(
      ") SELECT {} FROM \"d\" CROSS JOIN \"n\" JOIN \"metric_samples\" AS \"m\" ON \"m\".\"rowid\" = "
      "(SELECT \"rowid\" FROM \"metric_samples\" WHERE \"name\" = \"n\".\"name\" AND \"dropbox_id\" = \"d\".\"id\" "
      "ORDER BY \"ts\" DESC LIMIT 1) ORDER BY \"d\".\"i\", \"n\".\"j\"",
      kSelectColumns);
  return read_samples(*file, sql, texts);
}

dov::Result<std::vector<MetricSample>> metric_samples_by_scan(StatsStore& store, const std::vector<std::string>& names) {
  if (names.empty()) return std::vector<MetricSample>{};
  auto file = file_of(store);
  if (!file) return store.metric_samples(names, std::nullopt, std::nullopt);

  // One pass over the table and a sort of the matches. The time index would give the same
  // order (time, then rowid) but fetches every row of the table in index order to test its
  // name. Naming the rowid as the second key keeps equal times in that same order.
  const std::string sql = fmt::format(
      "SELECT {} FROM \"metric_samples\" AS \"m\" NOT INDEXED WHERE \"m\".\"name\" IN ({}) "
      "ORDER BY \"m\".\"ts\" ASC, \"m\".\"rowid\" ASC",
      kSelectColumns, placeholders(names.size()));
  std::vector<const std::string*> texts;
  for (const std::string& n : names) texts.push_back(&n);
  return read_samples(*file, sql, texts);
}

}  // namespace tolv_mgr
