#pragma once
// Keys of the resident codes, stored compactly: a million 36-character item ids would cost
// three heap blocks each as VectorKey values, so the item ids share one arena and each
// (model_id, model_version) pair is interned once.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "VectorKit/types.hpp"

namespace vector_kit::engine {

// A key as views into its column; valid until the column changes.
struct KeyRef {
  std::string_view item_id;
  std::uint32_t vector_index = 0;
  std::string_view model_id;
  std::string_view model_version;

  VectorKey to_key() const {
    return {std::string(item_id), vector_index, std::string(model_id), std::string(model_version)};
  }
};

class KeyColumn {
 public:
  std::size_t size() const noexcept { return packed_.size(); }
  bool empty() const noexcept { return packed_.empty(); }
  void push_back(std::string_view item_id, std::uint32_t vector_index, std::string_view model_id,
                 std::string_view model_version);
  void push_back(const VectorKey& k) { push_back(k.item_id, k.vector_index, k.model_id, k.model_version); }
  void push_back(const KeyRef& k) { push_back(k.item_id, k.vector_index, k.model_id, k.model_version); }
  // Drops the keys from `n` on.
  void truncate(std::size_t n);
  void reserve(std::size_t keys, std::size_t arena_bytes);
  void clear();

  KeyRef operator[](std::size_t i) const noexcept;
  VectorKey key(std::size_t i) const { return (*this)[i].to_key(); }
  std::vector<VectorKey> to_vector() const;
  // The interned (model_id, model_version) pair of key i; equal pairs share a number.
  std::uint32_t model_ref(std::size_t i) const noexcept { return packed_[i].model; }
  std::string_view model_id_of(std::uint32_t model_ref) const noexcept { return models_[model_ref].first; }
  std::size_t model_count() const noexcept { return models_.size(); }
  // VectorKey order of keys i and j.
  std::strong_ordering compare(std::size_t i, std::size_t j) const noexcept;
  std::size_t memory_bytes() const noexcept;

  friend bool operator==(const KeyColumn& a, const KeyColumn& b);

 private:
  struct Packed {
    std::uint64_t offset;
    std::uint32_t length;
    std::uint32_t vector_index;
    std::uint32_t model;
  };
  std::uint32_t intern_model(std::string_view model_id, std::string_view model_version);

  std::string arena_;
  std::vector<Packed> packed_;
  std::vector<std::pair<std::string, std::string>> models_;
  std::unordered_map<std::string, std::uint32_t> model_lookup_;
};

// What a row of the table is unique by: (item_id, vector_index, model_id), without the
// model version. Memory keeps one live code per identity, as the table keeps one row.
std::uint64_t identity_hash(std::string_view item_id, std::uint32_t vector_index, std::string_view model_id) noexcept;

// Live slot of each identity, by open addressing over slot numbers (4 bytes per entry
// instead of a node holding copies of the texts).
class IdentityIndex {
 public:
  void clear();
  void insert(const KeyColumn& keys, std::uint32_t slot);
  void erase(const KeyColumn& keys, std::uint32_t slot);
  std::optional<std::uint32_t> find(const KeyColumn& keys, std::string_view item_id, std::uint32_t vector_index,
                                    std::string_view model_id) const;
  std::size_t size() const noexcept { return count_; }
  std::size_t memory_bytes() const noexcept { return table_.capacity() * sizeof(std::uint32_t); }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  void grow(const KeyColumn& keys);
  std::vector<std::uint32_t> table_;
  std::size_t count_ = 0;
};

}  // namespace vector_kit::engine
