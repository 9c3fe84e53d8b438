// Agent diaries: adding an entry, getting one by id and the live listings.
#include "locus_store.hpp"
#include "row_codec.hpp"
#include "transaction.hpp"

namespace zoviv_ede {

namespace {

using dovizidiriz_odi::OrderTerm;
using dovizidiriz_odi::QueryOptions;

// Table name shared by the insert, the queries and the column references, so that a filter and the
// query it goes into name the same table.
constexpr const char* kDiary = "diary";

// Passes a storage failure on as the store's own error and otherwise decodes the rows in the order
// the query gave them; an empty result is an empty vector, not an error.
Result<std::vector<DiaryEntry>> collect_diary_entries(dovizidiriz_odi::Result<std::vector<Row>>&& rows) {
  auto found = lift(std::move(rows));
  if (!found) return std::unexpected(found.error());
  std::vector<DiaryEntry> out;
  out.reserve(found->size());
  for (const Row& r : *found) out.push_back(diary_entry_from_row(r));
  return out;
}

}  // namespace

// The required texts are checked before storage is touched. The id is not among them and goes into
// the row as given.
Status LocusStore::add_diary_entry(const DiaryEntry& e) {
  const std::pair<const char*, const std::string&> required[] = {
      {"agentName", e.agentName}, {"entry", e.entry}, {"topic", e.topic},
      {"wing", e.wing},           {"room", e.room},   {"embeddingModelID", e.embeddingModelID}};
  // The first empty field in list order is the one reported: with agentName and room both empty,
  // the error names agentName.
  for (const auto& [name, value] : required) {
    if (value.empty()) return std::unexpected(must_not_be_empty(name));
  }
  Row r;
  r.emplace("id", Value::Text(e.id));
  r.emplace("agentName", Value::Text(e.agentName));
  r.emplace("entry", Value::Text(e.entry));
  r.emplace("topic", Value::Text(e.topic));
  r.emplace("wing", Value::Text(e.wing));
  r.emplace("room", Value::Text(e.room));
  r.emplace("embeddingModelID", Value::Text(e.embeddingModelID));
  r.emplace("filedAt", Value::Timestamp(e.filedAt));
  // An absent time is stored as null, which is what both listings filter on. An entry added with a
  // time already set is therefore left out of them but can still be fetched by id.
  r.emplace("tombstonedAt", ts_or_null(e.tombstonedAt));
  r.emplace("removedByBatch", text_or_null(e.removedByBatch));
  r.emplace("operationalBitmap", bitmap(e.operationalBitmap));
  r.emplace("reward", e.reward ? Value::Float(*e.reward) : Value::Null());
  r.emplace("rewardProvenance", text_or_null(e.rewardProvenance));
  auto inserted = lift(storage_->row_store()->insert(kDiary, std::move(r)));
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

Result<std::optional<DiaryEntry>> LocusStore::get_diary_entry(std::string_view id) {
  // There is no tombstone filter here, so a removed entry is still returned.
  QueryOptions o = QueryOptions::where(eq_text(kDiary, "id", id));
  o.limit = 1;
  auto found = collect_diary_entries(storage_->row_store()->query(kDiary, o));
  if (!found) return std::unexpected(found.error());
  // An unknown id is a success holding an empty optional; an error means that the query failed.
  if (found->empty()) return std::optional<DiaryEntry>();
  return std::optional<DiaryEntry>(std::move(found->front()));
}

Result<std::vector<DiaryEntry>> LocusStore::diary_entries_in_wing(std::string_view agent, std::string_view wing,
                                                                  std::uint64_t limit) {
  QueryOptions o = QueryOptions::where(
      Predicate::all({eq_text(kDiary, "agentName", agent), eq_text(kDiary, "wing", wing), is_null(kDiary, "tombstonedAt")}));
  // Newest first, so the limit drops the oldest entries.
  o.order = {OrderTerm::desc(ColumnRef(kDiary, "filedAt"))};
  o.limit = limit;
  return collect_diary_entries(storage_->row_store()->query(kDiary, o));
}

Result<std::vector<DiaryEntry>> LocusStore::all_diary_entries() {
  // Covers every agent and wing without a limit, oldest first, the reverse of the order used for a
  // single wing.
  QueryOptions o = QueryOptions::where(is_null(kDiary, "tombstonedAt"));
  o.order = {OrderTerm::asc(ColumnRef(kDiary, "filedAt"))};
  return collect_diary_entries(storage_->row_store()->query(kDiary, o));
}

}  // namespace zoviv_ede
