#pragma once
// The vector store's resident codes and, for an estate in a SQLite file, their sidecar file.
// No lock of its own: the vector store's index mutex guards every call.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>

#include "engine/resident.hpp"

namespace vector_kit::engine {

class ResidentArrayStore {
 public:
  // Without a path the arrays live in memory only and nothing is ever written.
  explicit ResidentArrayStore(std::optional<std::filesystem::path> sidecar, VectorKind kind = VectorKind::Binary,
                              std::size_t stride = 32, double compaction_ratio = 0.25);

  const ResidentArrays& arrays() const noexcept { return *arrays_; }
  // The current arrays object. Appends and tombstones change it in place; compaction,
  // replacement and loading put a new object in its place.
  std::shared_ptr<const ResidentArrays> shared() const noexcept { return arrays_; }
  ResidentArrays snapshot() const { return arrays_->clone(); }
  const std::optional<std::filesystem::path>& sidecar_path() const noexcept { return sidecar_; }
  bool dirty() const noexcept { return dirty_; }

  // The table generation the arrays reflect; written into every sidecar.
  const std::optional<Generation>& generation() const noexcept { return generation_; }
  void set_generation(const std::optional<Generation>& g) { generation_ = g; }
  // The generation recorded in the sidecar that was last loaded (none without a trailer).
  const std::optional<Generation>& file_generation() const noexcept { return file_generation_; }
  // Binary table rows the arrays stand for but could not hold; written into every sidecar.
  std::uint64_t skipped() const noexcept { return skipped_; }
  void set_skipped(std::uint64_t n) { skipped_ = n; }

  // Appends the rows after checking every length against the stride (nothing changes on a
  // refusal). The live slot of each row's identity (item, index, model) is tombstoned, so one
  // code stays live per table row. The sidecar is written when the codes appended since its
  // last write are at least as many as it holds; otherwise the store turns dirty. A failed write leaves the
  // arrays (tombstones included) as they were.
  Status append_batch(std::span<const ResidentRow> rows);
  // Tombstones every live slot whose key is in the set; marks the store dirty.
  void tombstone_keys(const std::unordered_set<VectorKey>& keys);
  // Missing file: nothing changes. Unreadable or undecodable (a link, not a regular file, more
  // slots than `max_slots`): arrays emptied, error returned.
  Status load_sidecar(std::optional<std::uint64_t> max_slots = std::nullopt);
  // Writes the sidecar when memory has changed since the last write. Running out of memory for
  // the file's buffer (or a compaction's arrays) returns an error marked out of memory and
  // changes nothing: the arrays stay as they are, owed to the file.
  Status persist();
  Status compact();
  Status replace_all(std::span<const ResidentRow> rows);

  // Live slot of an identity.
  std::optional<std::uint32_t> live_slot(std::string_view item_id, std::uint32_t vector_index,
                                         std::string_view model_id) const {
    return identity_.find(arrays_->keys, item_id, vector_index, model_id);
  }

  // The arrays and the identity table.
  std::size_t memory_bytes() const noexcept { return arrays_->memory_bytes() + identity_.memory_bytes(); }
  std::uint64_t bytes_written() const noexcept { return bytes_written_; }
  std::uint64_t files_written() const noexcept { return files_written_; }

 private:
  Status write(const ResidentArrays& arrays);
  Status compaction_check();
  // The live slots in key order, in arrays of their own.
  std::shared_ptr<ResidentArrays> compacted() const;
  void rebuild_identity();
  void install(std::shared_ptr<ResidentArrays> arrays);

  std::shared_ptr<ResidentArrays> arrays_;
  std::optional<std::filesystem::path> sidecar_;
  double compaction_ratio_;
  bool dirty_ = false;
  std::optional<Generation> generation_;
  std::optional<Generation> file_generation_;
  std::uint64_t skipped_ = 0;
  IdentityIndex identity_;
  std::size_t file_slots_ = 0;           // slots in the sidecar as last written or loaded
  std::size_t appended_since_write_ = 0;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t files_written_ = 0;
};

}  // namespace vector_kit::engine
