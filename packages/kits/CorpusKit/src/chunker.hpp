#pragma once
// The chunker with its settings, behind chunk_job.
#include <cstdint>
#include <string_view>
#include <vector>

#include "CorpusKit/text.hpp"

namespace corpus_kit {

struct ChunkerConfig {
  std::uint64_t max_chars = 800;
  std::uint64_t overlap_chars = 100;
  bool split_sentences = true;
};

// Cuts `text` into chunks (see ChunkerConfig); every flush ticks `clock` with `now`
// (milliseconds). Callers start a fresh clock {0, 0, 1} per job.
std::vector<ChunkRow> chunk_text(std::string_view text, std::string_view source_id, const ChunkerConfig& config,
                                 HLC& clock, std::int64_t now);

}  // namespace corpus_kit
