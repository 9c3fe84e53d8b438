#pragma once
// Pieces shared by the corpus's source units, and the slot internals that tests reach into.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "CorpusKit/error.hpp"
#include "CorpusKit/corpus.hpp"
#include "DovizidirizOdi/storage.hpp"
#include "QueueKit/metrics.hpp"
#include "platform/sync.hpp"

namespace corpus_kit {

// One of a slot's locks: the platform's poisonable mutex, whose holder leaving by an exception
// (an engine that throws while it embeds or trains) poisons it. What it guards may then be
// half-updated, so every later `lock` is refused with StoreUnavailable and the lock's own text.
class SlotLock {
 public:
  using Held = SlotGuard;

  explicit SlotLock(const char* poisoned_text) : poisoned_text_(poisoned_text) {}
  Result<Held> lock() {
    try {
      return mutex_.lock();
    } catch (const platform::PoisonError&) {
      return std::unexpected(CorpusError::store(poisoned_text_));
    }
  }
  bool poisoned() const noexcept { return mutex_.is_poisoned(); }

 private:
  platform::PoisonableMutex<std::monostate> mutex_;
  const char* poisoned_text_;
};

// The runtime state of one model.
struct EmbeddingSlot {
  std::string model_id;
  std::optional<Blob> seed_basis;  // provider models only

  SlotLock provider_mu{"provider lock poisoned"};
  std::unique_ptr<Embedder> engine;
  EmbeddingProvider* trainable = nullptr;  // the engine, while it is an untrained or retrained provider

  SlotLock counts_mu{"counts accumulator lock poisoned"};
  std::unique_ptr<EmbeddingProvider> counts;  // provider models only
  std::uint64_t doc_count = 0;
  // Deferred persistence of the counts (a blob can be hundreds of megabytes).
  bool counts_dirty = false;
  std::int64_t counts_updated_at = 0;
  std::size_t last_counts_bytes = 0;
  std::chrono::steady_clock::time_point last_counts_save{};  // the slot's build, then each write
  double last_counts_write_secs = 0;
  bool counts_failure_reported = false;

  // The model version whose stored basis was seen trained on more than 49 chunks. Training has
  // nothing left to decide for the slot then, so a batch no longer reads the basis row (a blob
  // of megabytes, decrypted and copied) only to learn its count. Cleared when destroy wipes the
  // bases; retraining only ever raises the count.
  std::mutex settled_mu;
  std::optional<std::string> settled_version;
  bool basis_settled(const std::string& version) {
    std::lock_guard lock(settled_mu);
    return settled_version == version;
  }
  void settle_basis(std::optional<std::string> version) {
    std::lock_guard lock(settled_mu);
    settled_version = std::move(version);
  }

  bool is_provider() const noexcept { return seed_basis.has_value(); }

  static Result<std::unique_ptr<EmbeddingSlot>> build(EmbeddingModel model, const ProviderBasis& basis,
                                                      const ProviderCounts& counts);
};

// One embedding step's records for one chunk: the code (index 0), then the floats (index 1)
// when there are any.
Result<std::vector<vector_kit::VectorWrite>> embed_chunk_row(const Embedder& engine, const ChunkRow& row,
                                                             std::int64_t filed_at);

// The batch passes of the two drain threads: claim the stream's whole backlog, decode each
// payload, ingest the usable jobs as one batch (one by one, up to 8 attempts each, after a
// failed batch) and complete every claimed job. The number of jobs claimed.
struct EncodeDrain {
  static Result<std::size_t> run_batch(Corpus& corpus, queue_kit::QueueMetrics& queue);
};
struct ImportDrain {
  static Result<std::size_t> run_batch(Corpus& corpus, queue_kit::QueueMetrics& queue);
};

struct Corpus::MountedQueue {
  std::shared_ptr<queue_kit::QueueMetrics> encode_metrics;
  std::shared_ptr<queue_kit::QueueMetrics> import_metrics;
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread ingest_thread;
  std::thread import_thread;
};

}  // namespace corpus_kit

namespace corpus_kit::detail {

// A row-store transaction that rolls back unless committed (a rollback failure is dropped).
class RowTransaction {
 public:
  explicit RowTransaction(dovizidiriz_odi::RowStorePtr rows) : rows_(std::move(rows)) {}
  RowTransaction(const RowTransaction&) = delete;
  RowTransaction& operator=(const RowTransaction&) = delete;
  ~RowTransaction() {
    if (open_) (void)rows_->rollback();
  }
  Status begin() {
    if (auto r = rows_->begin(); !r) return store_error(r.error().message());
    open_ = true;
    return {};
  }
  Status commit() {
    open_ = false;
    if (auto r = rows_->commit(); !r) {
      (void)rows_->rollback();
      return store_error(r.error().message());
    }
    return {};
  }
  void rollback() {
    if (open_) (void)rows_->rollback();
    open_ = false;
  }

 private:
  dovizidiriz_odi::RowStorePtr rows_;
  bool open_ = false;
};

inline constexpr std::size_t kJobsPerRowGroup = 512;
inline constexpr std::size_t kChunksPerIndexGroup = 512;
inline constexpr std::size_t kVectorsPerGroup = 4096;

}  // namespace corpus_kit::detail
