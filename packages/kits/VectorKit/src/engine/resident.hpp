#pragma once
// Resident arrays: the 256-bit codes packed slot after slot, with the key of each slot, a
// tombstone bitmap and one slot range per model; and their "VEC1" sidecar encoding.
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VectorKit/error.hpp"
#include "VectorKit/types.hpp"
#include "engine/keys.hpp"

namespace vector_kit::engine {

// Bit b of a code is bit b % 64 of word b / 64, words read little-endian from the bytes.
using Signature = std::array<std::uint64_t, 4>;

// Slot bytes in 8-byte aligned storage, so that a block of 32-byte slots can be handed to the
// signature kernel as signatures without a copy.
class SlotBlock {
 public:
  std::size_t size() const noexcept { return size_; }
  const std::uint8_t* data() const noexcept { return reinterpret_cast<const std::uint8_t*>(words_.data()); }
  std::uint8_t* data() noexcept { return reinterpret_cast<std::uint8_t*>(words_.data()); }
  std::span<const std::uint8_t> bytes() const noexcept { return {data(), size_}; }
  void append(std::span<const std::uint8_t> b) {
    const std::size_t at = size_;
    resize(size_ + b.size());
    if (!b.empty()) std::memcpy(data() + at, b.data(), b.size());
  }
  void resize(std::size_t n) {
    words_.resize((n + 7) / 8);
    size_ = n;
  }
  void reserve(std::size_t n) { words_.reserve((n + 7) / 8); }
  // The first `count` slots of 32 bytes as signatures.
  std::span<const Signature> signatures(std::size_t count) const noexcept {
    return {reinterpret_cast<const Signature*>(words_.data()), count};
  }
  std::size_t memory_bytes() const noexcept { return words_.capacity() * 8; }
  friend bool operator==(const SlotBlock& a, const SlotBlock& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t size_ = 0;
};

struct Partition {
  std::string model_id;
  std::uint64_t start = 0;  // first live slot of the model
  std::uint64_t end = 0;    // one past its last live slot
  friend bool operator==(const Partition&, const Partition&) = default;
};

struct ResidentRow {
  std::string item_id;
  std::string model_id;
  std::string model_version;
  std::uint32_t vector_index = 0;
  std::vector<std::uint8_t> bytes;
  VectorKey key() const { return {item_id, vector_index, model_id, model_version}; }
};

struct ResidentArrays {
  VectorKind kind = VectorKind::Binary;
  std::size_t stride = 32;
  std::size_t slot_count = 0;
  SlotBlock slots;
  KeyColumn keys;
  std::vector<std::uint64_t> tombstones;
  std::vector<Partition> partitions;

  // A slot whose word lies beyond the bitmap counts as live.
  bool is_live(std::size_t i) const noexcept {
    const std::size_t w = i / 64;
    return w >= tombstones.size() || ((tombstones[w] >> (i % 64)) & 1u) == 0;
  }
  void set_tombstone(std::size_t i) {
    if (tombstones.size() <= i / 64) tombstones.resize(i / 64 + 1, 0);
    tombstones[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  std::size_t live_count() const noexcept;
  std::span<const std::uint8_t> slot(std::size_t i) const noexcept { return slots.bytes().subspan(i * stride, stride); }
  // Payloads (Binary, 256 dims) and keys of the live slots, in slot order.
  std::pair<std::vector<VectorPayload>, std::vector<VectorKey>> live_entries() const;
  void recompute_partitions() { partitions = compute_partitions(keys, tombstones, slot_count); }

  static std::vector<Partition> compute_partitions(const KeyColumn& keys, std::span<const std::uint64_t> tombstones,
                                                   std::size_t slot_count);
  // The rows' bytes as they are, their keys, ceil(n / 64) zero words, fresh partitions.
  static ResidentArrays from_rows(std::span<const ResidentRow> rows, VectorKind kind, std::size_t stride);
  // New arrays: the given ones with every slot of a row's key tombstoned and the rows appended.
  static ResidentArrays with_rows(const ResidentArrays& arrays, std::span<const ResidentRow> rows);
  ResidentArrays clone() const { return *this; }
  std::size_t memory_bytes() const noexcept;
};

// Keeps the last row of each key, in order.
std::vector<ResidentRow> keep_last_per_key(std::vector<ResidentRow> rows);

// ---- sidecar file -----------------------------------------------------------------------

// Which table state a sidecar reflects: a random token renewed by every committed change of
// the store's Binary rows, kept in a trailer after the partitions (readers ignore trailing
// bytes, so the format stays "VEC1" version 2).
using Generation = std::array<std::uint8_t, 16>;

struct DecodedSidecar {
  ResidentArrays arrays;
  std::optional<Generation> generation;
  // Binary rows of that table state that the arrays could not hold (undecodable rows), so a
  // reader can compare the arrays with a count of every Binary row. Recorded after the
  // generation, only when not zero.
  std::uint64_t skipped = 0;
};

// A reason when the arrays do not fit the format (counts or texts beyond 32 bits).
std::optional<std::string> sidecar_unencodable(const ResidentArrays& arrays);
std::string encode_sidecar(const ResidentArrays& arrays, const std::optional<Generation>& generation,
                           std::uint64_t skipped = 0);
Result<DecodedSidecar> decode_sidecar(std::span<const std::uint8_t> bytes);
// `{name without its extension}.vec.tmp`: for "e.vectors.vec", "e.vectors.vec.tmp".
std::filesystem::path sidecar_tmp_path(const std::filesystem::path& sidecar);
Status write_sidecar(const std::string& encoded, const std::filesystem::path& sidecar);
// Reads the sidecar itself, never what a link names, and only a regular file (a FIFO or a
// device is refused without waiting). No more bytes are read than the header's slot count can
// justify, and with `max_slots` a header claiming more slots is refused before its body is
// read: a stale file, to be rebuilt, rather than a read without bound.
Result<DecodedSidecar> read_sidecar(const std::filesystem::path& sidecar,
                                    std::optional<std::uint64_t> max_slots = std::nullopt);

}  // namespace vector_kit::engine
