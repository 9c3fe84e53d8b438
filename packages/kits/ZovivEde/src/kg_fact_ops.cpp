// Withdrawing facts, the fact listings with their result-count metric, the fact count and
// the proposals for one row.
#include <fmt/format.h>

#include "RaravuvudirLib/global.hpp"
#include "locus_store.hpp"
#include "row_codec.hpp"
#include "transaction.hpp"

namespace zoviv_ede {

namespace {

using dovizidiriz_odi::OrderTerm;
using dovizidiriz_odi::QueryOptions;

constexpr const char* kFacts = "kg_facts";
// The state takes the low six bits of the adjective word; the bits above them belong to other
// fields and must survive a state change.
constexpr std::uint64_t kStateMask = 63;
constexpr std::uint64_t kWithdrawn = 18;

// Without a predicate the query covers the whole table. Rows with equal filing times have no
// further tie-break here.
QueryOptions oldest_first(std::string_view table, std::optional<Predicate> p) {
  QueryOptions o;
  o.predicate = std::move(p);
  o.order = {OrderTerm::asc(ColumnRef(table, "filedAt"))};
  return o;
}

// Shared by the listings that report how many facts they returned. The query argument becomes a
// tag on the sample, so the callers can be told apart under one metric name.
Result<std::vector<KgFact>> fact_listing(dovizidiriz_odi::RowStore& rows, std::optional<Predicate> p,
                                         const std::string& estate, const char* query) {
  auto found = lift(rows.query(kFacts, oldest_first(kFacts, std::move(p))));
  if (!found) return std::unexpected(found.error());
  std::vector<KgFact> out;
  out.reserve(found->size());
  for (const Row& r : *found) out.push_back(kg_fact_from_row(r));
  // Reached only after a successful query, so a failure leaves no sample while an empty result is
  // reported as 0.
  if (raravuvudir_lib::telemetry_enabled()) {
    raravuvudir_lib::emit_sample(
        {"zovivede.kgfact.query_result_count", {{"estate", estate}, {"query", query}}, static_cast<double>(out.size()), 0});
  }
  return out;
}

}  // namespace

// Withdrawing rewrites the state bits and keeps the row, so the fact can still be fetched by id.
// Withdrawing it again writes the same word and succeeds.
Status LocusStore::withdraw_kg_fact(std::string_view id) {
  if (id.empty()) return std::unexpected(must_not_be_empty("id"));
  // Read and write in one transaction, so a concurrent change of the word is not lost.
  return in_transaction_status(*storage_, [&](StorageView& view) -> Status {
    auto rows = view.row_store();
    QueryOptions o = QueryOptions::where(eq_text(kFacts, "id", id));
    o.limit = 1;
    // Only the word is needed to work out the new value, so the rest of the fact is not read.
    auto found = lift(rows->query_projected(kFacts, {"adjectiveBitmap"}, o));
    if (!found) return std::unexpected(found.error());
    // An unknown id is reported as an error; the update alone would match no row and change
    // nothing.
    if (found->empty()) return std::unexpected(DrawerStoreError::invalid(fmt::format("kgFact not found: {}", id)));
    const auto word = static_cast<std::uint64_t>(read_int(found->front(), "adjectiveBitmap"));
    // Clearing the six bits before setting them stops the old state mixing with the new one: 325
    // is 5 * 64 + 5, clearing gives 320, and adding 18 gives 338.
    auto n = lift(rows->update(kFacts, Row{{"adjectiveBitmap", bitmap((word & ~kStateMask) | kWithdrawn)}},
                               eq_text(kFacts, "id", id)));
    if (!n) return std::unexpected(n.error());
    return {};
  });
}

// Only facts whose state cluster is below 16 are listed, oldest first; a drawer with none gives an
// empty list, not an error.
Result<std::vector<KgFact>> LocusStore::kg_facts_for_drawer(std::string_view drawer_id) {
  return fact_listing(*storage_->row_store(),
                      Predicate::all({eq_text(kFacts, "sourceDrawerID", drawer_id),
                                      Predicate::lt(ColumnRef(kFacts, "g_state_cluster"), Value::Int(16))}),
                      estate_text_, "drawer");
}

// No predicate is passed, so withdrawn facts are listed as well, unlike in kg_facts_for_drawer.
Result<std::vector<KgFact>> LocusStore::all_kg_facts() {
  return fact_listing(*storage_->row_store(), std::nullopt, estate_text_, "timeline");
}

// Counts every row of the table, withdrawn facts included, so it can exceed the length of a
// listing filtered by state.
Result<std::uint64_t> LocusStore::kg_fact_count() { return lift(storage_->row_store()->count(kFacts, std::nullopt)); }

// Matches on the target row alone, whatever state a proposal is in, and emits no sample.
Result<std::vector<Proposal>> LocusStore::proposals_for(std::string_view target_row_id) {
  auto found = lift(storage_->row_store()->query(
      "proposals", oldest_first("proposals", eq_text("proposals", "targetRowID", target_row_id))));
  if (!found) return std::unexpected(found.error());
  std::vector<Proposal> out;
  out.reserve(found->size());
  for (const Row& r : *found) out.push_back(proposal_from_row(r));
  return out;
}

}  // namespace zoviv_ede
