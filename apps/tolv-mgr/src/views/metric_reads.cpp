#include "views/metric_reads.hpp"

#include <string_view>

#include <DovizidirizOdi/install_key.hpp>
#include <DovizidirizOdi/sqlite.hpp>
#include <fmt/format.h>

namespace tolv_mgr {

namespace {

// The columns a MetricSample decodes from; the kit decodes each by the type the schema declares.
constexpr std::string_view kSelectColumns =
    "\"m\".\"row_id\", \"m\".\"name\", \"m\".\"value\", \"m\".\"tags\", \"m\".\"ts\", \"m\".\"dropbox_id\"";

// Runs `sql` on the store's connection with `texts` bound as ?1.. in order. A value the codec
// refuses fails the read, as in the row store; a row that does not make a MetricSample is
// dropped, as in the StatsStore.
dov::Status each_sample(StatsStore& store, const std::string& sql, const std::vector<std::string>& texts,
                        const std::function<void(MetricSample&&)>& visit) {
  std::vector<dov::Value> params;
  params.reserve(texts.size());
  for (const std::string& t : texts) params.push_back(dov::Value::Text(t));
  return store.backend()->read_each(kMetricSamples, sql, params, [&visit](dov::Row&& row) -> dov::Status {
    if (auto sample = decode_metric_sample(row)) visit(std::move(*sample));
    return {};
  });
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

  // The two lists (positions kept as sort keys) joined pairwise; per pair the rowid of its
  // newest sample, found in the index on (dropbox_id, name, ts) exactly as the single-pair
  // query finds it (ties included), and that row read back by rowid.
  std::string sql = "WITH \"d\"(\"i\", \"id\") AS (VALUES ";
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < dropbox_ids.size(); ++i) {
    sql += fmt::format("{}({}, ?)", i ? ", " : "", i);
    texts.push_back(dropbox_ids[i]);
  }
  sql += "), \"n\"(\"j\", \"name\") AS (VALUES ";
  for (std::size_t j = 0; j < names.size(); ++j) {
    sql += fmt::format("{}({}, ?)", j ? ", " : "", j);
    texts.push_back(names[j]);
  }
  sql += fmt::format(
      ") SELECT {} FROM \"d\" CROSS JOIN \"n\" JOIN \"metric_samples\" AS \"m\" ON \"m\".\"rowid\" = "
      "(SELECT \"rowid\" FROM \"metric_samples\" WHERE \"name\" = \"n\".\"name\" AND \"dropbox_id\" = \"d\".\"id\" "
      "ORDER BY \"ts\" DESC LIMIT 1) ORDER BY \"d\".\"i\", \"n\".\"j\"",
      kSelectColumns);
  std::vector<MetricSample> out;
  auto read = each_sample(store, sql, texts, [&out](MetricSample&& s) { out.push_back(std::move(s)); });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

dov::Status each_metric_sample_by_scan(StatsStore& store, const std::vector<std::string>& names,
                                       const std::function<void(MetricSample&&)>& visit) {
  if (names.empty()) return {};
  // One pass over the table and a sort of the matches. The time index would give the same
  // order (time, then rowid) but fetches every row of the table in index order to test its
  // name. Naming the rowid as the second key keeps equal times in that same order.
  const std::string sql = fmt::format(
      "SELECT {} FROM \"metric_samples\" AS \"m\" NOT INDEXED WHERE \"m\".\"name\" IN ({}) "
      "ORDER BY \"m\".\"ts\" ASC, \"m\".\"rowid\" ASC",
      kSelectColumns, placeholders(names.size()));
  return each_sample(store, sql, names, visit);
}

dov::Result<std::vector<MetricSample>> metric_samples_by_scan(StatsStore& store, const std::vector<std::string>& names) {
  std::vector<MetricSample> out;
  auto read = each_metric_sample_by_scan(store, names, [&out](MetricSample&& s) { out.push_back(std::move(s)); });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace tolv_mgr
