#pragma once
// The two indexes over the resident 256-bit codes. Both refer to a resident arrays object
// instead of copying it: codes and keys are held once however many indexes look at them.
// Slots appended to the object later are taken in by `catch_up`; a different object (after
// compaction, replacement or a load) is indexed whole.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/resident.hpp"

namespace vector_kit::engine {

// The codes side by side: slot i of the source, for every slot below `slot_count()`, with its
// own tombstone bitmap (a slot tombstoned after indexing stays live here until catch_up).
class BruteForceIndex {
 public:
  // All 32-byte Binary codes, or InvalidPayload and the index unchanged.
  Status build(std::span<const VectorPayload> vectors, std::span<const VectorKey> keys);
  void index_all(std::shared_ptr<const ResidentArrays> source);
  // Takes in the slots appended to the same source and its tombstones.
  void catch_up();

  const std::shared_ptr<const ResidentArrays>& source() const noexcept { return source_; }
  std::size_t slot_count() const noexcept { return count_; }
  std::size_t live_count() const noexcept;
  bool is_live(std::size_t i) const noexcept {
    const std::size_t w = i / 64;
    return w >= tombstones_.size() || ((tombstones_[w] >> (i % 64)) & 1u) == 0;
  }
  const std::vector<std::uint64_t>& tombstones() const noexcept { return tombstones_; }
  // The slot block as signatures, for the signature kernel; no copy.
  std::span<const Signature> signatures() const noexcept;
  KeyRef key(std::size_t i) const noexcept { return source_->keys[i]; }
  std::vector<Partition> partitions() const;

 private:
  std::shared_ptr<const ResidentArrays> source_ = std::make_shared<const ResidentArrays>();
  std::size_t count_ = 0;
  std::vector<std::uint64_t> tombstones_;
};

// Multi-index hashing: each code cut into m substrings; table t files the slot numbers of
// the source under the value of their substring t, each bucket in VectorKey order (equal keys:
// the later slot first).
class MIHIndex {
 public:
  explicit MIHIndex(std::uint8_t substrings = 16);

  // Stops at the first vector that is not a 32-byte binary code and returns its error; the
  // vectors before it stay filed.
  Status build(std::span<const VectorPayload> vectors, std::span<const VectorKey> keys);
  // Files every live slot of the source.
  void index_all(std::shared_ptr<const ResidentArrays> source);
  // Same source: unfiles `removed` (slots filed until now) and files the live slots in [from, to).
  void update(std::span<const std::uint32_t> removed, std::size_t from, std::size_t to);

  std::uint32_t substring_count() const noexcept { return m_; }
  std::uint32_t substring_bits() const noexcept { return w_; }
  std::uint64_t substring(const std::uint8_t* code, std::uint32_t i) const noexcept;
  // Slots filed under `value` in table t (empty when none).
  std::span<const std::uint32_t> bucket(std::uint32_t t, std::uint64_t value) const noexcept;
  // Number of non-empty buckets of table t.
  std::size_t bucket_count(std::uint32_t t) const noexcept;
  std::size_t filed() const noexcept { return filed_; }
  const std::shared_ptr<const ResidentArrays>& source() const noexcept { return source_; }
  // The code most recently filed under the key, if any.
  std::optional<Code256> code_of(const VectorKey& key) const;
  std::size_t memory_bytes() const noexcept;

 private:
  using Bucket = std::vector<std::uint32_t>;
  struct Table {
    std::vector<Bucket> dense;                         // narrow substrings over many codes
    std::unordered_map<std::uint64_t, Bucket> sparse;  // otherwise
  };
  Bucket& bucket_for(std::uint32_t t, std::uint64_t value);
  bool filing_less(std::uint32_t a, std::uint32_t b) const noexcept;
  void clear();

  std::uint32_t m_;
  std::uint32_t w_;
  bool dense_;
  std::vector<Table> tables_;
  std::shared_ptr<const ResidentArrays> source_ = std::make_shared<const ResidentArrays>();
  std::vector<std::uint64_t> filed_bits_;
  std::size_t filed_ = 0;
};

// Arrays of the given payloads and keys, every slot live (callers checked the payloads).
std::shared_ptr<ResidentArrays> arrays_of(std::span<const VectorPayload> vectors, std::span<const VectorKey> keys);

}  // namespace vector_kit::engine
