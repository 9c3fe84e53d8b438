#pragma once
// The corpus's kit schema "CorpusKit" (tables "chunks" and "corpus_metadata"), for an estate's
// composite schema to embed; its other tables stay the corpus's own business.
#include "DovizidirizOdi/schema.hpp"

namespace corpus_kit {

// The same schema as the bundle store's.
dovizidiriz_odi::KitSchema chunks_schema();

}  // namespace corpus_kit
