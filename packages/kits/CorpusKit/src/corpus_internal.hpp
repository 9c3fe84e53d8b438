#pragma once
// Pieces shared by the corpus's source units.
#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "CorpusKit/error.hpp"
#include "CorpusKit/corpus.hpp"
#include "DovizidirizOdi/storage.hpp"
#include "QueueKit/metrics.hpp"

namespace corpus_kit {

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
