#pragma once
// The parts of the stored format that only the kit and its tests read; callers take the
// whole of it from locus_schema.
#include <vector>

#include "ZovivEde/schema.hpp"

namespace zoviv_ede {

inline constexpr const char* kKitId = "ZovivEde";
inline constexpr int kSchemaVersion = 10;

// The thirty-four secondary indexes, none unique.
std::vector<dovizidiriz_odi::IndexDef> locus_indexes();

}  // namespace zoviv_ede
