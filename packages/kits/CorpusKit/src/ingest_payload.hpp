#pragma once
// The IngestJob payload, the only form in which texts enter the corpus: a JSON object with
// the string members "sourceID", "text" and "capturedAtISO8601" (others skipped, a repeated
// member refused), or an array of those three strings in that order.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "CorpusKit/ingest_job.hpp"

namespace corpus_kit {

struct IngestJob {
  std::string source_id;
  std::string text;
  std::string captured_at;  // as written; read by check_captured_at
  friend bool operator==(const IngestJob&, const IngestJob&) = default;
};

// The reader's message on failure ("missing field `text` at line 1 column 20", ...).
std::expected<IngestJob, std::string> decode_ingest_job(std::string_view payload);
inline std::expected<IngestJob, std::string> decode_ingest_job(std::span<const std::uint8_t> payload) {
  return decode_ingest_job(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

// The entry of a decoded job (capture time through check_captured_at).
IngestEntry entry_of(const IngestJob& job);

}  // namespace corpus_kit
