#pragma once
// One decoded ingest job with a non-empty text, as the pipeline ingests it. Jobs arrive as
// IngestJob payloads on the estate's queue.
#include <cstdint>
#include <string>

namespace corpus_kit {

struct IngestEntry {
  std::string text;
  std::string source_id;
  std::int64_t captured_ms = 0;
};

}  // namespace corpus_kit
