/*
 * Packs codes and floats into byte payloads, and gives VectorKey a total order and a hash over the
 * same four fields.
 */
#include <bit>
#include <cstring>

#include "VectorKit/types.hpp"

namespace vector_kit {

std::string_view kind_name(VectorKind kind) noexcept {
  switch (kind) {
    case VectorKind::Binary: return "Binary";
    case VectorKind::Float32: return "Float32";
    case VectorKind::Int8: return "Int8";
  }
  return "Unknown";
}

VectorPayload VectorPayload::binary(const dezaradud_irodo::Fingerprint256& code) {
  return binary(code.to_bytes());
}

VectorPayload VectorPayload::binary(const Code256& code) {
  VectorPayload p;
  p.kind = VectorKind::Binary;
  p.bytes.assign(code.begin(), code.end());
  // Counted in bits: the 32 bytes that check_writes demands of a Binary payload are 256
  // dimensions.
  p.dims = 256;
  return p;
}

VectorPayload VectorPayload::float32(std::span<const float> values) {
  VectorPayload p;
  p.kind = VectorKind::Float32;
  p.bytes.reserve(values.size() * 4);
  for (float f : values) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    // Lowest byte first whatever the host's byte order: 1.0f has the bits 0x3F800000 and is stored
    // as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) p.bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  p.dims = static_cast<std::uint32_t>(values.size());
  return p;
}

namespace {
std::strong_ordering bytes_order(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);  // char_traits<char>::compare is memcmp: unsigned bytes
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}
}  // namespace

// Item, index, model, then version: the order in which read_binary_rows sorts its rows too, so a
// change here must be made there as well.
std::strong_ordering operator<=>(const VectorKey& a, const VectorKey& b) noexcept {
  if (auto c = bytes_order(a.item_id, b.item_id); c != 0) return c;
  if (auto c = a.vector_index <=> b.vector_index; c != 0) return c;
  if (auto c = bytes_order(a.model_id, b.model_id); c != 0) return c;
  return bytes_order(a.model_version, b.model_version);
}

}  // namespace vector_kit

std::size_t std::hash<vector_kit::VectorKey>::operator()(const vector_kit::VectorKey& k) const noexcept {
  std::size_t h = std::hash<std::string>{}(k.item_id);
  // Each step depends on the hash so far, so the order of the mix calls matters: swapping the
  // model id and version normally gives another hash.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(k.vector_index);
  mix(std::hash<std::string>{}(k.model_id));
  mix(std::hash<std::string>{}(k.model_version));
  return h;
}
