/*
 * Builds and updates two indexes over 256-bit codes that stay in a shared ResidentArrays.
 * BruteForceIndex is a slot count plus its own copy of the tombstones; MIHIndex files each live
 * slot number once per table, under one substring of its code. In both, build checks the payloads,
 * packs them into new arrays and passes these to index_all, while catch_up and update take in
 * later changes to the same arrays. MIHIndex relies on two things staying in step: filed_bits_,
 * which marks the slots now in buckets, and the filing_less order within each bucket, which update
 * needs for its searches and merges.
 */
#include "engine/mih.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

namespace vector_kit::engine {

std::shared_ptr<ResidentArrays> arrays_of(std::span<const VectorPayload> vectors, std::span<const VectorKey> keys) {
  auto a = std::make_shared<ResidentArrays>();
  a->slots.reserve(vectors.size() * 32);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    a->slots.append(vectors[i].bytes);
    a->keys.push_back(keys[i]);
  }
  a->slot_count = vectors.size();
  // One bit per slot, rounded up to whole 64-bit words: 65 slots take 2 words.
  a->tombstones.assign((a->slot_count + 63) / 64, 0);
  a->recompute_partitions();
  return a;
}

// ---- brute force ---------------------------------------------------------------------------

Status BruteForceIndex::build(std::span<const VectorPayload> vectors, std::span<const VectorKey> keys) {
  if (vectors.size() != keys.size())
    return std::unexpected(VectorError::invalid_payload(
        fmt::format("BruteForceIndex.build: vectors.len()={} != keys.len()={}", vectors.size(), keys.size())));
  for (const auto& v : vectors)
    if (v.kind != VectorKind::Binary || v.bytes.size() != 32)
      return std::unexpected(
          VectorError::invalid_payload("BruteForceIndex.build: all vectors must be Binary with 32 bytes"));
  index_all(arrays_of(vectors, keys));
  return {};
}

void BruteForceIndex::index_all(std::shared_ptr<const ResidentArrays> source) {
  source_ = std::move(source);
  count_ = 0;
  tombstones_.clear();
  catch_up();
}

void BruteForceIndex::catch_up() {
  count_ = source_->slot_count;
  tombstones_ = source_->tombstones;
  // Gives the copy exactly the words that count_ needs. Words added here are zero, so their slots
  // count as live.
  tombstones_.resize((count_ + 63) / 64, 0);
}

std::size_t BruteForceIndex::live_count() const noexcept {
  std::size_t dead = 0;
  for (std::size_t w = 0; w < tombstones_.size(); ++w) {
    std::uint64_t word = tombstones_[w];
    // Bits from count_ on belong to no slot and must not count as dead: with count_ 70, word 1
    // keeps its low 6 bits. When count_ is a multiple of 64 the last word is full and this line
    // does not apply to it.
    if (w == count_ / 64) word &= (std::uint64_t{1} << (count_ % 64)) - 1;
    dead += static_cast<std::size_t>(std::popcount(word));
  }
  return count_ - dead;
}

std::span<const Signature> BruteForceIndex::signatures() const noexcept {
  return source_->slots.signatures(count_);
}

std::vector<Partition> BruteForceIndex::partitions() const {
  // Uses this index's own tombstones and count, so the result matches what it has taken in, not
  // what the source has gained since.
  return ResidentArrays::compute_partitions(source_->keys, tombstones_, count_);
}

// ---- multi-index hashing -------------------------------------------------------------------

MIHIndex::MIHIndex(std::uint8_t substrings)
    : m_(std::max<std::uint32_t>(substrings, 1)), w_(256 / m_), dense_(false), tables_(m_) {
  // A substring count of 0 was raised to 1 above, so the width division is defined. The default of
  // 16 gives 16 bits each.
  clear();
}

void MIHIndex::clear() {
  for (auto& t : tables_) {
    t.sparse.clear();
    // Dense tables are allocated when the first code is filed: an empty store costs nothing.
    std::vector<Bucket>().swap(t.dense);
  }
  filed_bits_.clear();
  filed_ = 0;
}

// Loads the 8-byte word that holds the substring's first bit and shifts it down. With w_ 16,
// substring 5 starts at bit 80: word 1 shifted by 16, which is byte 10 as the low half and byte 11
// as the high. Building the word byte by byte gives the same value on machines of either byte
// order.
std::uint64_t MIHIndex::substring(const std::uint8_t* code, std::uint32_t i) const noexcept {
  const std::uint64_t bit = std::uint64_t{w_} * i;
  if (bit >= 256) return 0;
  std::uint64_t word = 0;
  const std::uint8_t* p = code + (bit / 64) * 8;
  for (int b = 0; b < 8; ++b) word |= static_cast<std::uint64_t>(p[b]) << (8 * b);
  word >>= bit % 64;
  // Shifting a 64-bit value by 64 is undefined, so widths from 64 up skip the mask.
  return w_ >= 64 ? word : word & ((std::uint64_t{1} << w_) - 1);
}

// Creates the bucket when it is missing, unlike bucket(), which only looks. The reference outlives
// later calls, because unordered_map does not move its elements on a rehash and a dense table is
// sized once; update keeps pointers to buckets on that ground.
MIHIndex::Bucket& MIHIndex::bucket_for(std::uint32_t t, std::uint64_t value) {
  if (!dense_) return tables_[t].sparse[value];
  if (tables_[t].dense.empty()) tables_[t].dense.resize(std::size_t{1} << w_);
  return tables_[t].dense[value];
}

std::span<const std::uint32_t> MIHIndex::bucket(std::uint32_t t, std::uint64_t value) const noexcept {
  if (t >= m_) return {};
  if (dense_) return value < tables_[t].dense.size() ? std::span<const std::uint32_t>(tables_[t].dense[value])
                                                     : std::span<const std::uint32_t>{};
  auto it = tables_[t].sparse.find(value);
  return it == tables_[t].sparse.end() ? std::span<const std::uint32_t>{} : std::span<const std::uint32_t>(it->second);
}

std::size_t MIHIndex::bucket_count(std::uint32_t t) const noexcept {
  if (dense_) return static_cast<std::size_t>(std::count_if(tables_[t].dense.begin(), tables_[t].dense.end(),
                                                            [](const Bucket& b) { return !b.empty(); }));
  return tables_[t].sparse.size();
}

bool MIHIndex::filing_less(std::uint32_t a, std::uint32_t b) const noexcept {
  // Equal keys fall back on the slot number, so no two different slots tie and a binary search can
  // land on one exact slot.
  const auto c = source_->keys.compare(a, b);
  // An equal key filed again goes before the one already there.
  return c < 0 || (c == 0 && a > b);
}

void MIHIndex::index_all(std::shared_ptr<const ResidentArrays> source) {
  source_ = std::move(source);
  clear();
  const auto& a = *source_;
  std::vector<std::uint32_t> order;
  order.reserve(a.slot_count);
  for (std::size_t i = 0; i < a.slot_count; ++i)
    if (a.is_live(i)) order.push_back(static_cast<std::uint32_t>(i));
  // One sort of the slots, then every bucket is filled in order: no insertion shifts, so
  // a million equal substrings (untrained models give all-zero codes) cost no more than
  // distinct ones. Slots already in key order (rows read from the table, compacted arrays), or
  // in reverse key order, skip the sort.
  auto less = [this](std::uint32_t x, std::uint32_t y) { return filing_less(x, y); };
  // Dense tables (one bucket per substring value) pay off once a good part of the values is
  // in use; otherwise maps, so an estate with a few codes (or many equal ones, as untrained
  // models give) does not hold a million empty buckets. Table 0 stands for all of them.
  dense_ = false;
  // With 16-bit substrings there are 65536 values, so dense tables need 16384 live codes and 16384
  // distinct values among them in table 0. Fewer codes cannot reach that many values, so the count
  // is tested first and spares small estates the bitmap.
  if (w_ <= 16 && order.size() >= (std::size_t{1} << w_) / 4) {
    std::vector<bool> used(std::size_t{1} << w_);
    std::size_t distinct = 0;
    for (auto o : order) {
      const auto v = substring(a.slot(o).data(), 0);
      if (!used[v]) {
        used[v] = true;
        ++distinct;
      }
    }
    dense_ = distinct >= used.size() / 4;
  }
  if (std::is_sorted(order.rbegin(), order.rend(), less)) {
    std::reverse(order.begin(), order.end());  // slots filed in descending key order
  } else if (!std::is_sorted(order.begin(), order.end(), less)) {
    std::sort(order.begin(), order.end(), less);
  }
  if (dense_) {
    std::vector<std::uint32_t> counts(order.empty() ? 0 : std::size_t{1} << w_);
    for (std::uint32_t t = 0; t < m_ && !order.empty(); ++t) {
      if (tables_[t].dense.empty()) tables_[t].dense.resize(std::size_t{1} << w_);
      std::fill(counts.begin(), counts.end(), 0);
      // Counting first lets each bucket be reserved at its final size instead of growing as slots
      // are added.
      for (auto o : order) ++counts[substring(a.slot(o).data(), t)];
      for (std::size_t v = 0; v < counts.size(); ++v)
        if (counts[v]) tables_[t].dense[v].reserve(counts[v]);
    }
  }
  for (auto o : order) {
    const std::uint8_t* code = a.slot(o).data();
    for (std::uint32_t t = 0; t < m_; ++t) bucket_for(t, substring(code, t)).push_back(o);
  }
  // Slots that were dead get no bit, so update passes over them and code_of does not return them.
  filed_bits_.assign((a.slot_count + 63) / 64, 0);
  for (auto o : order) filed_bits_[o / 64] |= std::uint64_t{1} << (o % 64);
  filed_ = order.size();
}

void MIHIndex::update(std::span<const std::uint32_t> removed, std::size_t from, std::size_t to) {
  // More new slots than filed ones: one whole filing is cheaper than merging into every
  // bucket, and it picks the table layout for the new size.
  if (to - std::min(from, to) > filed_) {
    // With 100 slots filed, a range of 101 comes here and one of 100 does not. index_all reads
    // liveness from the source, so `removed` is not needed on this path, provided those slots are
    // tombstoned there.
    index_all(source_);
    return;
  }
  const auto& a = *source_;
  auto less = [this](std::uint32_t x, std::uint32_t y) { return filing_less(x, y); };
  for (auto o : removed) {
    // Skips slots that are in no bucket, such as one that died before it was filed or one listed
    // twice; otherwise filed_ would be lowered too often.
    if (o / 64 >= filed_bits_.size() || !((filed_bits_[o / 64] >> (o % 64)) & 1u)) continue;
    const std::uint8_t* code = a.slot(o).data();
    for (std::uint32_t t = 0; t < m_; ++t) {
      Bucket& b = bucket_for(t, substring(code, t));
      // The search goes by the slot's code and key, so both must still stand in the source as they
      // were when it was filed.
      auto it = std::lower_bound(b.begin(), b.end(), o, less);
      if (it != b.end() && *it == o) b.erase(it);
    }
    filed_bits_[o / 64] &= ~(std::uint64_t{1} << (o % 64));
    --filed_;
  }
  if (filed_bits_.size() < (to + 63) / 64) filed_bits_.resize((to + 63) / 64, 0);
  // Append the new slots to their buckets, then merge each touched bucket's sorted tail once.
  std::unordered_map<Bucket*, std::size_t> touched;
  for (std::size_t i = from; i < to; ++i) {
    if (!a.is_live(i)) continue;
    const auto o = static_cast<std::uint32_t>(i);
    const std::uint8_t* code = a.slot(i).data();
    for (std::uint32_t t = 0; t < m_; ++t) {
      Bucket& b = bucket_for(t, substring(code, t));
      // Must come before the push_back. emplace leaves an existing entry alone, so the size kept
      // is the one before the first new slot: a bucket of 5 that gains 2 keeps 5, where its
      // unsorted tail begins.
      touched.emplace(&b, b.size());
      b.push_back(o);
    }
    filed_bits_[o / 64] |= std::uint64_t{1} << (o % 64);
    ++filed_;
  }
  for (auto& [b, old] : touched) {
    const auto mid = b->begin() + static_cast<std::ptrdiff_t>(old);
    std::sort(mid, b->end(), less);
    std::inplace_merge(b->begin(), mid, b->end(), less);
  }
}

Status MIHIndex::build(std::span<const VectorPayload> vectors, std::span<const VectorKey> keys) {
  if (vectors.size() != keys.size())
    return std::unexpected(VectorError::invalid_payload(
        fmt::format("MIHIndex.build: vectors.len()={} != keys.len()={}", vectors.size(), keys.size())));
  std::size_t good = 0;
  std::optional<VectorError> failure;
  for (; good < vectors.size(); ++good) {
    const auto& v = vectors[good];
    if (v.kind != VectorKind::Binary) {
      failure = VectorError::invalid_payload(fmt::format("MIHIndex: payload.kind must be Binary, got {}", kind_name(v.kind)));
      break;
    }
    if (v.bytes.size() != 32) {
      failure = VectorError::invalid_payload(fmt::format("MIHIndex: binary payload must be 32 bytes, got {}", v.bytes.size()));
      break;
    }
  }
  // Runs on failure too, and replaces the earlier contents even when the first vector is the bad
  // one. A length mismatch, by contrast, returned above with the index untouched.
  index_all(arrays_of(vectors.first(good), keys.first(good)));
  if (failure) return std::unexpected(*failure);
  return {};
}

std::optional<Code256> MIHIndex::code_of(const VectorKey& key) const {
  const auto& a = *source_;
  // Goes from the newest slot down, so the latest one filed under the key wins. The filed bits
  // decide, not the tombstones: a slot that died since the last update is still found. The cost
  // grows with the number of slots.
  for (std::size_t i = a.slot_count; i-- > 0;) {
    if (i / 64 >= filed_bits_.size() || !((filed_bits_[i / 64] >> (i % 64)) & 1u)) continue;
    const KeyRef k = a.keys[i];
    if (k.item_id == key.item_id && k.vector_index == key.vector_index && k.model_id == key.model_id &&
        k.model_version == key.model_version) {
      Code256 c{};
      std::copy_n(a.slot(i).data(), 32, c.begin());
      return c;
    }
  }
  return std::nullopt;
}

std::size_t MIHIndex::memory_bytes() const noexcept {
  std::size_t total = filed_bits_.capacity() * 8;
  for (const auto& t : tables_) {
    total += t.dense.capacity() * sizeof(Bucket);
    for (const auto& b : t.dense) total += b.capacity() * 4;
    // Each map entry is charged a flat 48 bytes besides its slot numbers. The source's codes and
    // keys are left out of the total.
    for (const auto& [v, b] : t.sparse) total += 48 + b.capacity() * 4;
  }
  return total;
}

}  // namespace vector_kit::engine
