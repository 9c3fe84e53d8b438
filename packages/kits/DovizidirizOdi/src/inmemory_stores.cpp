/*
 * Keeps rows, blobs and audit events in process memory; the store methods reach that shared state
 * through a StateLock and work inside its read or write callback. A write checks its request
 * first, then changes the state while recording undo steps that can put the old content back. Its
 * change notices are gathered under the lock and sent after it, or held on the state while a
 * transaction runs. Row changes go through InMemoryTable, which must tell its conflict indexes of
 * both the old and the new row, because upsert finds the row to merge into through them. Undo
 * steps hold the old row or blob as a map node, so putting it back needs no copy.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>

#include "inmemory_state.hpp"

namespace dovizidiriz_odi::inmemory_detail {

// ---- conflict indexes ----------------------------------------------------------------------

namespace {

// Folds v into h in place. The old h is shifted and added in, so the order of calls matters: the
// lists [1, 2] and [2, 1] normally end up with different hashes.
void mix(std::size_t& h, std::size_t v) noexcept { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

// Consistent with value equality: equal values hash alike (a kind that is awkward to hash
// contributes its kind alone, which only costs collisions).
std::size_t hash_value(const Value& value) noexcept {
  // Starting from the kind keeps an integer 1 apart from a boolean true. This relies on
  // values_equal never treating values of different kinds as equal, since equal keys must hash
  // alike.
  std::size_t h = static_cast<std::size_t>(value.kind());
  const auto& v = value.storage();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          mix(h, x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, Value::IntV> || std::is_same_v<T, Value::BitmapV>) {
          mix(h, std::hash<std::int64_t>{}(x.v));
        } else if constexpr (std::is_same_v<T, Value::TimestampV>) {
          mix(h, std::hash<std::int64_t>{}(x.ms));
        } else if constexpr (std::is_same_v<T, double>) {
          mix(h, std::hash<double>{}(x == 0.0 ? 0.0 : x));  // 0.0 and -0.0 are equal
        } else if constexpr (std::is_same_v<T, std::string>) {
          mix(h, std::hash<std::string>{}(x));
        } else if constexpr (std::is_same_v<T, Value::BlobV> || std::is_same_v<T, Value::JsonV>) {
          // The view borrows the bytes for this one call. JSON is hashed as stored bytes, not as a
          // parsed document, so two JSON values must have identical bytes to be sure of the same
          // hash.
          mix(h, std::hash<std::string_view>{}(
                     std::string_view(reinterpret_cast<const char*>(x.bytes.data()), x.bytes.size())));
        } else if constexpr (std::is_same_v<T, uuid::Uuid>) {
          mix(h, std::hash<uuid::Uuid>{}(x));
        } else if constexpr (std::is_same_v<T, std::vector<Value>>) {
          // The length goes in before the elements, so nested lists that are grouped differently,
          // such as [[1], [2]] and [[1, 2]], feed different sequences into the hash.
          mix(h, x.size());
          for (const auto& e : x) mix(h, hash_value(e));
        }
      },
      v);
  return h;
}

// A value that equals nothing, not even itself, can match no row.
bool matchable(const Value& value) noexcept {
  // NaN is the double that fails this test. The list check below recurses, so a NaN at any depth
  // makes the whole list unmatchable.
  if (const auto* d = std::get_if<double>(&value.storage())) return *d == *d;
  if (const auto* a = std::get_if<std::vector<Value>>(&value.storage()))
    return std::all_of(a->begin(), a->end(), [](const Value& e) { return matchable(e); });
  return true;
}

}  // namespace

std::size_t ConflictIndex::Hash::operator()(const std::vector<Value>& values) const noexcept {
  std::size_t h = values.size();
  for (const auto& v : values) mix(h, hash_value(v));
  return h;
}

// Compares position by position, which works because values_of puts the values of one index in the
// same column order each time. Values that do not equal themselves are filtered out there, as a
// hash table could never find such a key again.
bool ConflictIndex::Equal::operator()(const std::vector<Value>& a, const std::vector<Value>& b) const noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!values_equal(a[i], b[i])) return false;
  return true;
}

ConflictIndex::ConflictIndex(std::vector<std::string> columns, const std::map<uuid::Uuid, Row>& rows)
    : columns_(std::move(columns)) {
  // An upper bound: rows that share their values share one entry, and rows without usable values
  // get none.
  keys_.reserve(rows.size());
  for (const auto& [key, row] : rows) add(key, row);  // key order: each list comes out sorted
}

// Builds the lookup key in the order of columns_: for columns {a, b} a row {b: 2, a: 1} gives [1,
// 2]. A row that lacks one of the columns or holds an unmatchable value gives nothing, so it is
// neither indexed nor able to match another row.
std::optional<std::vector<Value>> ConflictIndex::values_of(const Row& row) const {
  std::vector<Value> values;
  values.reserve(columns_.size());
  for (const auto& c : columns_) {
    auto it = row.find(c);
    if (it == row.end() || !matchable(it->second)) return std::nullopt;
    values.push_back(it->second);
  }
  return values;
}

std::optional<uuid::Uuid> ConflictIndex::first_match(const Row& row) const {
  auto values = values_of(row);
  if (!values) return std::nullopt;
  auto it = keys_.find(*values);
  if (it == keys_.end() || it->second.empty()) return std::nullopt;
  // The front is the smallest key, because add keeps each list sorted. The choice among several
  // matching rows is therefore the same whatever order they were written in.
  return it->second.front();
}

// Does not check whether the key is already listed, so a changed row must be removed under its old
// values before it is added under the new ones, as reindex does.
void ConflictIndex::add(const uuid::Uuid& key, const Row& row) {
  auto values = values_of(row);
  if (!values) return;
  auto& list = keys_[std::move(*values)];
  list.insert(std::lower_bound(list.begin(), list.end(), key), key);
}

// The row passed in must hold the values the key was indexed under, since they select the list to
// search. With the new content of a changed row the old entry would stay behind.
void ConflictIndex::remove(const uuid::Uuid& key, const Row& row) {
  auto values = values_of(row);
  if (!values) return;
  auto it = keys_.find(*values);
  if (it == keys_.end()) return;
  auto& list = it->second;
  auto at = std::lower_bound(list.begin(), list.end(), key);
  if (at != list.end() && *at == key) list.erase(at);
  // Entries without keys are dropped, so the index does not grow with values that no row holds any
  // more.
  if (list.empty()) keys_.erase(it);
}

// A null old_row means an insert, a null new_row a removal, and both rows together a replacement.
// It has to run while the old content can still be read. Running out of memory is not passed on:
// the indexes are given up, and conflict_index builds one again from the rows when it is next
// asked for.
void InMemoryTable::reindex(const uuid::Uuid& key, const Row* old_row, const Row* new_row) noexcept {
  try {
    for (auto& index : conflict_indexes) {
      if (old_row) index.remove(key, *old_row);
      if (new_row) index.add(key, *new_row);
    }
  } catch (const std::bad_alloc&) {
    forget_indexes();  // some indexes may hold the key under the old values, some under the new
  }
}

// The indexes are updated before the exchange, while the old and the new row are both at hand. The
// old row is returned so that the caller can keep it for undo.
Row InMemoryTable::replace(Rows::iterator it, Row row) noexcept {
  reindex(it->first, &it->second, &row);
  return std::exchange(it->second, std::move(row));
}

void InMemoryTable::put(const uuid::Uuid& key, Row row) {
  if (auto it = rows.find(key); it != rows.end()) {
    (void)replace(it, std::move(row));
    return;
  }
  // The row is stored first because it is moved; the indexes then read it from its place in the
  // map.
  auto at = rows.emplace(key, std::move(row)).first;
  reindex(key, nullptr, &at->second);
}

InMemoryTable::Rows::iterator InMemoryTable::erase(Rows::iterator it) noexcept {
  reindex(it->first, &it->second, nullptr);
  return rows.erase(it);
}

// Unlinks the row without copying or freeing it. The postfix increment steps `it` to the next row
// before the node leaves the map, so a caller can go on looping with it.
InMemoryTable::Rows::node_type InMemoryTable::extract(Rows::iterator& it) noexcept {
  reindex(it->first, &it->second, nullptr);
  return rows.extract(it++);
}

void InMemoryTable::erase(const uuid::Uuid& key) noexcept {
  if (auto it = rows.find(key); it != rows.end()) erase(it);
}

// Puts one key back to its state before a write. An empty node means the key did not exist then,
// so a row found there now is removed; otherwise the old row replaces the current one or is linked
// in again. Reinserting the node allocates nothing, which lets this work when memory has run out.
void InMemoryTable::restore(const uuid::Uuid& key, Rows::node_type before) noexcept {
  auto it = rows.find(key);
  if (before.empty()) {
    if (it != rows.end()) erase(it);
  } else if (it != rows.end()) {
    (void)replace(it, std::move(before.mapped()));
  } else {
    auto at = rows.insert(std::move(before)).position;
    reindex(key, nullptr, &at->second);
  }
}

// Looks for an index on exactly these columns in this order, so {a, b} and {b, a} get one each.
// The first request scans the whole table and adds to the shared state, so it needs the write
// lock; later requests reuse the index that reindex keeps current. Use the reference before
// changing rows, because a failed reindex drops the indexes.
const ConflictIndex& InMemoryTable::conflict_index(const std::vector<std::string>& columns) {
  for (const auto& index : conflict_indexes)
    if (index.columns() == columns) return index;
  conflict_indexes.emplace_back(columns, rows);
  return conflict_indexes.back();
}

namespace {

StorageError table_not_found(std::string_view op, std::string_view table) {
  return StorageError::invalid_query(fmt::format("{}: table {} not found", op, table));
}

// The UUID a row names in its table's single-column primary key, if it holds one there.
std::optional<uuid::Uuid> declared_key(const TableDef& def, const Row& row) {
  // A composite primary key, or none at all, names no single UUID, so such rows live under a key
  // generated at insert.
  if (def.primary_key.size() != 1) return std::nullopt;
  auto it = row.find(def.primary_key.front());
  if (it == row.end()) return std::nullopt;
  return it->second.as_uuid();
}

uuid::Uuid new_row_key(const TableDef& def, const Row& row) {
  if (auto k = declared_key(def, row)) return *k;
  return uuid::Uuid::new_v4();
}

// Queues a row notice: held back while a transaction runs, else sent after the lock.
void notify(InMemoryState& st, ChangeEvent e, std::vector<ChangeEvent>& out) {
  if (st.in_transaction) {
    st.deferred_rows.push_back(std::move(e));
  } else {
    out.push_back(std::move(e));
  }
}

ChangeEvent change(std::string_view table, const uuid::Uuid& key, ChangeKind kind, Row row) {
  ChangeEvent e;
  e.table = std::string(table);
  e.row_id = key;
  e.kind = kind;
  e.row = std::move(row);
  return e;
}

// Called once the StateLock of the write is gone, so observers do not run while that lock is held.
void publish(ObserverHub& hub, const std::vector<ChangeEvent>& events) {
  for (const auto& e : events) hub.publish(e);
}

// Rows of one write whose key changes because the write changed their primary-key UUID.
// Moving keeps a row findable under the identity it now declares; refusing a move onto a
// key that another row keeps prevents two rows from claiming one identity.
struct KeyedChange {
  uuid::Uuid old_key;
  uuid::Uuid new_key;
  // The complete row after merging and computing columns, not just the columns the caller passed.
  Row row;
};

// Runs before anything is stored, so a refused write leaves the table as it was.
Status check_moves(std::string_view table, const InMemoryTable& t, const std::vector<KeyedChange>& changes) {
  // Keys that this write vacates may be taken by another of its rows. Swapping keys 1 and 2 gives
  // the changes 1 to 2 and 2 to 1; both keys are leaving, so the swap is allowed.
  std::set<uuid::Uuid> leaving;
  for (const auto& c : changes) {
    if (c.new_key != c.old_key) leaving.insert(c.old_key);
  }
  // Catches two rows of the same write ending on one key: with 1 to 3 and 2 to 3 the second insert
  // of 3 fails. Rows that keep their key are entered too, so nothing can move onto them.
  std::set<uuid::Uuid> finals;
  for (const auto& c : changes) {
    const bool taken_by_other = c.new_key != c.old_key && t.rows.contains(c.new_key) && !leaving.contains(c.new_key);
    if (taken_by_other || !finals.insert(c.new_key).second) {
      return std::unexpected(StorageError(StorageError::DuplicateKey{std::string(table), c.new_key.to_string()}));
    }
  }
  return {};
}

// Takes the row at `it` out of its table (`it` moves on), recording what puts it back.
void take_row(InMemoryState& st, const std::string& table, InMemoryTable& t, InMemoryTable::Rows::iterator& it) {
  RowUndo step{table, it->first, {}};
  // Room for the step is made while the row is still in the table. If this failed after the
  // extraction, the row would be gone with nothing recorded to bring it back.
  st.reserve_undo();
  step.before = t.extract(it);  // from here on nothing allocates
  st.undo.emplace_back(std::move(step));
}

// Stores the changed rows, moving those whose key changed, and records what undoes it.
void store_changes(InMemoryState& st, std::string_view table, InMemoryTable& t, std::vector<KeyedChange>& changes) {
  const std::string name(table);
  // Works in two passes: the first replaces rows in place and takes out those that move, the
  // second stores the moved ones. In a swap of keys 1 and 2, a single pass would overwrite row 2
  // before it had been taken out. The lookup is not checked, because the old keys come from this
  // table under the same lock.
  for (auto& c : changes) {
    auto it = t.rows.find(c.old_key);
    if (c.new_key == c.old_key) {
      // The stored row moves into the undo step instead of being copied.
      Row changed = c.row;
      // The node is allocated now with an empty row, and the old content is moved into it after
      // the replacement. The changed row was copied above because callers still need c.row for
      // their notices.
      RowUndo step{name, c.old_key, node_of<InMemoryTable::Rows>(c.old_key, Row{})};
      st.reserve_undo();
      step.before.mapped() = t.replace(it, std::move(changed));
      st.undo.emplace_back(std::move(step));
    } else {
      take_row(st, name, t, it);
    }
  }
  for (auto& c : changes) {
    if (c.new_key == c.old_key) continue;
    // The empty node says that the new key was free before. A swap records a key twice, first with
    // its old row and then as free, so steps have to be undone newest first.
    st.record(RowUndo{name, c.new_key, {}});
    t.put(c.new_key, c.row);
  }
}

Result<std::vector<Row>> run_query(InMemoryShared& shared, std::string_view table, const QueryOptions& options) {
  return StateLock(shared).read([&](const InMemoryState& st) -> Result<std::vector<Row>> {
  auto it = st.tables.find(std::string(table));
  if (it == st.tables.end()) return std::unexpected(table_not_found("query", table));

  // An absent offset counts as zero.
  const std::uint64_t offset = options.offset.value_or(0);
  // Without ordering the scan can stop once offset + limit rows have matched.
  std::uint64_t wanted = std::numeric_limits<std::uint64_t>::max();
  if (options.order.empty() && options.limit) {
    // If offset + limit would overflow, the maximum is kept and the scan runs to the end. With
    // offset 2 and limit 3 it stops after 5 matches.
    wanted = *options.limit > wanted - offset ? wanted : offset + *options.limit;
  }
  std::vector<Row> out;
  for (const auto& [key, row] : it->second.rows) {
    if (out.size() >= wanted) break;
    if (!options.predicate || options.predicate->matches(row)) out.push_back(row);
  }
  if (!options.order.empty()) {
    // Sorting needs every match, so no early stop applies here. The sort is stable, and rows that
    // compare equal stay in key order.
    std::stable_sort(out.begin(), out.end(),
                     [&](const Row& a, const Row& b) { return compare_rows(options.order, a, b); });
  }
  // An offset past the end is cut to the number of rows and leaves an empty result. The limit is
  // applied after it: 10 matches with offset 8 and limit 5 give 2 rows.
  if (offset > 0) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(offset, out.size())));
  if (options.limit && out.size() > *options.limit) out.resize(static_cast<std::size_t>(*options.limit));
  return out;
  });
}

// Turns a corrupt-value error into an empty result with a warning on stderr; other errors pass
// through unchanged.
Result<SkippedRows> skip_fallback(Result<std::vector<Row>> rows, std::string_view op) {
  if (rows) return SkippedRows{std::move(*rows), 0};
  const auto* corrupt = rows.error().get_if<StorageError::CorruptStoredValue>();
  if (!corrupt) return std::unexpected(std::move(rows.error()));
  const std::string line = fmt::format(
      "[dovizidiriz_odi] WARNING: {} fallback: at least one corrupt row in '{}' (column='{}' stored_text='{}'). "
      "Backend does not support row-level skipping; returning empty result.\n",
      op, corrupt->table, corrupt->column, corrupt->stored_text);
  std::fputs(line.c_str(), stderr);
  // The 1 stands for at least one corrupt row. The readable rows are not returned either, since
  // the query failed as a whole.
  return SkippedRows{{}, 1};
}

}  // namespace

// ---- rows --------------------------------------------------------------------------------

namespace {

// The one insert body (insert, and an upsert that finds no row to merge into): a fresh or
// declared key, refused when taken; computed columns; undo step; notice.
Result<WrittenRow> insert_new_row(InMemoryState& st, std::string_view table, InMemoryTable& t, Row row,
                                  std::vector<ChangeEvent>& out) {
  const uuid::Uuid key = new_row_key(t.def, row);
  // Only the row key is tested here; equal values in other columns do not stop an insert.
  if (t.rows.contains(key)) {
    return std::unexpected(StorageError(StorageError::DuplicateKey{std::string(table), key.to_string()}));
  }
  t.def.apply_computed(row);
  // Recorded before the row is stored, with an empty node because the key is still free.
  st.record(RowUndo{std::string(table), key, {}});
  // The notice takes its copy of the row here, before the row is moved into the table.
  notify(st, change(table, key, ChangeKind::Insert, row), out);
  t.put(key, std::move(row));
  return WrittenRow{std::string(table), key};
}

}  // namespace

Result<WrittenRow> InMemoryRowStore::insert(std::string_view table, Row row) {
  std::vector<ChangeEvent> out;
  auto result = [&]() -> Result<WrittenRow> {
    return StateLock(*shared_).write([&](InMemoryState& st) -> Result<WrittenRow> {
      auto it = st.tables.find(std::string(table));
      if (it == st.tables.end()) return std::unexpected(table_not_found("insert", table));
      return insert_new_row(st, table, it->second, std::move(row), out);
    });
  }();
  // After an error or inside a transaction the list is empty and nothing is sent.
  publish(*shared_->hub, out);
  return result;
}

Result<WrittenRow> InMemoryRowStore::upsert(std::string_view table, Row row,
                                            const std::vector<std::string>& conflict_columns) {
  // An empty conflict list inserts, as on SQLite: merging into whichever row happens to come
  // first would overwrite an unrelated row.
  if (conflict_columns.empty()) return insert(table, std::move(row));

  std::vector<ChangeEvent> out;
  auto result = [&]() -> Result<WrittenRow> {
    return StateLock(*shared_).write([&](InMemoryState& st) -> Result<WrittenRow> {
    auto it = st.tables.find(std::string(table));
    if (it == st.tables.end()) return std::unexpected(table_not_found("upsert", table));
    auto& t = it->second;

    // The first row in key order that holds equal values in every conflict column.
    const auto match = t.conflict_index(conflict_columns).first_match(row);
    auto found = match ? t.rows.find(*match) : t.rows.end();

    if (found == t.rows.end()) return insert_new_row(st, table, t, std::move(row), out);

    // Checked only once a row has matched, so an upsert that finds no match still inserts into an
    // append-only table.
    if (t.def.append_only) {
      return std::unexpected(StorageError(StorageError::AppendOnlyViolation{std::string(table)}));
    }
    // Columns missing from the incoming row keep their stored values: {a: 1, b: 2} merged with {b:
    // 3} gives {a: 1, b: 3}. Computed columns are then worked out from the merged row.
    Row merged = found->second;
    for (auto& [col, v] : row) merged.insert_or_assign(col, std::move(v));
    t.def.apply_computed(merged);
    // Braces evaluate their parts from left to right, so declared_key reads merged before it is
    // moved into the last field. A merged row that declares no UUID stays under its current key.
    std::vector<KeyedChange> changes{{found->first, declared_key(t.def, merged).value_or(found->first), std::move(merged)}};
    if (auto r = check_moves(table, t, changes); !r) return std::unexpected(std::move(r.error()));
    store_changes(st, table, t, changes);
    // Read from changes, not from found, which may point to a row that has been moved out of the
    // table.
    notify(st, change(table, changes[0].new_key, ChangeKind::Update, changes[0].row), out);
    return WrittenRow{std::string(table), changes[0].new_key};
    });
  }();
  publish(*shared_->hub, out);
  return result;
}

Result<std::uint64_t> InMemoryRowStore::update(std::string_view table, Row changes_in, const Predicate& predicate) {
  std::vector<ChangeEvent> out;
  auto result = [&]() -> Result<std::uint64_t> {
    return StateLock(*shared_).write([&](InMemoryState& st) -> Result<std::uint64_t> {
    auto it = st.tables.find(std::string(table));
    if (it == st.tables.end()) return std::unexpected(table_not_found("update", table));
    auto& t = it->second;
    // Refused before the scan, so the error comes even when the predicate would match nothing.
    if (t.def.append_only) {
      return std::unexpected(StorageError(StorageError::AppendOnlyViolation{std::string(table)}));
    }
    // All new rows are worked out before any is stored. Changing the map during the scan could
    // move a row to a later key, where it would be visited and changed again.
    std::vector<KeyedChange> changes;
    for (const auto& [key, stored] : t.rows) {
      if (!predicate.matches(stored)) continue;
      Row r = stored;
      for (const auto& [col, v] : changes_in) r.insert_or_assign(col, v);
      t.def.apply_computed(r);
      const uuid::Uuid new_key = declared_key(t.def, r).value_or(key);
      changes.push_back(KeyedChange{key, new_key, std::move(r)});
    }
    if (auto r = check_moves(table, t, changes); !r) return std::unexpected(std::move(r.error()));
    store_changes(st, table, t, changes);
    // store_changes has copied the rows into the table, so they can be moved into the notices.
    for (auto& c : changes) notify(st, change(table, c.new_key, ChangeKind::Update, std::move(c.row)), out);
    // Counts the rows that matched, including those whose values did not change.
    return static_cast<std::uint64_t>(changes.size());
    });
  }();
  publish(*shared_->hub, out);
  return result;
}

Result<std::uint64_t> InMemoryRowStore::remove(std::string_view table, const Predicate& predicate) {
  std::vector<ChangeEvent> out;
  auto result = [&]() -> Result<std::uint64_t> {
    return StateLock(*shared_).write([&](InMemoryState& st) -> Result<std::uint64_t> {
    auto it = st.tables.find(std::string(table));
    if (it == st.tables.end()) return std::unexpected(table_not_found("delete", table));
    auto& t = it->second;
    if (t.def.append_only) {
      return std::unexpected(StorageError(StorageError::AppendOnlyViolation{std::string(table)}));
    }
    const std::string name(table);
    std::uint64_t removed = 0;
    // The loop header has no increment: a row that stays is stepped over by hand, and take_row
    // moves the iterator past one that goes.
    for (auto r = t.rows.begin(); r != t.rows.end();) {
      if (!predicate.matches(r->second)) {
        ++r;
        continue;
      }
      // The notice must be built first, since take_row moves the row away and leaves r at the next
      // one.
      notify(st, change(table, r->first, ChangeKind::Delete, r->second), out);
      take_row(st, name, t, r);
      ++removed;
    }
    return removed;
    });
  }();
  publish(*shared_->hub, out);
  return result;
}

Result<std::vector<Row>> InMemoryRowStore::query(std::string_view table, const QueryOptions& options) {
  return run_query(*shared_, table, options);
}

Result<std::vector<Row>> InMemoryRowStore::query_projected(std::string_view table,
                                                           const std::vector<std::string>& columns,
                                                           const QueryOptions& options) {
  auto rows = run_query(*shared_, table, options);
  // An empty column list returns whole rows. Columns are cut only after the query, so the
  // predicate and the ordering can use columns that are not returned.
  if (!rows || columns.empty()) return rows;
  for (auto& r : *rows) r = project_row(r, columns);
  return rows;
}

Result<std::uint64_t> InMemoryRowStore::count(std::string_view table, const std::optional<Predicate>& predicate) {
  return StateLock(*shared_).read([&](const InMemoryState& st) -> Result<std::uint64_t> {
    auto it = st.tables.find(std::string(table));
    if (it == st.tables.end()) return std::unexpected(table_not_found("count", table));
    if (!predicate) return static_cast<std::uint64_t>(it->second.rows.size());
    std::uint64_t n = 0;
    for (const auto& [key, row] : it->second.rows) n += predicate->matches(row) ? 1 : 0;
    return n;
  });
}

Result<SkippedRows> InMemoryRowStore::query_projected_skip_corrupt(std::string_view table,
                                                                   const std::vector<std::string>& columns,
                                                                   const QueryOptions& options) {
  return skip_fallback(query_projected(table, columns, options), "query_projected_skip_corrupt");
}

Result<SkippedRows> InMemoryRowStore::query_skip_corrupt(std::string_view table, const QueryOptions& options) {
  return skip_fallback(query(table, options), "query_skip_corrupt");
}

// ---- blobs -------------------------------------------------------------------------------

namespace {

// Holds back a blob notice in a transaction, else hands it out to be sent after the lock.
void notify_blob(InMemoryState& st, BlobChangeEvent e, std::optional<BlobChangeEvent>& out) {
  if (st.in_transaction) {
    st.deferred_blobs.push_back(std::move(e));
  } else {
    out = std::move(e);
  }
}

}  // namespace

Status InMemoryBlobStore::put(std::string_view key, std::span<const std::uint8_t> bytes) {
  std::optional<BlobChangeEvent> notice;
  StateLock(*shared_).write([&](InMemoryState& st) {
    std::string k(key);
    Bytes content(bytes.begin(), bytes.end());
    // The event gets its own copy of the bytes, because content is moved into the store below.
    BlobChangeEvent e{k, content, BlobChangeKind::Put};
    BlobUndo step{k, {}};
    auto it = st.blobs.find(k);
    if (it != st.blobs.end()) {
      // The stored value moves into the undo step instead of being copied.
      step.before = node_of<std::map<std::string, Bytes>>(k, Bytes{});
      // The last step here that may allocate. After it the old bytes are only moved, so a failure
      // cannot leave the stored blob emptied.
      st.reserve_undo();
      step.before.mapped() = std::move(it->second);
      st.undo.emplace_back(std::move(step));
      it->second = std::move(content);
    } else {
      st.record(std::move(step));
      st.blobs.emplace(std::move(k), std::move(content));
    }
    notify_blob(st, std::move(e), notice);
    return 0;
  });
  if (notice) shared_->blob_notices->broadcast(*notice);
  return {};
}

Result<std::optional<Bytes>> InMemoryBlobStore::get(std::string_view key) {
  return StateLock(*shared_).read([&](const InMemoryState& st) -> Result<std::optional<Bytes>> {
    auto it = st.blobs.find(std::string(key));
    // A missing key is a success without a value, which keeps it distinct from a stored blob of
    // zero bytes.
    if (it == st.blobs.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  });
}

Status InMemoryBlobStore::remove(std::string_view key) {
  std::optional<BlobChangeEvent> notice;
  StateLock(*shared_).write([&](InMemoryState& st) {
    std::string k(key);
    if (auto it = st.blobs.find(k); it != st.blobs.end()) {
      BlobUndo step{k, {}};
      st.reserve_undo();
      // Extracting hands the whole node to the undo step, so the bytes are not copied.
      step.before = st.blobs.extract(it);
      st.undo.emplace_back(std::move(step));
    }
    // Announced also when the key was not stored.
    notify_blob(st, BlobChangeEvent{std::move(k), std::nullopt, BlobChangeKind::Delete}, notice);
    return 0;
  });
  if (notice) shared_->blob_notices->broadcast(*notice);
  return {};
}

Result<bool> InMemoryBlobStore::exists(std::string_view key) {
  return StateLock(*shared_).read([&](const InMemoryState& st) { return st.blobs.contains(std::string(key)); });
}

Result<std::optional<std::uint64_t>> InMemoryBlobStore::len(std::string_view key) {
  return StateLock(*shared_).read([&](const InMemoryState& st) {
    auto it = st.blobs.find(std::string(key));
    if (it == st.blobs.end()) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(it->second.size());
  });
}

// The keys come out in ascending order, as the map holds them.
Result<std::vector<std::string>> InMemoryBlobStore::keys() {
  return StateLock(*shared_).read([&](const InMemoryState& st) {
    std::vector<std::string> out;
    out.reserve(st.blobs.size());
    for (const auto& [k, v] : st.blobs) out.push_back(k);
    return out;
  });
}

// ---- audit -------------------------------------------------------------------------------

namespace {

// append_event relies on this: once there is room, moving an event into the log cannot throw.
static_assert(std::is_nothrow_move_constructible_v<AuditEvent>);

// Events with equal stamps keep the order in which they were appended.
void sort_by_stamp(std::vector<AuditEvent>& events) {
  std::stable_sort(events.begin(), events.end(), [](const AuditEvent& a, const AuditEvent& b) { return a.hlc < b.hlc; });
}

// Appends unless an event of that identity is stored. The room for the event is made before
// its identity is taken, so the two never disagree.
void append_event(InMemoryState& st, AuditEvent event) {
  // A repeated event is skipped without an error, so appending it again is harmless. Identity is
  // the id together with the stamp; the same id under another stamp is a separate event.
  if (st.audit_ids.contains({event.event_id, event.hlc})) return;
  // Notes the length of the log before the append, which is the length to cut it back to.
  st.record(AuditUndo{st.audit.size()});
  // Grows from 0 to 16, then 32, then 64. Doubling by hand keeps repeated appends cheap while
  // making the room at this exact point, before the identity is taken.
  if (st.audit.size() == st.audit.capacity()) st.audit.reserve(std::max<std::size_t>(16, 2 * st.audit.capacity()));
  st.audit_ids.emplace(event.event_id, event.hlc);
  st.audit.push_back(std::move(event));
}

}  // namespace

Status InMemoryAuditLog::append(AuditEvent event) {
  StateLock(*shared_).write([&](InMemoryState& st) {
    append_event(st, std::move(event));
    return 0;
  });
  return {};
}

Status InMemoryAuditLog::append_many(std::vector<AuditEvent> events) {
  // One holder: memory running out half-way withdraws the whole batch.
  StateLock(*shared_).write([&](InMemoryState& st) {
    // Each append sees the identities taken before it, so an event repeated within the batch is
    // stored once.
    for (auto& e : events) append_event(st, std::move(e));
    return 0;
  });
  return {};
}

Result<std::vector<AuditEvent>> InMemoryAuditLog::read_after(const std::optional<HLC>& cursor,
                                                             const std::optional<uuid::Uuid>& row_id,
                                                             std::uint64_t limit) {
  auto out = StateLock(*shared_).read([&](const InMemoryState& st) {
    std::vector<AuditEvent> found;
    for (const auto& e : st.audit) {
      // The cursor is exclusive: an event stamped exactly at it is left out.
      if (cursor && !(e.hlc > *cursor)) continue;
      if (row_id && e.row_id != *row_id) continue;
      found.push_back(e);
    }
    return found;
  });
  // The log is in append order, so it must be sorted before the limit cuts it. Stamps 5, 3, 4 with
  // limit 2 give 3, 4; cutting first would give 3, 5. The sort works on copies and needs no lock.
  sort_by_stamp(out);
  if (out.size() > limit) out.resize(static_cast<std::size_t>(limit));
  return out;
}

Result<std::vector<AuditEvent>> InMemoryAuditLog::read_all(const uuid::Uuid& row_id) {
  auto out = StateLock(*shared_).read([&](const InMemoryState& st) {
    std::vector<AuditEvent> found;
    for (const auto& e : st.audit) {
      if (e.row_id == row_id) found.push_back(e);
    }
    return found;
  });
  sort_by_stamp(out);
  return out;
}

// Returns those of the given rows that have at least one event with one of the verbs; a row does
// not need all of them. If either list is empty nothing can qualify, and the lock is not taken.
Result<std::set<uuid::Uuid>> InMemoryAuditLog::rows_with_verbs(const std::vector<uuid::Uuid>& row_ids,
                                                               const std::vector<std::string>& verbs) {
  std::set<uuid::Uuid> out;
  if (row_ids.empty() || verbs.empty()) return out;
  const std::set<uuid::Uuid> wanted(row_ids.begin(), row_ids.end());
  const std::set<std::string, std::less<>> verb_set(verbs.begin(), verbs.end());
  return StateLock(*shared_).read([&](const InMemoryState& st) {
    for (const auto& e : st.audit) {
      if (wanted.contains(e.row_id) && verb_set.contains(e.verb)) out.insert(e.row_id);
    }
    return out;
  });
}

Result<std::uint64_t> InMemoryAuditLog::count() {
  return StateLock(*shared_).read([](const InMemoryState& st) { return static_cast<std::uint64_t>(st.audit.size()); });
}

}  // namespace dovizidiriz_odi::inmemory_detail
