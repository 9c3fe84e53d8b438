#pragma once
// The state of the in-memory backend and the three stores that work on it.
//
// Lock order: the writer gate, then the state mutex, then (only after the state mutex has
// been released) the observer hub or the blob-notice list.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "observer.hpp"
#include "DovizidirizOdi/schema.hpp"
#include "DovizidirizOdi/storage.hpp"
#include "platform/sync.hpp"
#include "transaction_gate.hpp"

namespace dovizidiriz_odi::inmemory_detail {

// The keys of the rows that hold given values in an upsert's conflict columns, so that an
// upsert finds the row it merges into without a scan. Built for a column list on its first
// upsert, then kept up to date by every row change of the table. A row lacking one of the
// columns, or holding a value there that equals nothing (a NaN), is in no entry: it conflicts
// with no row.
class ConflictIndex {
 public:
  ConflictIndex(std::vector<std::string> columns, const std::map<uuid::Uuid, Row>& rows);
  const std::vector<std::string>& columns() const noexcept { return columns_; }
  // The first key in key order among the rows whose values equal the row's, if any.
  std::optional<uuid::Uuid> first_match(const Row& row) const;
  void add(const uuid::Uuid& key, const Row& row);
  void remove(const uuid::Uuid& key, const Row& row);

 private:
  struct Hash {
    std::size_t operator()(const std::vector<Value>& values) const noexcept;
  };
  struct Equal {
    bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const noexcept;
  };
  // The row's values in the columns, or none when it can match no row.
  std::optional<std::vector<Value>> values_of(const Row& row) const;

  std::vector<std::string> columns_;
  // Each list in ascending key order; most hold one key.
  std::unordered_map<std::vector<Value>, std::vector<uuid::Uuid>, Hash, Equal> keys_;
};

struct InMemoryTable {
  using Rows = std::map<uuid::Uuid, Row>;
  InMemoryTable(TableDef d, Rows r = {}) : def(std::move(d)), rows(std::move(r)) {}

  TableDef def;
  Rows rows;  // UUID byte order: an unordered scan comes in key order
  // Every change of `rows` goes through the functions below, which keep these in step. When
  // memory runs out while an index is changed, every index of the table is dropped instead
  // (built again when next used), so the indexes never disagree with the rows.
  std::vector<ConflictIndex> conflict_indexes;

  // Stores the row under the key, replacing any row there. Allocates only a new key's node,
  // before anything changes.
  void put(const uuid::Uuid& key, Row row);
  // Stores the row in the place of the one at `it` and hands that one back. Cannot fail.
  Row replace(Rows::iterator it, Row row) noexcept;
  // Removes the row under the key, if any; returns the position after it. Cannot fail.
  Rows::iterator erase(Rows::iterator it) noexcept;
  void erase(const uuid::Uuid& key) noexcept;
  // Removes the row at `it` and hands back its node; `it` moves on to the next row. Cannot fail.
  Rows::node_type extract(Rows::iterator& it) noexcept;
  // Puts a row back as a node holds it (an empty node: no row under the key), without
  // allocating: a node whose key is stored gives up its row by a move.
  void restore(const uuid::Uuid& key, Rows::node_type before) noexcept;
  // Changes of many rows at once (a dropped column): the indexes are built again when next used.
  void forget_indexes() noexcept { conflict_indexes.clear(); }
  // The index for an upsert's conflict columns, built on first use.
  const ConflictIndex& conflict_index(const std::vector<std::string>& columns);

 private:
  // Moves the key in every index from the old row's values to the new row's (either may be
  // absent); drops the indexes when memory runs out.
  void reindex(const uuid::Uuid& key, const Row* old_row, const Row* new_row) noexcept;
};

// What a transaction must put back if its body fails. Steps are undone newest first, so a
// row step always finds the table that existed when it was recorded.
//
// Each step keeps what it puts back in a map node (an empty node: no entry under the key), made
// before the change it undoes: putting a node back, or moving its value into an entry that
// exists, allocates nothing, so undoing cannot itself run out of memory.
struct RowUndo {
  std::string table;
  uuid::Uuid key;
  InMemoryTable::Rows::node_type before;
};
struct TableUndo {
  std::string table;
  std::map<std::string, InMemoryTable>::node_type before;
};
struct BlobUndo {
  std::string key;
  std::map<std::string, Bytes>::node_type before;
};
struct AuditUndo {
  std::size_t length;  // events appended after this position are withdrawn
};
struct KitVersionUndo {
  std::string kit;
  std::optional<std::int32_t> before;  // present: the kit is stored when this is undone
};
struct SchemaVersionUndo {
  std::int32_t before;
};
using UndoStep = std::variant<RowUndo, TableUndo, BlobUndo, AuditUndo, KitVersionUndo, SchemaVersionUndo>;

// A map node holding a copy of a key and value, for an undo step of an entry that stays.
template <class Map>
typename Map::node_type node_of(const typename Map::key_type& key, typename Map::mapped_type value) {
  Map one;
  one.emplace(key, std::move(value));
  return one.extract(one.begin());
}

// Where a write began: what undoes it when memory runs out half-way.
struct WriteMark {
  std::size_t undo = 0;
  std::size_t deferred_rows = 0;
  std::size_t deferred_blobs = 0;
};

struct InMemoryState {
  std::vector<AuditEvent> audit;
  std::vector<ChangeEvent> deferred_rows;
  std::vector<BlobChangeEvent> deferred_blobs;
  std::map<std::string, std::int32_t> kit_versions;
  std::map<std::string, InMemoryTable> tables;
  std::map<std::string, Bytes> blobs;
  std::int32_t schema_version = 0;
  bool in_transaction = false;

  // Identities (event id, stamp) of the stored audit events, so an append need not scan.
  std::set<std::pair<uuid::Uuid, HLC>> audit_ids;
  // Every write records here how to undo each of its steps, before the step. A transaction's
  // steps stay until the outermost transaction ends; outside a transaction a write's steps are
  // dropped when it ends, and serve only to undo it when memory runs out half-way.
  std::vector<UndoStep> undo;

  template <class Step>
  void record(Step&& step) {
    undo.emplace_back(std::forward<Step>(step));
  }
  // Room for one more step, so that a step built by moving stored data out of its place can
  // be recorded without failing.
  void reserve_undo() {
    if (undo.size() == undo.capacity()) undo.reserve(std::max<std::size_t>(16, 2 * undo.capacity()));
  }
  // Undoes every step recorded after `mark`, newest first. Allocates nothing.
  void undo_to(std::size_t mark);

  WriteMark write_mark() const noexcept { return {undo.size(), deferred_rows.size(), deferred_blobs.size()}; }
  // Ends a write: outside a transaction its undo steps are no longer needed.
  void end_write() noexcept {
    if (!in_transaction) undo.clear();
  }
  // Puts everything back as it was at the mark, notices held back for a transaction included.
  void roll_back_write(const WriteMark& mark) {
    undo_to(mark.undo);
    deferred_rows.erase(deferred_rows.begin() + static_cast<std::ptrdiff_t>(mark.deferred_rows), deferred_rows.end());
    deferred_blobs.erase(deferred_blobs.begin() + static_cast<std::ptrdiff_t>(mark.deferred_blobs),
                         deferred_blobs.end());
    end_write();
  }
};

// The gate serialises the backend between threads while letting one thread re-enter: a
// transaction holds it for its whole body, so other threads' operations wait instead of
// interleaving with work that a rollback may undo.
using detail::GateHold;
using detail::TransactionGate;

struct InMemoryShared {
  TransactionGate gate;
  platform::PoisonableMutex<InMemoryState> state;
  std::shared_ptr<ObserverHub> hub = std::make_shared<ObserverHub>();
  std::shared_ptr<BlobNoticeList> blob_notices = std::make_shared<BlobNoticeList>();
};

// The gate, then the state mutex, for one operation. A poisoned mutex throws
// platform::PoisonError. Every holder goes through `read` or `write`, so that memory running out
// under the lock never leaves it poisoned: a read changes nothing, and a write is undone from
// its undo steps before the lock is released. Any other exception still poisons.
class StateLock {
 public:
  explicit StateLock(InMemoryShared& shared) : hold_(shared.gate), guard_(shared.state.lock()) {}
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  template <class Body>
  decltype(auto) read(Body&& body) {
    return guard_.restoring_on_bad_alloc(
        [&]() -> decltype(auto) { return std::forward<Body>(body)(std::as_const(*guard_)); }, platform::left_unchanged);
  }
  // `body` must record every change it makes (InMemoryState::record) before making it, and
  // leave its step's data as it was when the step throws.
  template <class Body>
  auto write(Body&& body) {
    InMemoryState& st = *guard_;
    const WriteMark mark = st.write_mark();
    auto result = guard_.restoring_on_bad_alloc([&] { return std::forward<Body>(body)(st); },
                                                [&](InMemoryState& s) { s.roll_back_write(mark); });
    st.end_write();
    return result;
  }

 private:
  GateHold hold_;  // declared first: released last
  platform::PoisonableMutex<InMemoryState>::Guard guard_;
};

class InMemoryRowStore final : public RowStore {
 public:
  explicit InMemoryRowStore(std::shared_ptr<InMemoryShared> shared) : shared_(std::move(shared)) {}

  Result<WrittenRow> insert(std::string_view table, Row row) override;
  Result<WrittenRow> upsert(std::string_view table, Row row, const std::vector<std::string>& conflict_columns) override;
  Result<std::uint64_t> update(std::string_view table, Row changes, const Predicate& predicate) override;
  Result<std::uint64_t> remove(std::string_view table, const Predicate& predicate) override;
  Result<std::vector<Row>> query(std::string_view table, const QueryOptions& options) override;
  Result<std::vector<Row>> query_projected(std::string_view table, const std::vector<std::string>& columns,
                                           const QueryOptions& options) override;
  Result<std::uint64_t> count(std::string_view table, const std::optional<Predicate>& predicate) override;
  Result<SkippedRows> query_projected_skip_corrupt(std::string_view table, const std::vector<std::string>& columns,
                                                   const QueryOptions& options) override;
  Result<SkippedRows> query_skip_corrupt(std::string_view table, const QueryOptions& options) override;
  // Only the backend's with_transaction groups writes here.
  Status begin() override { return {}; }
  Status commit() override { return {}; }
  Status rollback() override { return {}; }

 private:
  std::shared_ptr<InMemoryShared> shared_;
};

class InMemoryBlobStore final : public BlobStore {
 public:
  explicit InMemoryBlobStore(std::shared_ptr<InMemoryShared> shared) : shared_(std::move(shared)) {}
  Status put(std::string_view key, std::span<const std::uint8_t> bytes) override;
  Result<std::optional<Bytes>> get(std::string_view key) override;
  Status remove(std::string_view key) override;
  Result<bool> exists(std::string_view key) override;
  Result<std::optional<std::uint64_t>> len(std::string_view key) override;
  Result<std::vector<std::string>> keys() override;

 private:
  std::shared_ptr<InMemoryShared> shared_;
};

class InMemoryAuditLog final : public AuditLog {
 public:
  explicit InMemoryAuditLog(std::shared_ptr<InMemoryShared> shared) : shared_(std::move(shared)) {}
  Status append(AuditEvent event) override;
  Status append_many(std::vector<AuditEvent> events) override;
  Result<std::vector<AuditEvent>> read_after(const std::optional<HLC>& cursor, const std::optional<uuid::Uuid>& row_id,
                                             std::uint64_t limit) override;
  Result<std::vector<AuditEvent>> read_all(const uuid::Uuid& row_id) override;
  Result<std::set<uuid::Uuid>> rows_with_verbs(const std::vector<uuid::Uuid>& row_ids,
                                               const std::vector<std::string>& verbs) override;
  Result<std::uint64_t> count() override;

 private:
  std::shared_ptr<InMemoryShared> shared_;
};

}  // namespace dovizidiriz_odi::inmemory_detail
