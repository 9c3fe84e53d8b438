#pragma once
// The stored format of a locus store: kit "ZovivEde", version 10, seventeen tables.
#include "DovizidirizOdi/schema.hpp"

namespace zoviv_ede {

// A new value on every call.
dovizidiriz_odi::KitSchema locus_schema();

}  // namespace zoviv_ede
