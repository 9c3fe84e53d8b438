/*
 * Decodes a JSON payload into a job and turns a job into an ingest entry. The capture time stays
 * as written until `entry_of` passes it through `check_captured_at`.
 */
#include "ingest_payload.hpp"

#include <CanonJson/reader.hpp>

#include "timestamps.hpp"

namespace corpus_kit {

std::expected<IngestJob, std::string> decode_ingest_job(std::string_view payload) {
  IngestJob job;
  // Makes a member's reader that stores into `dst`, held by reference, so `job` must outlive the
  // read. On failure `dst` is left untouched.
  auto into = [](std::string& dst) {
    return [&dst](canon_json::Reader& r) -> canon_json::Status {
      auto s = r.read_string();
      if (!s) return std::unexpected(s.error());
      dst = std::move(*s);
      return {};
    };
  };
  canon_json::Reader reader(payload);
  auto st = reader.read_record({"struct IngestJob", "struct IngestJob with 3 elements"},
                               {{"sourceID", canon_json::Presence::Required, into(job.source_id)},
                                {"text", canon_json::Presence::Required, into(job.text)},
                                {"capturedAtISO8601", canon_json::Presence::Required, into(job.captured_at)}});
  if (st) st = reader.finish();
  if (!st) return std::unexpected(st.error().text());
  return job;
}

IngestEntry entry_of(const IngestJob& job) { return IngestEntry{job.text, job.source_id, check_captured_at(job.captured_at)}; }

}  // namespace corpus_kit
