#include "engine/resident_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <numeric>

#include <fmt/format.h>

namespace vector_kit::engine {

ResidentArrayStore::ResidentArrayStore(std::optional<std::filesystem::path> sidecar, VectorKind kind,
                                       std::size_t stride, double compaction_ratio)
    : arrays_(std::make_shared<ResidentArrays>()), sidecar_(std::move(sidecar)), compaction_ratio_(compaction_ratio) {
  arrays_->kind = kind;
  arrays_->stride = stride;
}

void ResidentArrayStore::rebuild_identity() {
  identity_.clear();
  const auto& a = *arrays_;
  for (std::size_t i = 0; i < a.slot_count; ++i)
    if (a.is_live(i)) identity_.insert(a.keys, static_cast<std::uint32_t>(i));
}

void ResidentArrayStore::install(std::shared_ptr<ResidentArrays> arrays) {
  arrays_ = std::move(arrays);
  rebuild_identity();
}

Status ResidentArrayStore::write(const ResidentArrays& arrays) {
  if (!sidecar_) return {};
  if (auto why = sidecar_unencodable(arrays))
    return std::unexpected(VectorError::store_unavailable("ResidentArrayStore.write_sidecar: " + *why));
  const std::string encoded = encode_sidecar(arrays, generation_, skipped_);
  if (auto w = write_sidecar(encoded, *sidecar_); !w) return w;
  bytes_written_ += encoded.size();
  ++files_written_;
  file_slots_ = arrays.slot_count;
  appended_since_write_ = 0;
  file_generation_ = generation_;
  return {};
}

Status ResidentArrayStore::append_batch(std::span<const ResidentRow> rows) {
  if (rows.empty()) return {};
  ResidentArrays& a = *arrays_;
  for (const auto& r : rows)
    if (r.bytes.size() != a.stride)
      return std::unexpected(VectorError::invalid_payload(
          fmt::format("ResidentArrayStore.append_batch: bytes.len()={} != stride={}", r.bytes.size(), a.stride)));

  // What a failed sidecar write must undo.
  const std::size_t old_count = a.slot_count;
  const std::vector<std::uint64_t> old_tombstones = a.tombstones;
  const std::vector<Partition> old_partitions = a.partitions;
  std::vector<std::uint32_t> replaced;

  bool boundary_hit = false;
  for (const auto& r : rows) {
    if (auto old = identity_.find(a.keys, r.item_id, r.vector_index, r.model_id)) {
      a.set_tombstone(*old);
      replaced.push_back(*old);
      for (const auto& p : a.partitions)
        if (p.start == *old || p.end == std::uint64_t{*old} + 1) boundary_hit = true;
    }
    const auto slot = static_cast<std::uint32_t>(a.slot_count);
    a.slots.append(r.bytes);
    a.keys.push_back(r.item_id, r.vector_index, r.model_id, r.model_version);
    ++a.slot_count;
    identity_.insert(a.keys, slot);
  }
  if (a.tombstones.size() < (a.slot_count + 63) / 64) a.tombstones.resize((a.slot_count + 63) / 64, 0);
  if (boundary_hit) {
    a.recompute_partitions();
  } else {
    // Only the ends of the appended models move: no pass over every slot per batch.
    for (std::size_t i = old_count; i < a.slot_count; ++i) {
      if (!a.is_live(i)) continue;
      const std::string_view model = a.keys[i].model_id;
      auto it = std::lower_bound(a.partitions.begin(), a.partitions.end(), model,
                                 [](const Partition& p, std::string_view m) { return p.model_id < m; });
      if (it != a.partitions.end() && it->model_id == model) {
        it->end = i + 1;
      } else {
        a.partitions.insert(it, Partition{std::string(model), i, i + 1});
      }
    }
  }

  appended_since_write_ += rows.size();
  if (sidecar_) {
    // Grow the file geometrically: rewritten only once the codes appended since the last
    // write match it in number, so an ingest writes about twice its final size in all
    // (three times with the write at the end of a busy period) instead of once per batch.
    if (appended_since_write_ >= file_slots_) {
      if (auto w = write(a); !w) {
        appended_since_write_ -= rows.size();
        for (std::size_t i = a.slot_count; i-- > old_count;) identity_.erase(a.keys, static_cast<std::uint32_t>(i));
        a.slots.resize(old_count * a.stride);
        a.keys.truncate(old_count);
        a.slot_count = old_count;
        a.tombstones = old_tombstones;
        a.partitions = old_partitions;
        for (auto slot : replaced)
          if (a.is_live(slot)) identity_.insert(a.keys, slot);
        return w;
      }
      dirty_ = false;
    } else {
      dirty_ = true;
    }
  }
  return compaction_check();
}

void ResidentArrayStore::tombstone_keys(const std::unordered_set<VectorKey>& keys) {
  if (keys.empty()) return;
  ResidentArrays& a = *arrays_;
  bool any = false;
  for (std::size_t i = 0; i < a.slot_count; ++i) {
    if (!a.is_live(i) || !keys.contains(a.keys.key(i))) continue;
    identity_.erase(a.keys, static_cast<std::uint32_t>(i));
    a.set_tombstone(i);
    any = true;
  }
  if (!any) return;
  a.recompute_partitions();
  if (sidecar_) dirty_ = true;
}

Status ResidentArrayStore::compaction_check() {
  const auto& a = *arrays_;
  if (a.slot_count == 0) return {};
  const double dead = static_cast<double>(a.slot_count - a.live_count());
  if (dead / static_cast<double>(a.slot_count) > compaction_ratio_) {
    // A compaction is owed, never needed: one that runs out of memory is left for a later check.
    if (auto c = compact(); !c && !c.error().out_of_memory()) return c;
  }
  return {};
}

namespace {
// A sidecar write that ran out of memory (its buffer is the file's size in one piece): nothing
// resident has changed, and the arrays stay owed to the file.
VectorError sidecar_out_of_memory() {
  return VectorError::store_busy("ResidentArrayStore.write_sidecar: out of memory", true);
}
}  // namespace

Status ResidentArrayStore::persist() {
  if (!dirty_) return {};
  try {
    if (auto w = write(*arrays_); !w) return w;
  } catch (const std::bad_alloc&) {
    return std::unexpected(sidecar_out_of_memory());
  }
  dirty_ = false;
  return compaction_check();
}

Status ResidentArrayStore::compact() {
  // Built and written beside the arrays in place, which stay as they are when memory runs out
  // before the new ones are installed.
  std::shared_ptr<ResidentArrays> next;
  try {
    next = compacted();
    if (auto w = write(*next); !w) return w;
  } catch (const std::bad_alloc&) {
    return std::unexpected(sidecar_out_of_memory());
  }
  install(std::move(next));
  dirty_ = false;
  return {};
}

std::shared_ptr<ResidentArrays> ResidentArrayStore::compacted() const {
  const auto& a = *arrays_;
  std::vector<std::uint32_t> order;
  order.reserve(a.live_count());
  for (std::size_t i = 0; i < a.slot_count; ++i)
    if (a.is_live(i)) order.push_back(static_cast<std::uint32_t>(i));
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return a.keys.compare(x, y) < 0; });
  auto next = std::make_shared<ResidentArrays>();
  next->kind = a.kind;
  next->stride = a.stride;
  next->slots.reserve(order.size() * a.stride);
  next->keys.reserve(order.size(), order.size() * 40);
  for (auto i : order) {
    next->slots.append(a.slot(i));
    next->keys.push_back(a.keys[i]);
  }
  next->slot_count = order.size();
  next->tombstones.assign((next->slot_count + 63) / 64, 0);
  next->recompute_partitions();
  return next;
}

Status ResidentArrayStore::replace_all(std::span<const ResidentRow> rows) {
  auto next = std::make_shared<ResidentArrays>(ResidentArrays::from_rows(rows, arrays_->kind, arrays_->stride));
  if (auto w = write(*next); !w) return w;
  install(std::move(next));
  dirty_ = false;
  return {};
}

Status ResidentArrayStore::load_sidecar(std::optional<std::uint64_t> max_slots) {
  if (!sidecar_) return {};
  struct stat st {};
  // The name itself: a link there (even a dangling one) is a file to refuse, not a missing one.
  if (::lstat(sidecar_->c_str(), &st) != 0) return {};
  auto decoded = read_sidecar(*sidecar_, max_slots);
  dirty_ = false;
  appended_since_write_ = 0;
  if (!decoded) {
    auto empty = std::make_shared<ResidentArrays>();
    empty->kind = arrays_->kind;
    empty->stride = arrays_->stride;
    install(std::move(empty));
    file_generation_.reset();
    skipped_ = 0;
    file_slots_ = 0;
    return std::unexpected(decoded.error());
  }
  file_generation_ = decoded->generation;
  generation_ = decoded->generation;
  skipped_ = decoded->skipped;
  file_slots_ = decoded->arrays.slot_count;
  install(std::make_shared<ResidentArrays>(std::move(decoded->arrays)));
  return {};
}

}  // namespace vector_kit::engine
