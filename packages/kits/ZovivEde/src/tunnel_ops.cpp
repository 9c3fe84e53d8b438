// Tunnel operations beyond add and get: flag, review, reparent, the place and parent
// listings, the ancestor walk and the count. Every read-then-write runs in one transaction,
// so two callers changing one tunnel cannot overwrite each other's bits.
#include <fmt/format.h>

#include <algorithm>

#include "RaravuvudirLib/global.hpp"
#include "locus_store.hpp"
#include "row_codec.hpp"
#include "transaction.hpp"

namespace zoviv_ede {

namespace {

using dovizidiriz_odi::OrderTerm;
using dovizidiriz_odi::QueryOptions;
using dovizidiriz_odi::RowStore;

constexpr const char* kTunnels = "tunnels";
// Bit 13, outside the review bits, so flagging and reviewing never disturb each other.
constexpr std::uint64_t kFlagBit = 0x2000;
constexpr std::uint64_t kReviewMask = 0x38;
// Caps the ancestor walk, which spends one query per level.
constexpr std::size_t kMaxAncestors = 256;

// Gives the wording for the refusal message and looks at the review bits alone: 0x2010 masks to
// 0x10, shifts to 2 and reads as Superseded, flag or no flag. Values 4 to 7 fall into the default.
const char* review_state_name(std::uint64_t word) {
  switch ((word & kReviewMask) >> 3) {
    case 1: return "Proposed";
    case 2: return "Superseded";
    case 3: return "Withdrawn";
    default: return "Active";
  }
}

// The drawer's live parent tunnel, if any.
Result<std::optional<Tunnel>> live_parent_tunnel(RowStore& rows, std::string_view drawer_id) {
  // In a parent tunnel the child is the source and the parent the target, so the search is by
  // source drawer. No order is given; with several live matches the backend decides which one
  // comes back.
  QueryOptions o = QueryOptions::where(Predicate::all({Predicate::eq(ColumnRef(kTunnels, "kind_id"), Value::Int(9)),
                                                       eq_text(kTunnels, "sourceDrawerId", drawer_id),
                                                       is_null(kTunnels, "tombstonedAt")}));
  o.limit = 1;
  auto found = lift(rows.query(kTunnels, o));
  if (!found) return std::unexpected(found.error());
  // Having no parent is a success holding an empty optional, so callers test the result first and
  // the optional second.
  if (found->empty()) return std::optional<Tunnel>();
  return std::optional<Tunnel>(tunnel_from_row(found->front()));
}

Result<std::vector<Tunnel>> collect_tunnels(dovizidiriz_odi::Result<std::vector<Row>>&& rows) {
  auto got = lift(std::move(rows));
  if (!got) return std::unexpected(got.error());
  std::vector<Tunnel> out;
  out.reserve(got->size());
  for (const Row& r : *got) out.push_back(tunnel_from_row(r));
  return out;
}

// Adds the tombstone condition for every listing, so callers pass just their own conditions. Rows
// come back ascending by the given column.
Result<std::vector<Tunnel>> live_listing(RowStore& rows, std::vector<Predicate> leaves, const char* order_column) {
  leaves.push_back(is_null(kTunnels, "tombstonedAt"));
  QueryOptions o = QueryOptions::where(Predicate::all(std::move(leaves)));
  o.order = {OrderTerm::asc(ColumnRef(kTunnels, order_column))};
  return collect_tunnels(rows.query(kTunnels, o));
}

// Reads the tunnel's operational word, computes the new one and writes it, in one transaction.
template <class Change>
Status rewrite_operational(dovizidiriz_odi::StorageBackend& storage, std::string_view id, Change change) {
  // Change returns a Result so that it can refuse a word; the refusal leaves the transaction as an
  // error before any update is issued. Tombstoned tunnels are not filtered out, so their words can
  // be changed too.
  return in_transaction_status(storage, [&](StorageView& view) -> Status {
    auto rows = view.row_store();
    QueryOptions o = QueryOptions::where(eq_text(kTunnels, "id", id));
    o.limit = 1;
    auto found = lift(rows->query_projected(kTunnels, {"operationalBitmap"}, o));
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::unexpected(DrawerStoreError::TunnelNotFound{std::string(id)});
    // The column is read as signed and handled as unsigned, so that bit operations cover the full
    // word; bitmap() casts it back for the write.
    Result<std::uint64_t> word = change(static_cast<std::uint64_t>(read_int(found->front(), "operationalBitmap")));
    if (!word) return std::unexpected(word.error());
    auto n = lift(rows->update(kTunnels, Row{{"operationalBitmap", bitmap(*word)}}, eq_text(kTunnels, "id", id)));
    if (!n) return std::unexpected(n.error());
    return {};
  });
}

}  // namespace

// Setting the bit twice gives the same word, so repeating the call is harmless; an unknown id
// still fails with TunnelNotFound.
Status LocusStore::flag_tunnel(std::string_view id) {
  return rewrite_operational(*storage_, id, [](std::uint64_t w) -> Result<std::uint64_t> { return w | kFlagBit; });
}

Status LocusStore::unflag_tunnel(std::string_view id) {
  return rewrite_operational(*storage_, id, [](std::uint64_t w) -> Result<std::uint64_t> { return w & ~kFlagBit; });
}

// Moves a proposed tunnel to Active when accepted and to Withdrawn when refused. Any other state
// is an error, so a second review of the same tunnel fails.
Status LocusStore::review_tunnel(std::string_view id, bool accept) {
  return rewrite_operational(*storage_, id, [&](std::uint64_t w) -> Result<std::uint64_t> {
    if (((w & kReviewMask) >> 3) != 1) {
      return std::unexpected(DrawerStoreError::invalid(
          fmt::format("tunnel {} is {} — only a proposed tunnel can be reviewed", id, review_state_name(w))));
    }
    // Clearing the three bits first is what makes acceptance work, since Active is 0. From 0x2008,
    // accepting gives 0x2000 and refusing gives 0x2018; the flag bit survives both.
    w &= ~kReviewMask;
    return accept ? w : (w | 0x18);
  });
}

// Replaces the drawer's parent tunnel, or just ends it when new_parent is empty, in which case
// order_key and the place arguments go unused. The new tunnel is built and checked first; the
// change itself then happens in one transaction.
Status LocusStore::reparent(std::string_view drawer_id, std::optional<std::string> new_parent, double order_key,
                            std::string_view wing, std::string_view room, std::string_view added_by, std::int64_t at) {
  std::optional<Tunnel> fresh;
  if (new_parent) {
    Tunnel t;
    t.id = Uuid::new_v4().to_string();
    t.sourceWing = std::string(wing);
    t.targetWing = std::string(wing);
    t.sourceRoom = std::string(room);
    t.targetRoom = std::string(room);
    t.sourceDrawerId = std::string(drawer_id);
    t.targetDrawerId = *new_parent;
    t.label = "parent";
    t.addedBy = std::string(added_by);
    // The parent lookup and the child listing both filter on this kind; with another value the new
    // tunnel would be invisible to them.
    t.kind_id = 9;
    t.filedAt = at;
    // Decides the drawer's place among its siblings, because child_tunnels sorts by this column.
    t.order_key = order_key;
    // Checked before anything changes: a refused reparent keeps the drawer's old parent.
    for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"sourceWing", t.sourceWing},
                                      {"sourceRoom", t.sourceRoom},
                                      {"targetWing", t.targetWing},
                                      {"targetRoom", t.targetRoom},
                                      {"label", t.label},
                                      {"addedBy", t.addedBy}}) {
      if (value.empty()) return std::unexpected(must_not_be_empty(name));
    }
    fresh = std::move(t);
  }
  // Ending the old tunnel and inserting the new one share a transaction, so an error at any step
  // rolls both back and the drawer keeps its earlier parent.
  auto done = in_transaction_status(*storage_, [&](StorageView& view) -> Status {
    auto rows = view.row_store();
    auto old = live_parent_tunnel(*rows, drawer_id);
    if (!old) return std::unexpected(old.error());
    if (*old) {
      // The old tunnel stays as a tombstoned row. It receives the same time that the new one gets
      // as filedAt, so the two records meet without a gap.
      auto n = lift(rows->update(kTunnels, Row{{"tombstonedAt", Value::Timestamp(at)}}, eq_text(kTunnels, "id", (*old)->id)));
      if (!n) return std::unexpected(n.error());
    }
    // Detaching stops here; a drawer that had no parent succeeds without any write.
    if (!fresh) return {};
    // Another live parent tunnel of the drawer may remain (the lookup takes one).
    auto remaining = live_parent_tunnel(*rows, drawer_id);
    if (!remaining) return std::unexpected(remaining.error());
    // Returning an error here also undoes the tombstone written just above.
    if (*remaining) {
      return std::unexpected(DrawerStoreError::invalid(fmt::format("Drawer {} already has a parent tunnel", drawer_id)));
    }
    auto inserted = lift(rows->insert(kTunnels, tunnel_to_row(*fresh)));
    if (!inserted) return std::unexpected(inserted.error());
    return {};
  });
  if (!done) return done;
  // Reported after the commit, so failed calls add nothing to the count, and neither does a plain
  // detach.
  if (fresh && raravuvudir_lib::telemetry_enabled()) {
    raravuvudir_lib::emit_sample({"zovivede.tunnel.add_count", {{"estate", estate_text_}}, 1.0, 0});
  }
  return {};
}

// Matches the wing text exactly, without the normalization that room_summaries applies, and lists
// the oldest tunnel first.
Result<std::vector<Tunnel>> LocusStore::tunnels_from_wing(std::string_view wing) {
  return live_listing(*storage_->row_store(), {eq_text(kTunnels, "sourceWing", wing)}, "filedAt");
}

Result<std::vector<Tunnel>> LocusStore::tunnels_from_room(std::string_view wing, std::string_view room) {
  return live_listing(*storage_->row_store(),
                      {eq_text(kTunnels, "sourceWing", wing), eq_text(kTunnels, "sourceRoom", room)}, "filedAt");
}

Result<std::vector<Tunnel>> LocusStore::tunnels_into_wing(std::string_view wing) {
  return live_listing(*storage_->row_store(), {eq_text(kTunnels, "targetWing", wing)}, "filedAt");
}

// Children point at their parent, so they are found through the target drawer id.
Result<std::vector<Tunnel>> LocusStore::child_tunnels(std::string_view parent_id) {
  return live_listing(*storage_->row_store(),
                      {Predicate::eq(ColumnRef(kTunnels, "kind_id"), Value::Int(9)),
                       eq_text(kTunnels, "targetDrawerId", parent_id)},
                      "order_key");
}

// Returns the ancestors from the topmost down to the direct parent, without the drawer itself. If
// d has parent p and p has parent r, the walk collects p, r and the reversal yields r, p. A drawer
// without a parent, or an unknown id, gives an empty list.
Result<std::vector<std::string>> LocusStore::ancestor_ids(std::string_view drawer_id) {
  auto rows = storage_->row_store();
  std::vector<std::string> chain;
  std::string current(drawer_id);
  // Bounded rather than cycle-checked: a cycle of parent tunnels repeats up to the bound.
  while (chain.size() < kMaxAncestors) {
    auto parent = live_parent_tunnel(*rows, current);
    if (!parent) return std::unexpected(parent.error());
    // A parent tunnel that names no target drawer ends the chain just as a missing tunnel does.
    if (!*parent || !(*parent)->targetDrawerId) break;
    current = *(*parent)->targetDrawerId;
    chain.push_back(current);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// Counts without a condition, so tombstoned tunnels are included, unlike in the listings above.
Result<std::uint64_t> LocusStore::tunnel_count() { return lift(storage_->row_store()->count(kTunnels, std::nullopt)); }

}  // namespace zoviv_ede
