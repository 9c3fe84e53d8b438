#pragma once
// The failures every backend reports for a streamed blob whose fill breaks its announced size.
#include <cstdint>

#include "DovizidirizOdi/error.hpp"

namespace dovizidiriz_odi {

StorageError streamed_blob_overrun(std::uint64_t size);
StorageError streamed_blob_short(std::uint64_t written, std::uint64_t size);

}  // namespace dovizidiriz_odi
