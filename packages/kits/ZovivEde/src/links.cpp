// Tunnels, knowledge-graph facts, proposals and diary reads. Adds take every id, time and
// word from the caller: no gate, no clock, no audit event.
#include <fmt/format.h>

#include "RaravuvudirLib/global.hpp"
#include "locus_store.hpp"
#include "row_codec.hpp"
#include "transaction.hpp"

namespace zoviv_ede {

namespace {

using dovizidiriz_odi::OrderTerm;
using dovizidiriz_odi::QueryOptions;

// Stops at the first empty value, so the order in which a caller lists its fields decides which
// one the error names. The views are used only during the call and may point at the caller's
// record.
Status require(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) {
    if (value.empty()) return std::unexpected(must_not_be_empty(name));
  }
  return {};
}

// The limit lets the store stop at the first match, as the callers decode a single row.
QueryOptions by_id(std::string_view table, std::string_view id) {
  QueryOptions o = QueryOptions::where(eq_text(table, "id", id));
  o.limit = 1;
  return o;
}

// An absent predicate means the whole table. Tombstoned rows are left out only when the caller's
// predicate says so.
QueryOptions filed_ascending(std::string_view table, std::optional<Predicate> p) {
  QueryOptions o;
  o.predicate = std::move(p);
  o.order = {OrderTerm::asc(ColumnRef(table, "filedAt"))};
  return o;
}

// Takes the raw storage result so a query can be passed straight in, and translates its error in
// one place. Record cannot be deduced from the arguments and must be named by the caller.
template <class Record, class Decode>
Result<std::vector<Record>> decode_all(dovizidiriz_odi::Result<std::vector<Row>>&& rows, Decode decode) {
  if (!rows) return std::unexpected(DrawerStoreError::from_storage(rows.error()));
  std::vector<Record> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(decode(r));
  return out;
}

// Keeps a failed query apart from a missing row: the first is an error, the second a successful
// but empty optional.
template <class Record, class Decode>
Result<std::optional<Record>> decode_first(dovizidiriz_odi::Result<std::vector<Row>>&& rows, Decode decode) {
  if (!rows) return std::unexpected(DrawerStoreError::from_storage(rows.error()));
  if (rows->empty()) return std::optional<Record>();
  return std::optional<Record>(decode(rows->front()));
}

// Works on a view, so the same helper serves a write inside a transaction and one made directly on
// the storage. Which of the two happens depends on the view passed in.
Status insert(StorageView& view, std::string_view table, Row row) {
  if (auto r = view.row_store()->insert(table, std::move(row)); !r) {
    return std::unexpected(DrawerStoreError::from_storage(r.error()));
  }
  return {};
}

void count_sample(const char* name, const std::string& estate, double value, bool with_query) {
  // Leaving early avoids building the sample and its tags when telemetry is off.
  if (!raravuvudir_lib::telemetry_enabled()) return;
  raravuvudir_lib::TelemetrySample s{name, {{"estate", estate}}, value, 0};
  // Listings carry the query tag and adds do not, as an add has no query to name.
  if (with_query) s.tags["query"] = "all";
  raravuvudir_lib::emit_sample(std::move(s));
}

}  // namespace

// ---- tunnels ---------------------------------------------------------------------------------

Status LocusStore::add_tunnel(const Tunnel& t) {
  // All six texts are checked before the store is touched, so a refused tunnel leaves neither a
  // row nor a sample.
  if (auto c = require({{"sourceWing", t.sourceWing},
                        {"sourceRoom", t.sourceRoom},
                        {"targetWing", t.targetWing},
                        {"targetRoom", t.targetRoom},
                        {"label", t.label},
                        {"addedBy", t.addedBy}});
      !c) {
    return c;
  }
  Status added;
  // Kind 9 links a drawer to its parent, and a drawer may have one live parent. Without a source
  // drawer there is nothing to check against, so such a tunnel takes the plain path below.
  if (t.kind_id == 9 && t.sourceDrawerId) {
    // The parent check and the insert in one transaction: two concurrent adds cannot both
    // pass the check and give a drawer two live parents.
    added = in_transaction_status(*storage_, [&](StorageView& view) -> Status {
      // Only live tunnels count as a parent, so a drawer whose parent tunnel has been tombstoned
      // can be given a new one.
      QueryOptions o = QueryOptions::where(Predicate::all({Predicate::eq(ColumnRef("tunnels", "kind_id"), Value::Int(9)),
                                                           eq_text("tunnels", "sourceDrawerId", *t.sourceDrawerId),
                                                           is_null("tunnels", "tombstonedAt")}));
      o.limit = 1;
      // Whether a row exists is all that matters, so one id is fetched and never decoded.
      auto found = view.row_store()->query_projected("tunnels", {"id"}, o);
      if (!found) return std::unexpected(DrawerStoreError::from_storage(found.error()));
      if (!found->empty()) {
        return std::unexpected(
            DrawerStoreError::invalid(fmt::format("Drawer {} already has a parent tunnel", *t.sourceDrawerId)));
      }
      // The insert must go through the transaction's view; writing through the storage member
      // instead would separate it from the check above.
      return insert(view, "tunnels", tunnel_to_row(t));
    });
  } else {
    // Other tunnels depend on no earlier read, so a single insert is enough and needs no explicit
    // transaction.
    added = insert(*storage_, "tunnels", tunnel_to_row(t));
  }
  // Both branches end here, so the add is counted once, and only after the row is stored or the
  // transaction has succeeded.
  if (!added) return added;
  count_sample("zovivede.tunnel.add_count", estate_text_, 1.0, false);
  return {};
}

// Looks at the id alone, so a tombstoned tunnel is still returned here although live_tunnels
// leaves it out.
Result<std::optional<Tunnel>> LocusStore::get_tunnel(std::string_view id) {
  return decode_first<Tunnel>(storage_->row_store()->query("tunnels", by_id("tunnels", id)), tunnel_from_row);
}

// Returns tunnels of every kind, parent links included, oldest first.
Result<std::vector<Tunnel>> LocusStore::live_tunnels() {
  return decode_all<Tunnel>(
      storage_->row_store()->query("tunnels", filed_ascending("tunnels", is_null("tunnels", "tombstonedAt"))),
      tunnel_from_row);
}

// ---- facts and proposals ---------------------------------------------------------------------

Status LocusStore::add_kg_fact(const KgFact& f) {
  // A fact must name its source drawer as well as its three parts. Only emptiness is tested: the
  // drawer is not looked up, and the id is stored as given.
  if (auto c = require({{"subject", f.subject},
                        {"predicate", f.predicate},
                        {"object", f.object},
                        {"sourceDrawerID", f.sourceDrawerID}});
      !c) {
    return c;
  }
  Row r;
  r.emplace("id", Value::Text(f.id));
  r.emplace("subject", Value::Text(f.subject));
  r.emplace("predicate", Value::Text(f.predicate));
  r.emplace("object", Value::Text(f.object));
  r.emplace("sourceDrawerID", Value::Text(f.sourceDrawerID));
  // The state of the fact travels in this word as the caller set it; withdraw_kg_fact later
  // replaces only its low six bits.
  r.emplace("adjectiveBitmap", bitmap(f.adjectiveBitmap));
  r.emplace("operationalBitmap", bitmap(f.operationalBitmap));
  r.emplace("provenanceBitmap", bitmap(f.provenanceBitmap));
  r.emplace("filedAt", Value::Timestamp(f.filedAt));
  // Returning before the sample keeps failed inserts out of the add count.
  if (auto s = insert(*storage_, "kg_facts", std::move(r)); !s) return s;
  count_sample("zovivede.kgfact.add_count", estate_text_, 1.0, false);
  return {};
}

// No state is tested, so a withdrawn fact is still found by its id.
Result<std::optional<KgFact>> LocusStore::get_kg_fact(std::string_view id) {
  return decode_first<KgFact>(storage_->row_store()->query("kg_facts", by_id("kg_facts", id)), kg_fact_from_row);
}

// Applies the same state limit as kg_facts_for_drawer, a cluster below 16, but across all drawers.
Result<std::vector<KgFact>> LocusStore::kg_facts_by_state() {
  auto facts = decode_all<KgFact>(
      storage_->row_store()->query(
          "kg_facts", filed_ascending("kg_facts", Predicate::lt(ColumnRef("kg_facts", "g_state_cluster"), Value::Int(16)))),
      kg_fact_from_row);
  // Shares its metric name with the listings for a drawer and for the timeline; the query tag
  // "all" keeps them apart. An empty list is sampled as 0, a failed query not at all.
  if (facts) count_sample("zovivede.kgfact.query_result_count", estate_text_, static_cast<double>(facts->size()), true);
  return facts;
}

// The class code is the only required text. The target row is not looked up, and a missing
// justification is stored as null.
Status LocusStore::add_proposal(const Proposal& p) {
  if (auto c = require({{"latticeAnchor.udcCode", p.latticeAnchor.udcCode}}); !c) return c;
  Row r;
  r.emplace("id", Value::Text(p.id));
  r.emplace("targetRowID", Value::Text(p.targetRowID));
  r.emplace("justification", text_or_null(p.justification));
  // The proposed state is kept in its own column, apart from the proposal's own three words, and
  // adding the proposal does not touch the target row.
  r.emplace("candidateState", bitmap(p.candidateState));
  r.emplace("adjectiveBitmap", bitmap(p.adjectiveBitmap));
  r.emplace("operationalBitmap", bitmap(p.operationalBitmap));
  r.emplace("provenanceBitmap", bitmap(p.provenanceBitmap));
  r.emplace("udcCode", Value::Text(p.latticeAnchor.udcCode));
  r.emplace("udcFacets", text_or_null(p.latticeAnchor.udcFacets));
  r.emplace("wikidataQID", text_or_null(p.latticeAnchor.wikidataQID));
  r.emplace("wikidataQidsSecondary", text_or_null(p.latticeAnchor.wikidataQidsSecondary));
  r.emplace("filedAt", Value::Timestamp(p.filedAt));
  return insert(*storage_, "proposals", std::move(r));
}

Result<std::optional<Proposal>> LocusStore::get_proposal(std::string_view id) {
  return decode_first<Proposal>(storage_->row_store()->query("proposals", by_id("proposals", id)), proposal_from_row);
}

// No filter is applied, so proposals for all targets come back, oldest first; proposals_for gives
// the same order for one target.
Result<std::vector<Proposal>> LocusStore::all_proposals() {
  return decode_all<Proposal>(storage_->row_store()->query("proposals", filed_ascending("proposals", std::nullopt)),
                              proposal_from_row);
}

// ---- diary -----------------------------------------------------------------------------------

Result<std::vector<DiaryEntry>> LocusStore::diary_entries_for_agent(std::string_view agent, std::uint64_t limit) {
  QueryOptions o = QueryOptions::where(Predicate::all({eq_text("diary", "agentName", agent), is_null("diary", "tombstonedAt")}));
  // Newest first matters because of the limit: for entries filed at 10, 20 and 30 with a limit of
  // 2, the result is 30 then 20. Ascending order would return the oldest entries instead.
  o.order = {OrderTerm::desc(ColumnRef("diary", "filedAt"))};
  o.limit = limit;
  return decode_all<DiaryEntry>(storage_->row_store()->query("diary", o), diary_entry_from_row);
}

}  // namespace zoviv_ede
