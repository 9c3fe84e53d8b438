/*
 * Runs the in-memory backend's schema changes and transactions and hands out the stores that work
 * on its state. All stores share one InMemoryShared, so a write through one is seen by the others.
 * Code that changes the state first records an undo step; with_transaction notes how long the undo
 * list is, runs the body and, on failure, has undo_to work back to that mark. Change notices
 * gathered meanwhile are held back and delivered once the outermost transaction has succeeded.
 */
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "DovizidirizOdi/caching_row_store.hpp"
#include "DovizidirizOdi/inmemory.hpp"
#include "inmemory_state.hpp"

namespace dovizidiriz_odi {

using inmemory_detail::InMemoryShared;
using inmemory_detail::InMemoryState;
using inmemory_detail::InMemoryTable;
using inmemory_detail::StateLock;

namespace inmemory_detail {

namespace {

// Puts an entry back as the node holds it (empty: no entry) without allocating.
template <class Map>
void restore_entry(Map& map, const typename Map::key_type& key, typename Map::node_type before) noexcept {
  auto it = map.find(key);
  if (before.empty()) {
    if (it != map.end()) map.erase(it);
  } else if (it != map.end()) {
    // The value has to be moved into the entry: inserting a node whose key is already present
    // would leave the map unchanged.
    it->second = std::move(before.mapped());
  } else {
    map.insert(std::move(before));
  }
}

// restore_entry is noexcept, so a move assignment that threw in it would end the program.
static_assert(std::is_nothrow_move_assignable_v<InMemoryTable>);
static_assert(std::is_nothrow_move_assignable_v<Row>);

}  // namespace

// Takes steps off the end until `mark` are left: with 5 steps and a mark of 3 it undoes the fifth,
// then the fourth. Each step is popped only after it was applied, because the visitor moves the
// saved data out of it in place.
void InMemoryState::undo_to(std::size_t mark) {
  while (undo.size() > mark) {
    std::visit(
        [&](auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, RowUndo>) {
            auto t = tables.find(s.table);
            if (t != tables.end()) t->second.restore(s.key, std::move(s.before));
          } else if constexpr (std::is_same_v<S, TableUndo>) {
            restore_entry(tables, s.table, std::move(s.before));
          } else if constexpr (std::is_same_v<S, BlobUndo>) {
            restore_entry(blobs, s.key, std::move(s.before));
          } else if constexpr (std::is_same_v<S, AuditUndo>) {
            // The identities go together with the events; one left behind in audit_ids would make
            // a withdrawn event still look stored.
            while (audit.size() > s.length) {
              audit_ids.erase({audit.back().event_id, audit.back().hlc});
              audit.pop_back();
            }
          } else if constexpr (std::is_same_v<S, KitVersionUndo>) {
            auto it = kit_versions.find(s.kit);
            if (it == kit_versions.end()) return;  // the change it undoes never happened
            if (s.before) {
              it->second = *s.before;
            } else {
              kit_versions.erase(it);
            }
          } else {
            // What remains is SchemaVersionUndo; a new kind of step needs a branch of its own
            // above.
            schema_version = s.before;
          }
        },
        undo.back());
    undo.pop_back();
  }
}

}  // namespace inmemory_detail

namespace {

// A kit that was never recorded counts as version 0, so its migrations are taken from 0 upwards.
std::int32_t recorded_version(const InMemoryState& st, const std::string& kit) {
  auto it = st.kit_versions.find(kit);
  return it == st.kit_versions.end() ? 0 : it->second;
}

// schema_version is the highest version set for any kit and is never lowered here: with kits at 3
// and 5, moving the first to 4 leaves it at 5.
void set_kit_version(InMemoryState& st, const std::string& kit, std::int32_t version) {
  auto it = st.kit_versions.find(kit);
  st.record(inmemory_detail::KitVersionUndo{
      kit, it == st.kit_versions.end() ? std::nullopt : std::optional<std::int32_t>(it->second)});
  st.kit_versions.insert_or_assign(kit, version);  // a new kit's node is made before anything changes
  if (version > st.schema_version) {
    st.record(inmemory_detail::SchemaVersionUndo{st.schema_version});
    st.schema_version = version;
  }
}

// Remembers a table as it is before a schema step changes it: a copy, as its rows may change.
void record_table(InMemoryState& st, const std::string& name) {
  // For a table that does not exist yet the node stays empty, which makes the undo erase whatever
  // was created under the name.
  auto it = st.tables.find(name);
  st.record(inmemory_detail::TableUndo{
      name, it == st.tables.end() ? std::map<std::string, InMemoryTable>::node_type{}
                                  : inmemory_detail::node_of<std::map<std::string, InMemoryTable>>(name, it->second)});
}

// Dropping a missing table or adding a column that is already there counts as done, while a column
// step on a missing table is an invalid query.
Status apply_step(InMemoryState& st, const MigrationStep& step) {
  return std::visit(
      [&](const auto& s) -> Status {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, MigrationStep::CreateTable>) {
          record_table(st, s.table.name);
          // Replaces a table of the same name together with its rows, unlike the tables listed in
          // a schema, which apply_locked skips when they exist.
          st.tables.insert_or_assign(s.table.name, InMemoryTable(s.table));
        } else if constexpr (std::is_same_v<S, MigrationStep::DropTable>) {
          auto it = st.tables.find(s.table);
          if (it == st.tables.end()) return {};
          // The dropped table itself is what puts it back.
          inmemory_detail::TableUndo undo{s.table, {}};
          // Room is made before the table leaves the map. If the list had to grow afterwards and
          // memory ran out, the extracted table would be in neither place and could not be put
          // back.
          st.reserve_undo();
          undo.before = st.tables.extract(it);
          st.undo.emplace_back(std::move(undo));
        } else if constexpr (std::is_same_v<S, MigrationStep::AddColumn>) {
          auto it = st.tables.find(s.table);
          if (it == st.tables.end()) {
            return std::unexpected(StorageError::invalid_query(fmt::format("addColumn: table {} not found", s.table)));
          }
          auto& cols = it->second.def.columns;
          if (std::any_of(cols.begin(), cols.end(), [&](const ColumnDef& c) { return c.name == s.column.name; })) {
            return {};
          }
          record_table(st, s.table);
          // `it` is still valid, as record_table saved a copy and left the map alone. Only the
          // definition gains the column; stored rows are not touched.
          it->second.def.columns.push_back(s.column);
        } else if constexpr (std::is_same_v<S, MigrationStep::DropColumn>) {
          auto it = st.tables.find(s.table);
          if (it == st.tables.end()) {
            return std::unexpected(StorageError::invalid_query(fmt::format("dropColumn: table {} not found", s.table)));
          }
          record_table(st, s.table);
          std::erase_if(it->second.def.columns, [&](const ColumnDef& c) { return c.name == s.column; });
          for (auto& [key, row] : it->second.rows) row.erase(s.column);
          // The loop above changed rows without going through put or replace, so the indexes may
          // still hold values of the dropped column.
          it->second.forget_indexes();
        }
        // Index and raw-SQL steps have no meaning without SQL.
        return {};
      },
      step.step);
}

// Creates missing tables, runs the migrations that apply and records the version, in that order.
// With only_when_newer, a kit already at the schema's version or above is left alone before any of
// this.
Status apply_locked(InMemoryState& st, const KitSchema& schema, bool only_when_newer) {
  if (only_when_newer && recorded_version(st, schema.kit_id) >= schema.version) return {};

  for (const auto& table : schema.tables) {
    if (st.tables.contains(table.name)) continue;  // an existing table keeps its definition and rows
    st.record(inmemory_detail::TableUndo{table.name, {}});
    st.tables.emplace(table.name, InMemoryTable(table));
  }

  const std::int32_t current = recorded_version(st, schema.kit_id);
  std::vector<const Migration*> taken;
  for (const auto& m : schema.migrations) {
    // With version 1 recorded and a schema at 3, the migrations 1 to 2 and 2 to 3 are taken; 0 to
    // 1 is behind and 3 to 4 goes too far.
    if (m.from_version >= current && m.to_version <= schema.version) taken.push_back(&m);
  }
  // The schema may list migrations in any order, but they must run upwards. A stable sort keeps
  // the listed order of those that start at the same version.
  std::stable_sort(taken.begin(), taken.end(),
                   [](const Migration* a, const Migration* b) { return a->from_version < b->from_version; });
  for (const Migration* m : taken) {
    for (const auto& step : m->steps) {
      if (auto r = apply_step(st, step); !r) return r;
    }
    // Recorded only after all steps of the migration have succeeded, so the version does not run
    // ahead of the tables.
    set_kit_version(st, schema.kit_id, m->to_version);
  }

  // Covers a schema whose migrations do not reach its version, such as one that has none.
  if (recorded_version(st, schema.kit_id) < schema.version) set_kit_version(st, schema.kit_id, schema.version);
  return {};
}

}  // namespace

InMemoryStorage::InMemoryStorage(Private, BackendConfiguration configuration)
    : configuration_(std::move(configuration)), shared_(std::make_shared<InMemoryShared>()) {}

InMemoryStorage::~InMemoryStorage() = default;

// A configuration for another backend is a programming error, hence an exception instead of a
// Status.
std::shared_ptr<InMemoryStorage> InMemoryStorage::make(const BackendConfiguration& configuration) {
  if (!std::holds_alternative<InMemoryBackendKind>(configuration.backend)) {
    throw std::logic_error("InMemoryStorage requires BackendConfiguration::InMemory");
  }
  return std::make_shared<InMemoryStorage>(Private{}, configuration);
}

std::shared_ptr<InMemoryStorage> InMemoryStorage::open(const uuid::Uuid& instance_id) {
  BackendConfiguration c;
  c.backend = InMemoryBackendKind{};
  c.row_cache = RowCacheConfig{0, 0, false};
  c.instance_id = instance_id;
  return make(c);
}

// Each call makes a new store object over the same shared state, wrapped in a new CachingRowStore
// when the row cache is enabled.
std::shared_ptr<RowStore> InMemoryStorage::row_store() {
  auto store = std::make_shared<inmemory_detail::InMemoryRowStore>(shared_);
  if (configuration_.row_cache.enabled) return std::make_shared<CachingRowStore>(store, configuration_.row_cache);
  return store;
}

std::shared_ptr<BlobStore> InMemoryStorage::blob_store() {
  return std::make_shared<inmemory_detail::InMemoryBlobStore>(shared_);
}

std::shared_ptr<AuditLog> InMemoryStorage::audit_log() {
  return std::make_shared<inmemory_detail::InMemoryAuditLog>(shared_);
}

std::shared_ptr<Observer> InMemoryStorage::observer() {
  return std::make_shared<HubObserver>(shared_->hub, shared_->blob_notices);
}

Status InMemoryStorage::apply_schema(const KitSchema& schema) { return apply(schema, true); }

// Goes through the schema even when its version is already recorded, so a table that has since
// gone missing is created again; apply_schema would return early.
Status InMemoryStorage::ensure_schema(const KitSchema& schema) { return apply(schema, false); }

Status InMemoryStorage::apply(const KitSchema& schema, bool only_when_newer) {
  // The temporary StateLock lives to the end of the full expression, so gate and mutex are held
  // for the whole of apply_locked.
  return StateLock(*shared_).write([&](InMemoryState& st) { return apply_locked(st, schema, only_when_newer); });
}

Result<std::int32_t> InMemoryStorage::schema_version() {
  return StateLock(*shared_).read([](const InMemoryState& st) { return st.schema_version; });
}

std::int32_t InMemoryStorage::kit_version(std::string_view kit_id) {
  return StateLock(*shared_).read([&](const InMemoryState& st) {
    auto it = st.kit_versions.find(std::string(kit_id));
    return it == st.kit_versions.end() ? 0 : it->second;
  });
}

bool InMemoryStorage::transaction_open_here() const { return shared_->gate.held_by_me(); }

// Calls may nest, each acting as a savepoint. If the outer body recorded 2 steps and an inner one
// 3 more before failing, the list shrinks from 5 back to 2 and the outer body can carry on.
Status InMemoryStorage::with_transaction(const TransactionBody& body) {
  // The gate stays with this thread until the transaction has ended: other threads cannot
  // write (or read uncommitted work) in between, so undoing this body undoes only its own
  // writes. The body's operations re-enter the gate on this thread.
  inmemory_detail::GateHold hold(shared_->gate);

  bool outermost = false;
  std::size_t undo_mark = 0, rows_mark = 0, blobs_mark = 0;
  {
    // Locked only for this block: the body's operations take the state mutex themselves, so it
    // must be free while the body runs.
    auto st = shared_->state.lock();
    outermost = !st->in_transaction;
    if (outermost) {
      st->undo.clear();
      st->deferred_rows.clear();
      st->deferred_blobs.clear();
      st->in_transaction = true;
    }
    undo_mark = st->undo.size();
    rows_mark = st->deferred_rows.size();
    blobs_mark = st->deferred_blobs.size();
  }

  auto undo = [&] {
    auto st = shared_->state.lock();
    st->undo_to(undo_mark);
    st->deferred_rows.resize(rows_mark);
    st->deferred_blobs.resize(blobs_mark);
    // An inner failure must leave in_transaction set; otherwise the next write would clear the
    // undo list on ending and the outer transaction could no longer be undone.
    if (outermost) {
      st->undo.clear();
      st->in_transaction = false;
    }
  };

  Status outcome;
  try {
    outcome = body(*this);
  } catch (...) {
    // An exception undoes the same as an error status, then goes on to the caller.
    undo();
    throw;
  }
  if (!outcome) {
    undo();
    return outcome;
  }
  if (!outermost) return {};  // the outer transaction delivers, or discards, everything

  std::vector<ChangeEvent> rows;
  std::vector<BlobChangeEvent> blobs;
  {
    auto st = shared_->state.lock();
    st->in_transaction = false;
    st->undo.clear();
    rows = std::move(st->deferred_rows);
    blobs = std::move(st->deferred_blobs);
    // A moved-from vector has unspecified contents, so both lists are emptied explicitly.
    st->deferred_rows.clear();
    st->deferred_blobs.clear();
  }
  // The state mutex has been released, but `hold` still has the gate, so no other thread writes
  // between the commit and its notices. Row notices all go out before blob notices, whatever order
  // the body wrote in.
  for (const auto& e : rows) shared_->hub->publish(e);
  for (const auto& e : blobs) shared_->blob_notices->broadcast(e);
  return {};
}

}  // namespace dovizidiriz_odi
