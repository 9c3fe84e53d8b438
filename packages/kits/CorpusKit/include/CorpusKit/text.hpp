#pragma once
// The two text functions every path of the corpus and every embedding provider stands on:
// the chunker, which cuts a job's text into overlapping sentence-aligned windows, and the
// tokenizer, whose exact definition decides what every model sees.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "DovizidirizOdi/value.hpp"
#include "Uuid/uuid.hpp"

namespace corpus_kit {

using dovizidiriz_odi::HLC;

// One chunk of an ingested text. Offsets and lengths count Unicode scalar values.
struct ChunkRow {
  std::string source_id;
  std::string text;
  uuid::Uuid id;
  std::uint64_t start_offset = 0;
  std::uint64_t length = 0;
  HLC hlc;
  std::map<std::string, std::string> metadata;

  friend bool operator==(const ChunkRow&, const ChunkRow&) = default;
};

// Lower-case word tokens in text order, duplicates kept, never an empty token: the text is
// lower-cased with the Unicode default full mapping (Final_Sigma included), then ASCII
// letters and digits and Alphabetic characters from U+00AA up make tokens; everything else
// separates. Reentrant.
std::vector<std::string> tokenize(std::string_view text);

// Version-5 UUID, in the chunk-id namespace d6f3a1b2-7c84-4e5f-9a0b-1c2d3e4f5061, of source,
// 0x1F, decimal offset, 0x1F, text.
uuid::Uuid chunk_id(std::string_view source_id, std::uint64_t start_offset, std::string_view text);

// The chunker (overlapping sentence-aligned windows) with the settings and the fresh per-job
// clock every ingest path uses.
std::vector<ChunkRow> chunk_job(std::string_view text, std::string_view source_id, std::int64_t captured_ms);

}  // namespace corpus_kit
