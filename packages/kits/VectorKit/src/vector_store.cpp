#include "VectorKit/vector_store.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <new>
#include <unordered_map>

#include <fmt/format.h>

#include "DovizidirizOdi/sibling.hpp"
#include "RaravuvudirLib/global.hpp"
#include "Uuid/uuid.hpp"
#include "platform/clock.hpp"
#include "vector_store_impl.hpp"

namespace vector_kit {

namespace odi = dovizidiriz_odi;
using engine::Generation;
using engine::ResidentRow;
using State = VectorStoreState;

namespace {

constexpr std::string_view kTable = "vectors";
// The table generation lives in a row of its own in the blob store, written in the same
// transaction as the rows it stands for.
constexpr std::string_view kGenerationKey = "VectorKit.vectors.generation";

VectorError poisoned() { return VectorError::store_unavailable("VectorStore: index mutex poisoned"); }
VectorError storage(const odi::StorageError& e) {
  return e.transient() ? VectorError::store_busy(e.message(), e.out_of_memory())
                       : VectorError::store_unavailable(e.message());
}

using Guard = platform::PoisonableMutex<State>::Guard;

Result<Guard> lock_state(platform::PoisonableMutex<State>& m) {
  try {
    return m.lock();
  } catch (const platform::PoisonError&) {
    return std::unexpected(poisoned());
  }
}

// Memory is a copy of committed rows. A section that runs out of memory half-way through
// changing it (a batch appended, the arrays rebuilt or loaded, the sidecar written) drops it and
// releases the lock unpoisoned: the next call loads it again from the table, which a batch that
// threw did not commit. A lock poisoned by a moment of memory pressure would refuse every later
// call of the estate's drain instead. Any other exception still poisons.
void drop_torn(State& s) noexcept {
  s.loaded = false;
  s.torn = true;
  s.pending_rows.clear();
}

template <class F>
decltype(auto) dropped_if_out_of_memory(Guard& g, F&& body) {
  return g.restoring_on_bad_alloc(std::forward<F>(body), drop_torn);
}

// Tells a test's probe when a batch's memory update starts and ends, however it ends.
class ProbeScope {
 public:
  explicit ProbeScope(const std::function<void(bool)>& probe) : probe_(probe) {
    if (probe_) probe_(true);
  }
  ~ProbeScope() {
    if (probe_) probe_(false);
  }
  ProbeScope(const ProbeScope&) = delete;
  ProbeScope& operator=(const ProbeScope&) = delete;

 private:
  const std::function<void(bool)>& probe_;
};

odi::Predicate binary_kind() { return odi::Predicate::eq(odi::ColumnRef(kTable, "kind"), odi::Value::Int(0)); }

Generation fresh_generation() { return uuid::Uuid::new_v4().bytes(); }

odi::Row row_of(const VectorWrite& w, const uuid::Uuid& id = uuid::Uuid::new_v4()) {
  odi::Row r;
  r["id"] = odi::Value::Uuid(id);
  r["item_id"] = odi::Value::Text(w.item_id);
  r["vector_index"] = odi::Value::Int(w.vector_index);
  r["model_id"] = odi::Value::Text(w.model_id);
  r["model_version"] = odi::Value::Text(w.model_version);
  r["kind"] = odi::Value::Int(static_cast<std::int64_t>(w.payload.kind));
  r["dim"] = odi::Value::Int(w.payload.dims);
  r["payload"] = odi::Value::Blob(w.payload.bytes);
  r["scale"] = w.payload.scale ? odi::Value::Float(static_cast<double>(*w.payload.scale)) : odi::Value::Null();
  r["filed_at"] = odi::Value::Timestamp(w.filed_at);
  return r;
}

// Refusals that must come before anything is written.
Status check_writes(std::span<const VectorWrite> writes, bool long_int8_text) {
  for (const auto& w : writes)
    if (w.payload.kind == VectorKind::Int8)
      return std::unexpected(VectorError::int8_policy_undefined(
          long_int8_text ? fmt::format("int8 writes are rejected: quantization policy is unspecified. Offending item: "
                                       "{}. Use Float32 or the Binary Dededi lane. See VECTORKIT_SPEC §I-4a.",
                                       w.item_id)
                         : fmt::format("int8 writes are rejected: quantization policy is unspecified. Offending item: "
                                       "{}. See VECTORKIT_SPEC §I-4a.",
                                       w.item_id)));
  // A stored Binary row of another length could never be held in memory: refuse it here
  // rather than after it is in the table.
  for (const auto& w : writes)
    if (w.payload.kind == VectorKind::Binary && w.payload.bytes.size() != 32)
      return std::unexpected(VectorError::invalid_payload(fmt::format(
          "VectorStore: Binary payload of item {} must be 32 bytes, got {}", w.item_id, w.payload.bytes.size())));
  return {};
}

std::vector<ResidentRow> binary_rows_of(std::span<const VectorWrite> writes) {
  std::vector<ResidentRow> rows;
  for (const auto& w : writes)
    if (w.payload.kind == VectorKind::Binary)
      rows.push_back(ResidentRow{w.item_id, w.model_id, w.model_version, w.vector_index, w.payload.bytes});
  return rows;
}

// The indexes follow the arrays: slots appended to the same arrays object and tombstones set
// since are taken in; a new object (compaction, replacement, load) is indexed whole.
void refresh_indexes(State& s) {
  auto current = s.arrays.shared();
  if (s.brute_force_index.source() != current || s.mih_index.source() != current) {
    s.brute_force_index.index_all(current);
    s.mih_index.index_all(current);
    return;
  }
  const auto& a = *current;
  const std::size_t old = s.brute_force_index.slot_count();
  const auto& before = s.brute_force_index.tombstones();
  std::vector<std::uint32_t> removed;
  for (std::size_t w = 0; w < (old + 63) / 64; ++w) {
    const std::uint64_t now = w < a.tombstones.size() ? a.tombstones[w] : 0;
    std::uint64_t newly = now & ~(w < before.size() ? before[w] : 0);
    if (old % 64 != 0 && w == old / 64) newly &= (std::uint64_t{1} << (old % 64)) - 1;
    while (newly) {
      removed.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(newly))));
      newly &= newly - 1;
    }
  }
  s.mih_index.update(removed, old, a.slot_count);
  s.brute_force_index.catch_up();
}

Status fold_pending(State& s) {
  if (s.pending_rows.empty()) return {};
  std::vector<ResidentRow> rows = std::move(s.pending_rows);
  s.pending_rows.clear();
  if (auto r = s.arrays.append_batch(rows); !r) return r;
  refresh_indexes(s);
  return {};
}

void mark_loaded(State& s, const std::optional<Generation>& generation) {
  s.generation = generation;
  s.arrays.set_generation(generation);
  s.pending_rows.clear();
  if (s.torn) {
    s.brute_force_index.index_all(s.arrays.shared());
    s.mih_index.index_all(s.arrays.shared());
  } else {
    refresh_indexes(s);
  }
  s.torn = false;
  s.loaded = true;
}

}  // namespace

// ---- table access (never under the index mutex) ------------------------------------------

namespace {

odi::Result<std::optional<Generation>> stored_generation(odi::StorageView& view) {
  auto got = view.blob_store()->get(kGenerationKey);
  if (!got) return std::unexpected(got.error());
  if (!*got || (*got)->size() != 16) return std::optional<Generation>{};
  Generation g{};
  std::copy_n((*got)->begin(), 16, g.begin());
  return std::optional<Generation>{g};
}

Result<std::optional<Generation>> read_generation(odi::StorageView& view) {
  auto g = stored_generation(view);
  if (!g) return std::unexpected(storage(g.error()));
  return *g;
}

odi::Status write_generation(odi::BlobStore& blobs, const Generation& g) {
  return blobs.put(kGenerationKey, std::span<const std::uint8_t>(g));
}

Result<std::uint64_t> count_binary_rows(odi::StorageBackend& backend) {
  auto n = backend.row_store()->count(kTable, binary_kind());
  if (!n) return std::unexpected(storage(n.error()));
  return *n;
}

// The columns the resident arrays are made of: a foreign value in any other column (a
// `filed_at` that does not parse) does not keep a code out of memory.
const std::vector<std::string> kResidentColumns = {"item_id", "vector_index", "model_id", "model_version", "kind",
                                                   "payload"};

struct BinaryRows {
  std::vector<ResidentRow> rows;  // in key order
  std::uint64_t skipped = 0;      // Binary rows that could not be held
};

// Every well-formed Binary row as a resident row, in key order. A row the storage kit cannot
// decode, one lacking a column, with a value of another kind there, or with a payload that is
// not 32 bytes is skipped and counted, so that the arrays built from the rest can still be
// compared with a count of every Binary row.
Result<BinaryRows> read_binary_rows(odi::StorageBackend& backend) {
  auto read =
      backend.row_store()->query_projected_skip_corrupt(kTable, kResidentColumns, odi::QueryOptions::where(binary_kind()));
  if (!read) return std::unexpected(storage(read.error()));
  BinaryRows out;
  out.skipped = read->skipped;
  out.rows.reserve(read->rows.size());
  auto text = [](const odi::Row& r, const char* c) -> const std::string* {
    auto it = r.find(c);
    return it == r.end() ? nullptr : it->second.as_text();
  };
  for (auto& r : read->rows) {
    const std::string* item = text(r, "item_id");
    const std::string* model = text(r, "model_id");
    const std::string* version = text(r, "model_version");
    auto vi = r.find("vector_index");
    auto kind = r.find("kind");
    auto payload = r.find("payload");
    if (!item || !model || !version || vi == r.end() || !vi->second.as_int() || kind == r.end() ||
        kind->second.as_int() != 0 || payload == r.end() || !payload->second.as_blob() ||
        payload->second.as_blob()->size() != 32) {
      ++out.skipped;
      continue;
    }
    out.rows.push_back(ResidentRow{*item, *model, *version, static_cast<std::uint32_t>(*vi->second.as_int()),
                                   *payload->second.as_blob()});
  }
  std::stable_sort(out.rows.begin(), out.rows.end(), [](const ResidentRow& a, const ResidentRow& b) {
    if (int c = a.item_id.compare(b.item_id); c != 0) return c < 0;
    if (a.vector_index != b.vector_index) return a.vector_index < b.vector_index;
    if (int c = a.model_id.compare(b.model_id); c != 0) return c < 0;
    return a.model_version < b.model_version;
  });
  return out;
}

// Loads memory from the sidecar or the table unless it is loaded. Table reads happen with
// the mutex released and the state is checked again afterwards: another thread inside a
// transaction makes table statements wait, and it may itself be waiting for the mutex.
Status load_if_needed(VectorStore::Impl& impl) {
  {
    auto g = lock_state(impl.state);
    if (!g) return std::unexpected(g.error());
    if ((*g)->loaded) return {};
  }
  auto generation = read_generation(*impl.backend);
  if (!generation) return std::unexpected(generation.error());
  auto count = count_binary_rows(*impl.backend);
  if (!count) return std::unexpected(count.error());
  {
    auto g = lock_state(impl.state);
    if (!g) return std::unexpected(g.error());
    // Whether memory is loaded (by another thread, or from a sidecar that matches the table).
    const bool done = dropped_if_out_of_memory(*g, [&]() -> bool {
      State& s = **g;
      if (s.loaded) return true;
      // Torn memory is loaded from the table below, whatever the sidecar says.
      if (!s.has_sidecar || s.torn) return false;
      // An unreadable or undecodable file leaves empty arrays, compared like any others. A
      // file the store wrote for this table holds fewer than two slots per Binary row (a
      // quarter of tombstoned slots starts a compaction), so a header claiming more is stale
      // and is not read further.
      (void)s.arrays.load_sidecar(2 * *count);
      // The file is trusted only when it reflects the committed table: the generation it
      // records is the table's, and it holds one live code per Binary row it could hold
      // beside the undecodable rows it counted. A file without a generation is trusted only
      // for an empty table.
      const bool same_generation = s.arrays.file_generation() == *generation && (generation->has_value() || *count == 0);
      if (same_generation && s.arrays.arrays().live_count() + s.arrays.skipped() == *count) {
        mark_loaded(s, *generation);
        return true;
      }
      return false;
    });
    if (done) return {};
  }
  auto rows = read_binary_rows(*impl.backend);
  if (!rows) return std::unexpected(rows.error());
  auto g = lock_state(impl.state);
  if (!g) return std::unexpected(g.error());
  return dropped_if_out_of_memory(*g, [&]() -> Status {
    State& s = **g;
    if (s.loaded) return {};
    s.arrays.set_generation(*generation);
    s.arrays.set_skipped(rows->skipped);
    if (auto r = s.arrays.replace_all(rows->rows); !r) return r;
    mark_loaded(s, *generation);
    return {};
  });
}

// Memory follows committed rows only. When the table's generation is not the one memory
// reflects (a caller rolled back a batch, or a write failed half-way), memory is dropped
// and loaded again. Returns whether memory was dropped.
Result<bool> drop_if_diverged(VectorStore::Impl& impl) {
  auto generation = read_generation(*impl.backend);
  if (!generation) return std::unexpected(generation.error());
  auto g = lock_state(impl.state);
  if (!g) return std::unexpected(g.error());
  State& s = **g;
  if (!s.loaded || s.generation == *generation) return false;
  s.loaded = false;
  s.pending_rows.clear();
  return true;
}

}  // namespace

// ---- operations ------------------------------------------------------------------------------

VectorStore::VectorStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VectorStore::~VectorStore() = default;

std::shared_ptr<VectorStore> VectorStore::open(odi::StorageBackendPtr backend,
                                               std::optional<std::filesystem::path> sidecar,
                                               VectorStoreTuning tuning) {
  return std::shared_ptr<VectorStore>(
      new VectorStore(std::make_unique<Impl>(std::move(backend), std::move(sidecar), tuning)));
}

namespace {

// Takes a written batch into memory; `previous` is the table generation before the batch,
// `next` the one written with it.
Status take_batch(VectorStore::Impl& impl, std::vector<ResidentRow> rows, const std::optional<Generation>& previous,
                  const Generation& next) {
  {
    auto g = lock_state(impl.state);
    if (!g) return std::unexpected(g.error());
    const ProbeScope probe(impl.memory_update_probe);
    State& s = **g;
    if (s.loaded && s.generation == previous) return dropped_if_out_of_memory(*g, [&]() -> Status {
      s.generation = next;
      s.arrays.set_generation(next);
      auto undo = [&] {
        // Memory lacks the batch the table has: the next call sees the generations differ.
        s.generation = previous;
        s.arrays.set_generation(previous);
      };
      if (s.deferred_indexing) {
        if (!s.has_sidecar) {
          std::move(rows.begin(), rows.end(), std::back_inserter(s.pending_rows));
          s.index_stale = true;
          if (s.pending_rows.size() > s.pending_limit) return fold_pending(s);
          return {};
        }
        if (auto r = s.arrays.append_batch(rows); !r) {
          undo();
          return r;
        }
        s.index_stale = true;
        return {};
      }
      if (auto r = s.arrays.append_batch(rows); !r) {
        undo();
        return r;
      }
      refresh_indexes(s);
      return {};
    });
    if (s.loaded) {
      s.loaded = false;
      s.pending_rows.clear();
    }
  }
  // Not loaded, or memory diverged from the table: load from the table, which already
  // holds this batch.
  if (auto r = load_if_needed(impl); !r) return r;
  auto g = lock_state(impl.state);
  if (!g) return std::unexpected(g.error());
  if ((*g)->deferred_indexing) (*g)->index_stale = true;
  return {};
}

}  // namespace

namespace {

// The order in which a batch's rows are written: by their unique group (item, index, model),
// stably, so that a later write of the same identity still lands last. Consecutive rows then
// go to neighbouring entries of the indexes led by the item id.
std::vector<std::size_t> write_order(std::span<const VectorWrite> writes) {
  std::vector<std::size_t> order(writes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const VectorWrite& a = writes[x];
    const VectorWrite& b = writes[y];
    if (int c = a.item_id.compare(b.item_id); c != 0) return c < 0;
    if (a.vector_index != b.vector_index) return a.vector_index < b.vector_index;
    return a.model_id < b.model_id;
  });
  return order;
}

// Fresh random ids in ascending order: handed out in write order, the primary-key index also
// receives the batch's entries in its own order.
std::vector<uuid::Uuid> ascending_ids(std::size_t n) {
  std::vector<uuid::Uuid> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ids.push_back(uuid::Uuid::new_v4());
  std::sort(ids.begin(), ids.end(), [](const uuid::Uuid& a, const uuid::Uuid& b) { return a.bytes() < b.bytes(); });
  return ids;
}

}  // namespace

Status VectorStore::insert_batch(std::span<const VectorWrite> writes) {
  if (writes.empty()) return {};
  if (auto c = check_writes(writes, true); !c) return c;
  const auto started = platform::MonoClock::now();
  auto rows = binary_rows_of(writes);
  const auto order = write_order(writes);
  const auto ids = ascending_ids(writes.size());
  static const std::vector<std::string> kConflict = {"item_id", "vector_index", "model_id"};

  // The generation, the rows and the memory that follows them form one unit: between this
  // batch's generation read and its memory update no other batch may write, or memory would
  // append the batches in one order while the table kept the other's rows.
  Status memory;  // a memory failure does not undo the rows; it is reported once they stand
  auto body = [&](odi::StorageView& view) -> odi::Status {
    std::optional<Generation> previous;
    Generation next{};
    if (!rows.empty()) {
      auto g = stored_generation(view);
      if (!g) return std::unexpected(g.error());
      previous = *g;
      // The new generation goes first: a crash after any of the rows below leaves a table
      // whose generation no sidecar has recorded.
      next = fresh_generation();
      if (auto w = write_generation(*view.blob_store(), next); !w) return w;
    }
    auto store = view.row_store();
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (auto r = store->upsert(kTable, row_of(writes[order[k]], ids[k]), kConflict); !r)
        return std::unexpected(r.error());
    }
    if (!rows.empty()) memory = take_batch(*impl_, std::move(rows), previous, next);
    return {};
  };
  // Inside the caller's transaction the unit is the caller's; otherwise it is one of our own.
  odi::Status written = impl_->backend->transaction_open_here() ? body(*impl_->backend)
                                                                 : impl_->backend->with_transaction(body);
  if (!written) return std::unexpected(storage(written.error()));
  if (!memory) return memory;
  if (raravuvudir_lib::telemetry_enabled()) {
    const std::chrono::duration<double, std::milli> elapsed = platform::MonoClock::now() - started;
    raravuvudir_lib::TelemetrySample sample;
    sample.name = "vectorkit.index.batch_insert_latency_ms";
    sample.tags = {{"kit", "VectorKit"}, {"batch_size", std::to_string(writes.size())}};
    sample.value = elapsed.count();
    sample.timestamp = platform::unix_now_seconds();
    raravuvudir_lib::emit_sample(std::move(sample));
  }
  return {};
}

Status VectorStore::ensure_loaded() {
  auto dropped = drop_if_diverged(*impl_);
  if (!dropped) return std::unexpected(dropped.error());
  {
    auto g = lock_state(impl_->state);
    if (!g) return std::unexpected(g.error());
    if ((*g)->deferred_indexing && (*g)->loaded) return {};
  }
  if (auto r = load_if_needed(*impl_); !r) return r;
  auto g = lock_state(impl_->state);
  if (!g) return std::unexpected(g.error());
  State& s = **g;
  s.pending_rows.clear();
  s.deferred_indexing = true;
  s.index_stale = false;
  return {};
}

Status VectorStore::rebuild_index() {
  auto dropped = drop_if_diverged(*impl_);
  if (!dropped) return std::unexpected(dropped.error());
  if (*dropped)
    if (auto r = load_if_needed(*impl_); !r) return r;
  auto g = lock_state(impl_->state);
  if (!g) return std::unexpected(g.error());
  return dropped_if_out_of_memory(*g, [&]() -> Status {
    State& s = **g;
    const bool was_stale = s.index_stale;
    s.deferred_indexing = false;
    s.index_stale = false;
    if (!was_stale) {
      s.pending_rows.clear();
      return {};
    }
    if (!s.has_sidecar) return fold_pending(s);
    refresh_indexes(s);
    // The end of a busy period: the sidecar catches up with memory.
    auto persisted = s.arrays.persist();
    // A compaction after the write put new arrays in place: index those, so the old ones go.
    if (s.arrays.shared() != s.brute_force_index.source()) refresh_indexes(s);
    return persisted;
  });
}

Status VectorStore::replace_model_vectors(std::string_view model_id, std::span<const VectorWrite> writes) {
  if (auto c = check_writes(writes, false); !c) return c;
  bool stale;
  {
    auto g = lock_state(impl_->state);
    if (!g) return std::unexpected(g.error());
    stale = (*g)->index_stale;
  }
  if (stale)
    if (auto r = rebuild_index(); !r) return r;
  const Generation next = fresh_generation();
  auto written = impl_->backend->with_transaction([&](odi::StorageView& view) -> odi::Status {
    auto rows = view.row_store();
    auto removed = rows->remove(kTable, odi::Predicate::eq(odi::ColumnRef(kTable, "model_id"),
                                                           odi::Value::Text(std::string(model_id))));
    if (!removed) return std::unexpected(removed.error());
    for (const auto& w : writes)
      if (auto r = rows->insert(kTable, row_of(w)); !r) return std::unexpected(r.error());
    return write_generation(*view.blob_store(), next);
  });
  if (!written) return std::unexpected(storage(written.error()));

  auto generation = read_generation(*impl_->backend);
  if (!generation) return std::unexpected(generation.error());
  auto rows = read_binary_rows(*impl_->backend);
  if (!rows) return std::unexpected(rows.error());
  auto g = lock_state(impl_->state);
  if (!g) return std::unexpected(g.error());
  return dropped_if_out_of_memory(*g, [&]() -> Status {
    State& s = **g;
    s.arrays.set_generation(*generation);
    s.arrays.set_skipped(rows->skipped);
    if (auto r = s.arrays.replace_all(rows->rows); !r) return r;
    // The pending rows are in the table, so in what was just read.
    mark_loaded(s, *generation);
    return {};
  });
}

Status VectorStore::persist_resident() {
  auto g = lock_state(impl_->state);
  if (!g) return std::unexpected(g.error());
  if (!(*g)->has_sidecar) return {};
  return dropped_if_out_of_memory(*g, [&] { return (*g)->arrays.persist(); });
}

Status VectorStore::destroy_all_vectors(const std::function<odi::Status()>& alongside) {
  const Generation next = fresh_generation();
  // The deletes are one transaction, so a failed try leaves the tables as they were and trying
  // it again is safe. They run out of memory when other work holds it; a moment later they may
  // pass.
  const auto file = odi::database_file(*impl_->backend);
  const auto failed = odi::try_destroy_step(
      "vector teardown", file ? file->string() : std::string("the estate's storage"), "",
      [&]() -> std::optional<odi::DestroyStepFailure> {
        try {
          auto removed = impl_->backend->with_transaction([&](odi::StorageView& view) -> odi::Status {
            if (auto r = view.row_store()->remove(kTable, odi::Predicate::true_()); !r) return std::unexpected(r.error());
            if (auto w = write_generation(*view.blob_store(), next); !w) return w;
            return alongside ? alongside() : odi::Status{};
          });
          if (removed) return std::nullopt;
          return odi::DestroyStepFailure{removed.error().message(), odi::worth_another_try(removed.error().sqlite_code())};
        } catch (const std::bad_alloc&) {
          return odi::DestroyStepFailure{"out of memory", true};
        }
      });
  if (failed) {
    auto e = VectorError::store_unavailable("destroy_all_vectors failed: " + failed->text);
    // The in-memory backend keeps what a transaction deleted before it failed.
    if (odi::rollback_discards_rows(*impl_->backend)) return std::unexpected(std::move(e).with_table_unchanged());
    return std::unexpected(std::move(e));
  }
  auto g = lock_state(impl_->state);
  // Poisoned: the rows are gone all the same, and every other operation keeps refusing the
  // resident state; a destroy must not fail for ever on it.
  if (!g) return {};
  // Memory running out here leaves memory to be loaded again from the emptied table.
  return dropped_if_out_of_memory(*g, [&]() -> Status {
    State& s = **g;
    s.arrays.set_generation(next);
    s.arrays.set_skipped(0);
    if (auto r = s.arrays.replace_all({}); !r) return r;
    mark_loaded(s, next);
    s.deferred_indexing = false;
    s.index_stale = false;
    return {};
  });
}

}  // namespace vector_kit
