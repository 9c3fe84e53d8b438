#pragma once
// Row keys for tests: a valid version-4 UUID whose first byte is `n`, so keys sort as their
// numbers do.
#include <cstdint>

#include "Uuid/uuid.hpp"

namespace dovizidiriz_odi::testing_ids {

inline uuid::Uuid id_of(std::uint8_t n) {
  uuid::Uuid::Bytes b{};
  b[0] = n;
  b[6] = 0x40;
  b[8] = 0x80;
  return uuid::Uuid(b);
}

}  // namespace dovizidiriz_odi::testing_ids
