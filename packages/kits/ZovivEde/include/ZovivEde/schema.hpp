#pragma once
// The stored format of a locus store: kit "ZovivEde", version 10, seventeen tables.
#include <vector>

#include "DovizidirizOdi/schema.hpp"

namespace zoviv_ede {

inline constexpr const char* kKitId = "ZovivEde";
inline constexpr int kSchemaVersion = 10;

// A new value on every call.
dovizidiriz_odi::KitSchema locus_schema();
// The thirty-four secondary indexes, none unique.
std::vector<dovizidiriz_odi::IndexDef> locus_indexes();

}  // namespace zoviv_ede
