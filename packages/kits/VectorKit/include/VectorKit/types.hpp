#pragma once
// The values that travel into and out of the vector store.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DezaradudIrodo/fingerprint.hpp"

namespace vector_kit {

// A 256-bit code as its 32 bytes.
using Code256 = std::array<std::uint8_t, 32>;

// Stored as the integer value of each member.
enum class VectorKind : std::uint8_t { Binary = 0, Float32 = 1, Int8 = 2 };

// "Binary", "Float32", "Int8".
std::string_view kind_name(VectorKind kind) noexcept;

struct VectorPayload {
  VectorKind kind = VectorKind::Binary;
  std::vector<std::uint8_t> bytes;
  std::optional<float> scale;
  std::uint32_t dims = 0;

  // Kind Binary, the fingerprint's 32 bytes (blocks in order, each little-endian), 256 dims.
  static VectorPayload binary(const dezaradud_irodo::Fingerprint256& code);
  static VectorPayload binary(const Code256& code);
  // Kind Float32, each float as 4 little-endian bytes, dims = number of floats.
  static VectorPayload float32(std::span<const float> values);

  friend bool operator==(const VectorPayload&, const VectorPayload&) = default;
};

// The identity of one vector in memory. Ordered field by field: item_id as bytes (a proper
// prefix first), vector_index as a number, then model_id and model_version as bytes.
struct VectorKey {
  std::string item_id;
  std::uint32_t vector_index = 0;
  std::string model_id;
  std::string model_version;

  friend bool operator==(const VectorKey&, const VectorKey&) = default;
  friend std::strong_ordering operator<=>(const VectorKey& a, const VectorKey& b) noexcept;
};

// One vector handed to the store. In the table a vector is unique by item_id, vector_index
// and model_id: two writes differing only in model_version address the same row.
struct VectorWrite {
  std::string item_id;
  std::uint32_t vector_index = 0;
  std::string model_id;
  std::string model_version;
  VectorPayload payload;
  std::int64_t filed_at = 0;  // stored as the Timestamp value of this number, as given

  VectorKey key() const { return {item_id, vector_index, model_id, model_version}; }
};

}  // namespace vector_kit

template <>
struct std::hash<vector_kit::VectorKey> {
  std::size_t operator()(const vector_kit::VectorKey& k) const noexcept;
};
