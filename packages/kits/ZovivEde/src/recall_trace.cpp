// The recall trace: which targets were recalled when, and the mark that a recall was acted on.
// Recall times are stored as the caller's UTC text; a text the storage kit cannot read back
// as a time is refused, since on SQLite one such row would fail every later read of the table.
#include <fmt/format.h>

#include "TimeText/time_text.hpp"
#include "locus_store.hpp"
#include "row_codec.hpp"
#include "transaction.hpp"

namespace zoviv_ede {

namespace {

using dovizidiriz_odi::OrderTerm;
using dovizidiriz_odi::QueryOptions;

constexpr const char* kTrace = "recall_trace";
// Lowest bit of a trace item's operationalBitmap. It is set with OR, so the other bits survive: 4
// becomes 5, and 5 stays 5.
constexpr std::uint64_t kRecallMark = 1;

// Parses the text purely as a test and discards the result; the caller's own text is what gets
// stored.
Status check_recalled_at(const RecallTraceItem& item) {
  if (!time_text::parse_rfc3339_millis(item.recalledAt)) {
    return std::unexpected(DrawerStoreError::invalid(fmt::format("recalledAt is not a UTC time: {}", item.recalledAt)));
  }
  return {};
}

// Does not check the time itself, so callers must run check_recalled_at first.
Status insert_item(dovizidiriz_odi::RowStore& rows, const RecallTraceItem& item) {
  auto inserted = lift(rows.insert(kTrace, recall_trace_item_to_row(item)));
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// Turns a storage result into trace items, keeping the order of the rows. A storage error is
// passed on in this store's error type, and no rows give an empty vector, not an error.
Result<std::vector<RecallTraceItem>> collect_recall_trace(dovizidiriz_odi::Result<std::vector<Row>>&& rows) {
  auto found = lift(std::move(rows));
  if (!found) return std::unexpected(found.error());
  std::vector<RecallTraceItem> out;
  out.reserve(found->size());
  for (const Row& r : *found) out.push_back(recall_trace_item_from_row(r));
  return out;
}

// Oldest first. There is no second sort key, so the order of items with the same recall time is
// left to the storage.
Result<std::vector<RecallTraceItem>> by_time(dovizidiriz_odi::RowStore& rows, Predicate p) {
  QueryOptions o = QueryOptions::where(std::move(p));
  o.order = {OrderTerm::asc(ColumnRef(kTrace, "recalledAt"))};
  return collect_recall_trace(rows.query(kTrace, o));
}

// Both bounds are inclusive, so an item recalled exactly at either end of a window belongs to it.
// The bound texts go into the predicate as given, without the format check that stored times get.
Predicate at_or_after(std::string_view t) { return Predicate::ge(ColumnRef(kTrace, "recalledAt"), Value::Text(std::string(t))); }
Predicate at_or_before(std::string_view t) { return Predicate::le(ColumnRef(kTrace, "recalledAt"), Value::Text(std::string(t))); }

// Writes the item back with its recall mark set.
Status mark(dovizidiriz_odi::RowStore& rows, RecallTraceItem item) {
  // The whole row is rewritten from the item, so the item must be a complete, current read; the
  // callers read it in the same transaction for that reason.
  item.operationalBitmap |= kRecallMark;
  auto n = lift(rows.update(kTrace, recall_trace_item_to_row(item), eq_text(kTrace, "id", item.id)));
  if (!n) return std::unexpected(n.error());
  return {};
}

}  // namespace

Status LocusStore::add_recall_trace(const RecallTraceItem& item) {
  if (auto c = check_recalled_at(item); !c) return c;
  return insert_item(*storage_->row_store(), item);
}

Status LocusStore::record_recall(const std::vector<RecallTraceItem>& items) {
  // Every time is checked before the first insert, so a bad text stores nothing.
  for (const RecallTraceItem& item : items) {
    if (auto c = check_recalled_at(item); !c) return c;
  }
  // Inserts run in the order given and stop at the first failure. An empty list succeeds without
  // touching storage.
  for (const RecallTraceItem& item : items) {
    if (auto s = insert_item(*storage_->row_store(), item); !s) return s;
  }
  return {};
}

Result<std::optional<RecallTraceItem>> LocusStore::get_recall_trace_item(std::string_view id) {
  QueryOptions o = QueryOptions::where(eq_text(kTrace, "id", id));
  o.limit = 1;
  auto found = collect_recall_trace(storage_->row_store()->query(kTrace, o));
  if (!found) return std::unexpected(found.error());
  // An unknown id is a normal answer here, an empty optional, whereas update_recall_trace reports
  // it as an error.
  if (found->empty()) return std::optional<RecallTraceItem>();
  return std::optional<RecallTraceItem>(std::move(found->front()));
}

Result<std::vector<RecallTraceItem>> LocusStore::recall_trace_since(std::string_view since) {
  return by_time(*storage_->row_store(), at_or_after(since));
}

Result<std::vector<RecallTraceItem>> LocusStore::recall_trace_window(std::string_view from, std::string_view to) {
  // With from equal to to, this finds the items recalled at exactly that time; with from later
  // than to, nothing can match both bounds.
  return by_time(*storage_->row_store(), Predicate::all({at_or_after(from), at_or_before(to)}));
}

// No predicate is passed, so marked and unmarked items both count.
Result<std::uint64_t> LocusStore::recall_trace_count() { return lift(storage_->row_store()->count(kTrace, std::nullopt)); }

// The read and the write share one transaction, so the row written back is the one that was read.
// Marking an item twice succeeds, and the second call writes nothing.
Status LocusStore::update_recall_trace(std::string_view id) {
  return in_transaction_status(*storage_, [&](StorageView& view) -> Status {
    auto rows = view.row_store();
    QueryOptions o = QueryOptions::where(eq_text(kTrace, "id", id));
    o.limit = 1;
    auto found = collect_recall_trace(rows->query(kTrace, o));
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::unexpected(DrawerStoreError::RecallTraceItemNotFound{std::string(id)});
    if (found->front().operationalBitmap & kRecallMark) return {};
    return mark(*rows, std::move(found->front()));
  });
}

// Returns how many items were newly marked, not how many matched. With three matches of which one
// already has the mark, the first call returns 2 and a repeat returns 0.
Result<std::uint64_t> LocusStore::mark_recalls_for_target(std::string_view target, std::string_view from,
                                                           std::string_view to) {
  return in_transaction<std::uint64_t>(*storage_, [&](StorageView& view) -> Result<std::uint64_t> {
    auto rows = view.row_store();
    auto found = collect_recall_trace(rows->query(
        kTrace, QueryOptions::where(Predicate::all({eq_text(kTrace, "target", target), at_or_after(from), at_or_before(to)}))));
    if (!found) return std::unexpected(found.error());
    std::uint64_t marked = 0;
    for (RecallTraceItem& item : *found) {
      if (item.operationalBitmap & kRecallMark) continue;
      // The item is moved away here, so nothing after this line may read it.
      if (auto s = mark(*rows, std::move(item)); !s) return std::unexpected(s.error());
      ++marked;
    }
    return marked;
  });
}

// The bound is strict: an item recalled exactly at the given time is kept. The mark plays no part,
// so acted-on recalls are removed as well.
Result<std::uint64_t> LocusStore::prune_recall_trace(std::string_view before) {
  return lift(storage_->row_store()->remove(
      kTrace, Predicate::lt(ColumnRef(kTrace, "recalledAt"), Value::Text(std::string(before)))));
}

}  // namespace zoviv_ede
