#include "DovizidirizOdi/caching_row_store.hpp"
#include "row_cache_sizes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/sync.hpp"

namespace dovizidiriz_odi {

namespace caching_detail {

// One cached answer: the single row that an equality on `column` with the UUID `id` found.
// The column is part of the identity: the same UUID in another column asks another
// question, whose answer may be a different row.
struct Entry {
  std::optional<HLC> as_of;
  std::string table;
  std::string column;
  uuid::Uuid id;
  Row row;
  std::uint64_t size = 0;
  std::uint64_t stamp = 0;
  // The distinct UUIDs the row holds (for finding every copy of a row), each with this
  // entry's position in that UUID's list; and its position in its table's list.
  std::vector<std::pair<uuid::Uuid, std::size_t>> held;
  std::size_t table_pos = 0;
};

// Looks an entry up without building strings; views point into the entry it names. The hash
// is computed once and kept in the key, so walking a bucket never rehashes (or touches) the
// entries it passes, and a UUID mismatch is found without reading their strings.
struct KeyRef {
  std::size_t hash;
  uuid::Uuid id;
  std::optional<HLC> as_of;
  std::string_view table;
  std::string_view column;

  static KeyRef make(const std::optional<HLC>& as_of, std::string_view table, std::string_view column,
                     const uuid::Uuid& id) noexcept {
    std::size_t h = std::hash<uuid::Uuid>{}(id);
    auto mix = [&](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(std::hash<std::string_view>{}(table));
    mix(std::hash<std::string_view>{}(column));
    if (as_of) {
      mix(std::hash<std::int64_t>{}(as_of->physical_time));
      mix(std::hash<std::int64_t>{}((std::int64_t{as_of->logical_count} << 32) ^ as_of->node_id));
    }
    return KeyRef{h, id, as_of, table, column};
  }
  friend bool operator==(const KeyRef&, const KeyRef&) = default;  // member order: cheapest first
};

struct KeyRefHash {
  std::size_t operator()(const KeyRef& k) const noexcept { return k.hash; }
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using Lru = std::list<Entry>;  // front: least recently used

// The entries of one table, and for each UUID the entries whose row holds it. Entries know
// their positions, so removing one never searches a list: many cached rows may share a
// UUID (the children of one parent).
struct TableEntries {
  std::vector<Entry*> all;
  std::unordered_map<uuid::Uuid, std::vector<Entry*>> by_value;
};

struct Cache {
  Lru lru;
  std::unordered_map<KeyRef, Lru::iterator, KeyRefHash> map;
  std::unordered_map<std::string, TableEntries, StringHash, std::equal_to<>> tables;
  std::uint64_t use_counter = 0;
  std::uint64_t bytes_in_use = 0;
  // Bumped by every write through the wrapper: a read that missed before a write and
  // returns after it may carry the old row, so it must not fill.
  std::uint64_t write_epoch = 0;

  static KeyRef key_of(const Entry& e) { return KeyRef::make(e.as_of, e.table, e.column, e.id); }

  static void fix_held_pos(Entry* moved, const uuid::Uuid& v, std::size_t pos) {
    for (auto& [value, p] : moved->held) {
      if (value == v) {
        p = pos;
        return;
      }
    }
  }

  void erase(Lru::iterator it) {
    Entry* e = &*it;
    map.erase(key_of(*e));
    if (auto t = tables.find(e->table); t != tables.end()) {
      auto& all = t->second.all;
      all[e->table_pos] = all.back();
      all[e->table_pos]->table_pos = e->table_pos;
      all.pop_back();
      for (const auto& [v, pos] : e->held) {
        auto b = t->second.by_value.find(v);
        auto& vec = b->second;
        Entry* last = vec.back();
        vec[pos] = last;
        fix_held_pos(last, v, pos);
        vec.pop_back();
        if (vec.empty()) t->second.by_value.erase(b);
      }
      if (all.empty()) tables.erase(t);
    }
    bytes_in_use -= e->size;
    lru.erase(it);
  }

  void erase(Entry* e) {
    if (auto m = map.find(key_of(*e)); m != map.end()) erase(m->second);
  }

  // Evicts every entry chosen by `pick` among `candidates` (a copy: erasing edits the lists).
  template <class Pick>
  void erase_if(std::vector<Entry*> candidates, Pick pick) {
    for (Entry* e : candidates) {
      if (pick(*e)) erase(e);
    }
  }

  std::vector<Entry*> entries_of(std::string_view table) const {
    auto t = tables.find(table);
    if (t == tables.end()) return {};
    return t->second.all;
  }

  std::vector<Entry*> entries_holding(std::string_view table, const uuid::Uuid& id) const {
    auto t = tables.find(table);
    if (t == tables.end()) return {};
    auto b = t->second.by_value.find(id);
    if (b == t->second.by_value.end()) return {};
    return b->second;
  }

  void insert(Entry entry) {
    lru.push_back(std::move(entry));
    auto it = std::prev(lru.end());
    Entry* e = &*it;
    map.emplace(key_of(*e), it);
    auto t = tables.find(e->table);
    if (t == tables.end()) t = tables.emplace(e->table, TableEntries{}).first;
    e->table_pos = t->second.all.size();
    t->second.all.push_back(e);
    for (auto& [v, pos] : e->held) {
      auto& vec = t->second.by_value[v];
      pos = vec.size();
      vec.push_back(e);
    }
    bytes_in_use += e->size;
  }

  void clear() {
    lru.clear();
    map.clear();
    tables.clear();
    bytes_in_use = 0;
  }
};

struct CacheState {
  platform::PoisonableMutex<Cache> cache;
};

// A hold on the cache. The cache is a copy of stored rows, so a holder left by an exception
// (memory running out while an entry is added) empties it and releases the lock unpoisoned:
// later reads ask the store again instead of failing on a poisoned lock for good. The epoch
// moves on, so a read begun before cannot fill in what it read then.
class CacheHold {
 public:
  explicit CacheHold(CacheState& state) : guard_(state.cache.lock()), exceptions_(std::uncaught_exceptions()) {}
  CacheHold(const CacheHold&) = delete;
  CacheHold& operator=(const CacheHold&) = delete;
  ~CacheHold() {
    if (std::uncaught_exceptions() <= exceptions_) return;
    guard_->clear();
    ++guard_->write_epoch;
    guard_.release_restored();
  }
  Cache& operator*() { return *guard_; }
  Cache* operator->() { return &*guard_; }

 private:
  platform::PoisonableMutex<Cache>::Guard guard_;
  int exceptions_;
};

}  // namespace caching_detail

using caching_detail::Cache;
using caching_detail::CacheHold;
using caching_detail::Entry;
using caching_detail::KeyRef;

// ---- size and gate -----------------------------------------------------------------------

std::uint64_t cached_value_size(const Value& value) noexcept {
  switch (value.kind()) {
    case ValueKind::Null:
    case ValueKind::Bool:
      return 8;
    case ValueKind::Int:
    case ValueKind::Bitmap:
    case ValueKind::Float:
      return 16;
    case ValueKind::Text:
      return value.as_text()->size() + 16;
    case ValueKind::Blob:
      return value.as_blob()->size() + 16;
    case ValueKind::Json:
      return value.as_json()->size() + 16;
    case ValueKind::Uuid:
    case ValueKind::Timestamp:
    case ValueKind::Hlc:
      return 24;
    case ValueKind::Fingerprint:
      return 40;
    case ValueKind::Array: {
      std::uint64_t n = 16;
      for (const auto& v : *value.as_array()) n += cached_value_size(v);
      return n;
    }
  }
  return 0;
}

std::uint64_t cached_row_size(const Row& row) noexcept {
  std::uint64_t n = 64;
  for (const auto& [name, v] : row) n += name.size() + 8 + cached_value_size(v);
  return n;
}

bool cache_admits(const Row& row, std::int32_t max_sensitivity) noexcept {
  auto it = row.find("provenance");
  if (it == row.end()) return true;
  const auto word = it->second.as_int_or_bitmap();
  if (!word) return false;
  const auto field = (static_cast<std::uint64_t>(*word) >> 30) & 0x3F;  // sensitivity_at_capture
  std::int32_t level;
  switch (field) {
    case 0: level = 0; break;
    case 16: level = 1; break;
    case 32: level = 2; break;
    default: return false;
  }
  return level <= max_sensitivity;
}

// ---- the wrapper -------------------------------------------------------------------------

namespace {

// The column and UUID of a point lookup: an equality on a Uuid value. The column points into
// the predicate, which must outlive it: callers hand in the predicate they hold, never a
// temporary optional made from it.
struct PointLookup {
  const std::string* column;
  uuid::Uuid id;
};

std::optional<PointLookup> point_lookup(const Predicate* predicate) {
  if (!predicate) return std::nullopt;
  const auto* eq = predicate->get_if<Predicate::Eq>();
  if (!eq) return std::nullopt;
  auto id = eq->value.as_uuid();
  if (!id) return std::nullopt;
  return PointLookup{&eq->column.column, *id};
}

std::vector<std::pair<uuid::Uuid, std::size_t>> uuids_held(const Row& row) {
  std::vector<std::pair<uuid::Uuid, std::size_t>> out;
  for (const auto& [name, v] : row) {
    auto u = v.as_uuid();
    if (!u) continue;
    if (std::none_of(out.begin(), out.end(), [&](const auto& h) { return h.first == *u; })) out.emplace_back(*u, 0);
  }
  return out;
}

bool holds(const Row& row, const std::string& column, const Value& v) {
  auto it = row.find(column);
  return it != row.end() && values_equal(it->second, v);
}

// A written row makes stale every cached one-row answer to "column = u" where it now holds
// u in that column: the question has a second answer, or a different one.
void evict_answers_gained(Cache& c, std::string_view table, const Row& written) {
  for (const auto& [column, v] : written) {
    auto u = v.as_uuid();
    if (!u) continue;
    if (auto m = c.map.find(KeyRef::make(std::nullopt, table, column, *u)); m != c.map.end()) c.erase(m->second);
  }
}

// Every cached copy of the rows that "column = id" names, under whatever question it was
// cached.
void evict_rows_matching(Cache& c, std::string_view table, const std::string& column, const uuid::Uuid& id) {
  const Value v = Value::Uuid(id);
  c.erase_if(c.entries_holding(table, id), [&](const Entry& e) { return holds(e.row, column, v); });
}

void evict_table(Cache& c, std::string_view table) {
  c.erase_if(c.entries_of(table), [](const Entry&) { return true; });
}

std::optional<PointLookup> point_lookup(const QueryOptions& options) {
  return point_lookup(options.predicate ? &*options.predicate : nullptr);
}

// Only an answer read whole may stand for the whole answer: a bounded or skipping read of a
// question with several rows returns one of them, which is not "the row" of that question.
bool may_fill(const QueryOptions& options) {
  return (!options.limit || *options.limit >= 2) && options.offset.value_or(0) == 0;
}

std::vector<Row> one_row_answer(Row row, const QueryOptions& options) {
  if (options.offset.value_or(0) >= 1 || (options.limit && *options.limit == 0)) return {};
  std::vector<Row> out;
  out.push_back(std::move(row));
  return out;
}

void project_all(std::vector<Row>& rows, const std::vector<std::string>& columns) {
  if (columns.empty()) return;
  for (auto& r : rows) r = project_row(r, columns);
}

Result<SkippedRows> corrupt_fallback(const StorageError& error, bool projected) {
  const auto* corrupt = error.get_if<StorageError::CorruptStoredValue>();
  if (!corrupt) return std::unexpected(error);
  const std::string line = fmt::format(
      "[dovizidiriz_odi] WARNING: {} fallback: at least one corrupt row in '{}' (column='{}' stored_text='{}'). "
      "Backend does not support row-level skipping; returning empty result.\n",
      projected ? "query_projected_skip_corrupt" : "query_skip_corrupt", corrupt->table, corrupt->column,
      corrupt->stored_text);
  std::fputs(line.c_str(), stderr);
  return SkippedRows{{}, 1};
}

}  // namespace

CachingRowStore::CachingRowStore(std::shared_ptr<RowStore> inner, RowCacheConfig config)
    : inner_(std::move(inner)), state_(std::make_unique<caching_detail::CacheState>()), config_(config) {}

CachingRowStore::~CachingRowStore() = default;

std::size_t CachingRowStore::entry_count() const { return state_->cache.lock()->map.size(); }

std::uint64_t CachingRowStore::bytes_in_use() const { return state_->cache.lock()->bytes_in_use; }

namespace {

// Fills the cache with one answer, under the cache lock. Refused rows are simply not cached.
void fill(Cache& c, const RowCacheConfig& config, const std::optional<HLC>& as_of, std::string_view table,
          const std::string& column, const uuid::Uuid& id, const Row& row) {
  if (!cache_admits(row, config.max_sensitivity)) return;
  const std::uint64_t size = cached_row_size(row);
  if (auto m = c.map.find(KeyRef::make(as_of, table, column, id)); m != c.map.end()) c.erase(m->second);
  if (config.max_bytes > 0) {
    const auto budget = static_cast<std::uint64_t>(config.max_bytes);
    while (!c.lru.empty() && c.bytes_in_use + size > budget) c.erase(c.lru.begin());
    if (c.bytes_in_use + size > budget) return;
  }
  Entry e;
  e.as_of = as_of;
  e.table = std::string(table);
  e.column = column;
  e.id = id;
  e.row = row;
  e.size = size;
  e.stamp = ++c.use_counter;
  e.held = uuids_held(row);
  c.insert(std::move(e));
}

}  // namespace

Result<std::vector<Row>> CachingRowStore::cached_read(std::string_view table, const QueryOptions& options,
                                                      const std::optional<HLC>& as_of) {
  auto ask_inner = [&] { return as_of ? inner_->query_as_of(table, options, as_of) : inner_->query(table, options); };
  const auto point = point_lookup(options);
  if (!point) return ask_inner();

  std::uint64_t epoch;
  {
    CacheHold c(*state_);
    if (auto m = c->map.find(KeyRef::make(as_of, table, *point->column, point->id)); m != c->map.end()) {
      c->lru.splice(c->lru.end(), c->lru, m->second);  // most recently used
      m->second->stamp = ++c->use_counter;
      Row row = m->second->row;
      return one_row_answer(std::move(row), options);
    }
    epoch = c->write_epoch;
  }

  auto rows = ask_inner();
  if (rows && rows->size() == 1 && may_fill(options)) {
    CacheHold c(*state_);
    if (c->write_epoch == epoch) fill(*c, config_, as_of, table, *point->column, point->id, rows->front());
  }
  return rows;
}

Result<WrittenRow> CachingRowStore::insert(std::string_view table, Row row) {
  // Kept for eviction: the inner store takes the row over.
  const Row written = row;
  auto r = inner_->insert(table, std::move(row));
  if (r) {
    CacheHold c(*state_);
    ++c->write_epoch;
    evict_answers_gained(*c, table, written);
  }
  return r;
}

Result<WrittenRow> CachingRowStore::upsert(std::string_view table, Row row,
                                           const std::vector<std::string>& conflict_columns) {
  const Row written = row;
  auto r = inner_->upsert(table, std::move(row), conflict_columns);
  if (!r) return r;
  CacheHold c(*state_);
  ++c->write_epoch;
  evict_answers_gained(*c, table, written);
  // Copies of the stored row by its id, in whatever column the id was asked for.
  c->erase_if(c->entries_holding(r->table, r->row_id), [](const Entry&) { return true; });
  // Copies of the row the upsert merged into: the cached rows that agree with the written
  // one on every conflict column.
  if (!conflict_columns.empty()) {
    auto merged_into = [&](const Entry& e) {
      for (const auto& col : conflict_columns) {
        auto w = written.find(col);
        if (w == written.end() || !holds(e.row, col, w->second)) return false;
      }
      return true;
    };
    std::optional<uuid::Uuid> narrow;
    for (const auto& col : conflict_columns) {
      if (auto w = written.find(col); w != written.end()) narrow = w->second.as_uuid();
      if (narrow) break;
    }
    c->erase_if(narrow ? c->entries_holding(table, *narrow) : c->entries_of(table), merged_into);
  }
  return r;
}

Result<WrittenRow> CachingRowStore::upsert_streamed(std::string_view table, Row row,
                                                    const std::vector<std::string>& conflict_columns,
                                                    const StreamedBlob& blob) {
  auto r = inner_->upsert_streamed(table, std::move(row), conflict_columns, blob);
  if (!r) return r;
  CacheHold c(*state_);
  ++c->write_epoch;
  evict_table(*c, table);
  return r;
}

Result<std::optional<Bytes>> CachingRowStore::read_blob(std::string_view table, const Predicate& predicate,
                                                        std::string_view column) {
  return inner_->read_blob(table, predicate, column);
}

Result<std::uint64_t> CachingRowStore::update(std::string_view table, Row changes, const Predicate& predicate) {
  const Row written = changes;
  auto r = inner_->update(table, std::move(changes), predicate);
  if (!r || *r == 0) return r;
  CacheHold c(*state_);
  ++c->write_epoch;
  const auto point = point_lookup(&predicate);
  if (point) {
    evict_rows_matching(*c, table, *point->column, point->id);
    evict_answers_gained(*c, table, written);
  } else {
    evict_table(*c, table);
  }
  return r;
}

Result<std::uint64_t> CachingRowStore::remove(std::string_view table, const Predicate& predicate) {
  auto r = inner_->remove(table, predicate);
  if (!r || *r == 0) return r;
  CacheHold c(*state_);
  ++c->write_epoch;
  const auto point = point_lookup(&predicate);
  if (point) {
    evict_rows_matching(*c, table, *point->column, point->id);
  } else {
    evict_table(*c, table);
  }
  return r;
}

Result<std::vector<Row>> CachingRowStore::query(std::string_view table, const QueryOptions& options) {
  return cached_read(table, options, std::nullopt);
}

Result<std::vector<Row>> CachingRowStore::query_projected(std::string_view table,
                                                          const std::vector<std::string>& columns,
                                                          const QueryOptions& options) {
  // Only point lookups need whole rows (the cache holds whole rows); anything else lets the
  // inner store read just the named columns, so a bad value elsewhere in a row cannot fail it.
  if (!point_lookup(options)) return inner_->query_projected(table, columns, options);
  auto rows = cached_read(table, options, std::nullopt);
  if (rows) project_all(*rows, columns);
  return rows;
}

Result<std::uint64_t> CachingRowStore::count(std::string_view table, const std::optional<Predicate>& predicate) {
  return inner_->count(table, predicate);
}

Result<SkippedRows> CachingRowStore::skip_corrupt(std::string_view table, const std::vector<std::string>& columns,
                                                  const QueryOptions& options, bool projected) {
  // Scans keep the inner store's own skipping: a store that can skip a corrupt row returns
  // the rest, where falling back to an empty result would hide every good row.
  const auto point = point_lookup(options);
  if (!point) {
    return projected ? inner_->query_projected_skip_corrupt(table, columns, options)
                     : inner_->query_skip_corrupt(table, options);
  }
  std::uint64_t epoch;
  {
    CacheHold c(*state_);
    if (auto m = c->map.find(KeyRef::make(std::nullopt, table, *point->column, point->id)); m != c->map.end()) {
      c->lru.splice(c->lru.end(), c->lru, m->second);
      m->second->stamp = ++c->use_counter;
      Row row = m->second->row;
      auto rows = one_row_answer(std::move(row), options);
      project_all(rows, columns);
      return SkippedRows{std::move(rows), 0};
    }
    epoch = c->write_epoch;
  }
  auto read = inner_->query_skip_corrupt(table, options);
  if (!read) return corrupt_fallback(read.error(), projected);
  if (read->skipped == 0 && read->rows.size() == 1 && may_fill(options)) {
    CacheHold c(*state_);
    if (c->write_epoch == epoch) fill(*c, config_, std::nullopt, table, *point->column, point->id, read->rows.front());
  }
  project_all(read->rows, columns);
  return read;
}

Result<SkippedRows> CachingRowStore::query_projected_skip_corrupt(std::string_view table,
                                                                  const std::vector<std::string>& columns,
                                                                  const QueryOptions& options) {
  return skip_corrupt(table, columns, options, true);
}

Result<SkippedRows> CachingRowStore::query_skip_corrupt(std::string_view table, const QueryOptions& options) {
  return skip_corrupt(table, {}, options, false);
}

Result<std::vector<Row>> CachingRowStore::query_as_of(std::string_view table, const QueryOptions& options,
                                                      const std::optional<HLC>& as_of) {
  return cached_read(table, options, as_of);
}

Result<std::vector<Row>> CachingRowStore::query_projected_as_of(std::string_view table,
                                                                const std::vector<std::string>& columns,
                                                                const QueryOptions& options,
                                                                const std::optional<HLC>& as_of) {
  if (as_of) return std::unexpected(StorageError::feature_gated("asOfQuery"));
  return query_projected(table, columns, options);
}

Result<SkippedRows> CachingRowStore::query_skip_corrupt_as_of(std::string_view table, const QueryOptions& options,
                                                              const std::optional<HLC>& as_of) {
  if (as_of) return std::unexpected(StorageError::feature_gated("asOfQuery"));
  return query_skip_corrupt(table, options);
}

Status CachingRowStore::begin() { return inner_->begin(); }

Status CachingRowStore::commit() { return inner_->commit(); }

Status CachingRowStore::rollback() {
  auto r = inner_->rollback();
  // Answers read or kept during the transaction may show rows that no longer exist.
  CacheHold c(*state_);
  ++c->write_epoch;
  c->clear();
  return r;
}

}  // namespace dovizidiriz_odi
