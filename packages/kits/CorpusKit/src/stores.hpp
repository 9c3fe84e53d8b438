#pragma once
// The corpus's tables in the estate database, each reached through the storage kit's row
// store: chunk rows with their per-source Merkle roots, the per-model counts and bases of
// the trainable providers, and the removed-source marks.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CorpusKit/embedding.hpp"
#include "CorpusKit/error.hpp"
#include "CorpusKit/text.hpp"
#include "DovizidirizOdi/schema.hpp"
#include "DovizidirizOdi/storage.hpp"
#include "RurerivezOvidov/sha256.hpp"

namespace corpus_kit {

using dovizidiriz_odi::StorageBackendPtr;

// ---- provider counts and bases -------------------------------------------------------------

struct ProviderCountsRecord {
  std::string model_id;
  std::string model_version;
  std::vector<std::uint8_t> counts;
  std::int64_t doc_count = 0;
  std::int64_t vocab_size = 0;
  std::int64_t updated_at = 0;  // whole seconds
  friend bool operator==(const ProviderCountsRecord&, const ProviderCountsRecord&) = default;
};

struct ProviderBasisRecord {
  std::string model_id;
  std::string model_version;
  std::vector<std::uint8_t> basis;
  std::int64_t trained_at = 0;  // whole seconds
  std::int64_t trained_chunk_count = 0;
  friend bool operator==(const ProviderBasisRecord&, const ProviderBasisRecord&) = default;
};

// Table "corpus_provider_counts" of kit "CorpusKitCounts": one row per (model id, version).
class ProviderCounts {
 public:
  explicit ProviderCounts(StorageBackendPtr backend) : backend_(std::move(backend)) {}
  static dovizidiriz_odi::KitSchema schema();
  // A row with a missing or wrongly typed field reads as none.
  Result<std::optional<ProviderCountsRecord>> load(const std::string& model_id, const std::string& version) const;
  Status save(const ProviderCountsRecord& record) const;
  // The same with the counts blob taken in pieces from `counts` (the record's own is not read):
  // a large vocabulary's blob is hundreds of megabytes, never built whole to be written.
  Status save(const ProviderCountsRecord& record, const BlobPieces& counts) const;
  Status clear() const;

 private:
  StorageBackendPtr backend_;
};

// Table "corpus_provider_basis" of kit "CorpusKitBasis".
class ProviderBasis {
 public:
  explicit ProviderBasis(StorageBackendPtr backend) : backend_(std::move(backend)) {}
  static dovizidiriz_odi::KitSchema schema();
  Result<std::optional<ProviderBasisRecord>> load(const std::string& model_id, const std::string& version) const;
  Status save(const ProviderBasisRecord& record) const;
  Status clear() const;

 private:
  StorageBackendPtr backend_;
};

// ---- removed sources -----------------------------------------------------------------------

// Table "removed_sources" of kit "CorpusKitRemovedSources": filled by other programs, read
// and cleared here.
class RemovedSources {
 public:
  explicit RemovedSources(StorageBackendPtr backend) : backend_(std::move(backend)) {}
  static dovizidiriz_odi::KitSchema schema();
  Result<std::unordered_set<std::string>> all_ids() const;
  Status delete_source(const std::string& source_id) const;
  Status clear() const;

 private:
  StorageBackendPtr backend_;
};

// For a destroy: every row of the bases, counts and removed-source tables deleted through the
// backend (inside its caller's transaction, when one is open on this thread), the storage error
// unchanged so that the caller can tell memory running out.
dovizidiriz_odi::Status delete_trained_rows(dovizidiriz_odi::StorageBackend& backend);

// ---- bundle store --------------------------------------------------------------------------

// SHA-256 over 0x00, the 16 id bytes, the text's length (u64 big-endian), the text and a zero
// entry count (u32): the content hash stored with every chunk row.
dovizidiriz_odi::ContentHash chunk_content_hash(const uuid::Uuid& id, std::string_view text);

// The row reader: none when id, source_id, start_offset, length, text or hlc is unreadable.
std::optional<ChunkRow> chunk_from_row(const dovizidiriz_odi::Row& row);

// Sources written by one step, with the (id, content hash) of each row it inserted.
using TouchedSources = std::map<std::string, std::vector<rurerivez_ovidov::DigestEntry>>;

// Tables "chunks" and "corpus_metadata" of kit "CorpusKit".
//
// A source's Merkle root covers all its rows, so the (id, hash) pairs of recently updated
// sources are kept in memory, sorted by id, and a write merges its new rows in instead of
// reading the source again. Only this corpus writes chunk rows; a step that fails drops the
// pairs of the sources it touched (forget), and they are read again at the next update.
class BundleStore {
 public:
  explicit BundleStore(StorageBackendPtr backend);
  static dovizidiriz_odi::KitSchema schema();

  // Writes the rows (a stored id is skipped), updates the Merkle roots of their sources and
  // returns the rows actually inserted, in input order.
  Result<std::vector<ChunkRow>> insert_chunks(const std::vector<ChunkRow>& chunks) const;
  // The write half alone: the touched sources are added to `touched` for a later
  // update_merkle_roots, so a group of jobs of one source reads that source once.
  Result<std::vector<ChunkRow>> insert_chunk_rows(const std::vector<ChunkRow>& chunks, TouchedSources& touched) const;
  Status update_merkle_roots(const TouchedSources& sources) const;
  // Drops the kept pairs of these sources (after a rolled-back step).
  void forget(const TouchedSources& sources) const;
  // Deletes these rows (each inserted by one failed call) and puts their sources' Merkle roots
  // back as the remaining rows make them; a source left without rows loses its root row.
  Status remove_chunk_rows(std::span<const ChunkRow> rows) const;
  // The stored root of one source, if any (for callers that compare).
  Result<std::optional<dovizidiriz_odi::ContentHash>> merkle_root(const std::string& source_id) const;

  Result<std::vector<std::pair<uuid::Uuid, std::string>>> load_chunk_index() const;
  Result<std::vector<ChunkRow>> chunks_by_hlc() const;

 private:
  Result<std::vector<rurerivez_ovidov::DigestEntry>> read_source_hashes(const std::string& source) const;

  StorageBackendPtr backend_;
  dovizidiriz_odi::RowStorePtr rows_;
  // Bounded: past kMaxKeptPairs pairs the whole cache is dropped.
  static constexpr std::size_t kMaxKeptPairs = 2'000'000;
  mutable std::mutex merkle_mu_;
  mutable std::unordered_map<std::string, std::vector<rurerivez_ovidov::DigestEntry>> merkle_pairs_;
  mutable std::size_t kept_pairs_ = 0;
};

}  // namespace corpus_kit
