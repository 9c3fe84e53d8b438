/*
 * Stores vector keys compactly and finds the slot of a given identity. KeyColumn appends item ids
 * to one arena and keeps an offset, a length and a model number per key, from which operator[]
 * puts the views together. IdentityIndex holds slot numbers alone and reads the column for hashes
 * and comparisons, so its callers must pass the same column each time and erase a slot while its
 * key is still there. KeyColumn orders and compares keys with the model version; identities leave
 * it out.
 */
#include "engine/keys.hpp"

#include <functional>

namespace vector_kit::engine {

namespace {
std::strong_ordering bytes_order(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}
}  // namespace

std::uint32_t KeyColumn::intern_model(std::string_view model_id, std::string_view model_version) {
  std::string probe;
  probe.reserve(model_id.size() + model_version.size() + 1);
  // The id's length first, so ("ab", "c") and ("a", "bc") never share a lookup text.
  probe += std::to_string(model_id.size());
  probe += ':';
  probe += model_id;
  probe += model_version;
  if (auto it = model_lookup_.find(probe); it != model_lookup_.end()) return it->second;
  // The number is the pair's position in models_. It holds until clear, since truncate leaves the
  // models alone.
  const auto ref = static_cast<std::uint32_t>(models_.size());
  models_.emplace_back(std::string(model_id), std::string(model_version));
  model_lookup_.emplace(std::move(probe), ref);
  return ref;
}

void KeyColumn::push_back(std::string_view item_id, std::uint32_t vector_index, std::string_view model_id,
                          std::string_view model_version) {
  std::uint32_t model;
  // Consecutive keys mostly share their model: skip the lookup then.
  if (!packed_.empty() && models_[packed_.back().model].first == model_id &&
      models_[packed_.back().model].second == model_version) {
    model = packed_.back().model;
  } else {
    model = intern_model(model_id, model_version);
  }
  // The offset is read before the append, so it is where this id will begin: after ids "ab" and
  // "cde" the next key gets offset 5.
  packed_.push_back(Packed{arena_.size(), static_cast<std::uint32_t>(item_id.size()), vector_index, model});
  arena_.append(item_id);
}

void KeyColumn::truncate(std::size_t n) {
  if (n >= packed_.size()) return;
  // Ids lie in the arena in key order, so the offset of key n is where the dropped tail starts.
  // With ids "ab", "cde" and "f", truncate(1) leaves 2 bytes.
  arena_.resize(packed_[n].offset);
  packed_.resize(n);
}

void KeyColumn::reserve(std::size_t keys, std::size_t arena_bytes) {
  packed_.reserve(keys);
  arena_.reserve(arena_bytes);
}

void KeyColumn::clear() {
  arena_.clear();
  packed_.clear();
  models_.clear();
  model_lookup_.clear();
}

KeyRef KeyColumn::operator[](std::size_t i) const noexcept {
  const Packed& p = packed_[i];
  const auto& m = models_[p.model];
  return KeyRef{std::string_view(arena_).substr(p.offset, p.length), p.vector_index, m.first, m.second};
}

std::vector<VectorKey> KeyColumn::to_vector() const {
  std::vector<VectorKey> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(key(i));
  return out;
}

std::strong_ordering KeyColumn::compare(std::size_t i, std::size_t j) const noexcept {
  const KeyRef a = (*this)[i];
  const KeyRef b = (*this)[j];
  if (auto c = bytes_order(a.item_id, b.item_id); c != 0) return c;
  if (auto c = a.vector_index <=> b.vector_index; c != 0) return c;
  // intern_model gives equal pairs one number, so equal numbers settle the matter without
  // comparing the texts.
  if (packed_[i].model == packed_[j].model) return std::strong_ordering::equal;
  if (auto c = bytes_order(a.model_id, b.model_id); c != 0) return c;
  return bytes_order(a.model_version, b.model_version);
}

std::size_t KeyColumn::memory_bytes() const noexcept {
  return arena_.capacity() + packed_.capacity() * sizeof(Packed) + models_.size() * 128;
}

// Compares texts, not packed entries: two columns that met the same models in a different order
// number them differently.
bool operator==(const KeyColumn& a, const KeyColumn& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const KeyRef x = a[i];
    const KeyRef y = b[i];
    if (x.item_id != y.item_id || x.vector_index != y.vector_index || x.model_id != y.model_id ||
        x.model_version != y.model_version)
      return false;
  }
  return true;
}

std::uint64_t identity_hash(std::string_view item_id, std::uint32_t vector_index, std::string_view model_id) noexcept {
  // std::hash promises equal results only within one run of the program, so these values must not
  // be stored.
  std::uint64_t h = std::hash<std::string_view>{}(item_id);
  h ^= (static_cast<std::uint64_t>(vector_index) + 0x9e3779b97f4a7c15ull) + (h << 6) + (h >> 2);
  h ^= std::hash<std::string_view>{}(model_id) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  // Final mix so that the low bits used for the slot position depend on every input bit.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

namespace {
std::uint64_t slot_hash(const KeyColumn& keys, std::uint32_t slot) {
  const KeyRef k = keys[slot];
  return identity_hash(k.item_id, k.vector_index, k.model_id);
}
}  // namespace

void IdentityIndex::clear() {
  table_.clear();
  count_ = 0;
}

void IdentityIndex::grow(const KeyColumn& keys) {
  std::vector<std::uint32_t> old = std::move(table_);
  // Sizes start at 64 and double, so they stay powers of two and size - 1 serves as the mask. The
  // old table was at most half full, so the inserts below cannot call grow again.
  table_.assign(old.empty() ? 64 : old.size() * 2, kEmpty);
  count_ = 0;
  for (auto slot : old)
    if (slot != kEmpty) insert(keys, slot);
}

void IdentityIndex::insert(const KeyColumn& keys, std::uint32_t slot) {
  // Keeping at least half of the table empty is what ends the probe loops. With 32 of 64 places
  // taken, the next insert doubles the table first, even when it then only replaces an entry.
  if ((count_ + 1) * 2 > table_.size()) grow(keys);
  const std::size_t mask = table_.size() - 1;
  std::size_t pos = slot_hash(keys, slot) & mask;
  const KeyRef k = keys[slot];
  while (table_[pos] != kEmpty) {
    const KeyRef other = keys[table_[pos]];
    if (other.item_id == k.item_id && other.vector_index == k.vector_index && other.model_id == k.model_id) {
      table_[pos] = slot;  // the newer slot of the same identity takes the place
      return;
    }
    pos = (pos + 1) & mask;
  }
  table_[pos] = slot;
  ++count_;
}

std::optional<std::uint32_t> IdentityIndex::find(const KeyColumn& keys, std::string_view item_id,
                                                 std::uint32_t vector_index, std::string_view model_id) const {
  // A table of size 0 has no valid mask or place to probe.
  if (table_.empty()) return std::nullopt;
  const std::size_t mask = table_.size() - 1;
  std::size_t pos = identity_hash(item_id, vector_index, model_id) & mask;
  while (table_[pos] != kEmpty) {
    const KeyRef other = keys[table_[pos]];
    if (other.item_id == item_id && other.vector_index == vector_index && other.model_id == model_id)
      return table_[pos];
    pos = (pos + 1) & mask;
  }
  return std::nullopt;
}

void IdentityIndex::erase(const KeyColumn& keys, std::uint32_t slot) {
  if (table_.empty()) return;
  const std::size_t mask = table_.size() - 1;
  std::size_t pos = slot_hash(keys, slot) & mask;
  // The search is for the slot number, not the identity. Once insert has put a newer slot in an
  // older one's place, erasing the older finds nothing and leaves the newer filed.
  while (table_[pos] != slot) {
    if (table_[pos] == kEmpty) return;
    pos = (pos + 1) & mask;
  }
  // Backward-shift deletion keeps every probe chain unbroken without grave markers.
  std::size_t hole = pos;
  std::size_t next = (hole + 1) & mask;
  while (table_[next] != kEmpty) {
    // Example past the wrap, with 64 places, hole 62 and next 1: an entry with home 63 stays, as
    // its probe starts after the hole. One with home 60 moves, or its probe would stop at the
    // emptied 62 and miss it.
    const std::size_t home = slot_hash(keys, table_[next]) & mask;
    // Move the entry into the hole when its home does not lie cyclically in (hole, next].
    const bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (!stays) {
      table_[hole] = table_[next];
      hole = next;
    }
    next = (next + 1) & mask;
  }
  table_[hole] = kEmpty;
  --count_;
}

}  // namespace vector_kit::engine
