#pragma once
// Pieces shared by the corpus's source units: the corpus's state, its test hooks and the slot
// internals that tests and benchmarks reach into.
#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>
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
#include "inverted_index.hpp"
#include "stores.hpp"
#include "DovizidirizOdi/storage.hpp"
#include "QueueKit/metrics.hpp"
#include "QueueKit/queue.hpp"
#include "platform/sync.hpp"

namespace corpus_kit {

// A neighbour's failure as the corpus's StoreUnavailable, with the busy mark of its result code.
inline std::unexpected<CorpusError> index_failure(const SqliteError& e) {
  return store_error(e.text, e.transient(), e.out_of_memory());
}
inline std::unexpected<CorpusError> vector_failure(const vector_kit::VectorError& e) {
  return store_error(e.debug(), e.busy(), e.out_of_memory());
}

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

// Releases held slot locks at once and unpoisoned, also while an exception is in flight: for a
// holder whose guarded state is sound (unchanged, or marked for its rebuild).
inline void release_now(SlotGuard& held) { held.release_restored(); }
inline void release_now(std::vector<SlotGuard>& held) {
  for (auto& h : held) h.release_restored();
  held.clear();
}
inline void release_now(Result<SlotGuard>& held) {
  if (held) release_now(*held);
}

// Runs `body` under slot locks whose guarded state it leaves as it was when it throws (an
// engine that only reads itself while it embeds, an accumulator being serialized): the locks
// are released before the exception travels on, so the drain keeps using that state instead
// of finding its locks poisoned for good.
template <class Held, class F>
decltype(auto) unchanged_if_thrown(Held& held, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    release_now(held);
    throw;
  }
}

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
  // An exception left the accumulator half-folded: it is rebuilt from the stored chunk rows
  // before it is written again. Folds skip it meanwhile (their rows are stored, so the rebuild
  // holds them): a rebuild reads every chunk of the estate, work that is no job's to pay for.
  bool counts_stale = false;
  // Deferred persistence of the counts (a blob can be hundreds of megabytes).
  bool counts_dirty = false;
  std::int64_t counts_updated_at = 0;
  std::size_t last_counts_bytes = 0;
  std::chrono::steady_clock::time_point last_counts_save{};  // the slot's build, then each write
  double last_counts_write_secs = 0;
  bool counts_failure_reported = false;
  // Since when the slot's writes have found the database held by another connection (the
  // process's own other connection, as a rule), and when the next try is due. Such a write
  // waits its turn: it is tried again shortly, without a word, until it goes through.
  std::optional<std::chrono::steady_clock::time_point> counts_busy_since;
  std::chrono::steady_clock::time_point counts_busy_retry{};
  // A write that ran out of memory is not tried again before this, unless forced: the counts
  // stay in memory meanwhile. The pause doubles with each such write in a row.
  std::chrono::steady_clock::time_point counts_short_retry{};
  std::chrono::seconds counts_short_pause{0};
  // A retrain that ran out of memory: the slot keeps its basis (or none) and embeds with it, and
  // is not retrained again before `retrain_short_retry`. `retrain_skipped`: chunks were embedded
  // with a basis that training should have replaced, so the next retrain re-embeds them all.
  std::chrono::steady_clock::time_point retrain_short_retry{};
  int retrain_short_streak = 0;  // the pause doubles with each retrain in a row that runs out
  bool retrain_skipped = false;
  bool retrain_short_reported = false;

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

// A completion a pass could not write (the queue's database held by another process, or memory
// too short to rewrite the job's row): its job stays "cur" under the pass's session.
struct OwedCompletion {
  std::string session;
  std::string id;
  queue_kit::SignalStatus signal;
};

// What a drain thread has left in flight that it could neither complete nor give back: settled
// before its next passes, tried again after a pause while it cannot be, and handed to the next
// drain thread of its stream when it stops (see drain.cpp). Left alone, such jobs would stay
// "cur" until the process restarts.
struct Unsettled {
  std::vector<OwedCompletion> completions;
  // Jobs of the stream are "cur" that no pass holds: the stream's in-flight jobs go back.
  bool give_back = false;
  // How many of them passes left, as far as known (for the line that names them).
  std::size_t left = 0;
  // The first-hold reclaim of what a drainer before this thread left in flight, not done yet.
  bool orphans = false;
  bool empty() const { return completions.empty() && !give_back && !orphans; }
};

// The two drain threads of a mounted queue.
struct MountedQueue {
  std::shared_ptr<queue_kit::QueueMetrics> encode_metrics;
  std::shared_ptr<queue_kit::QueueMetrics> import_metrics;
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread ingest_thread;
  std::thread import_thread;
};

// Hooks for fault tests: a thread start that fails, and the pause bounds of the drains.
struct Corpus::Tuning {
  std::function<bool(const char* thread_name)> refuse_thread_start;
  std::chrono::milliseconds idle_pause{15};
  std::chrono::milliseconds max_idle_pause{100};
  // After this long without work the pause grows to `long_idle_pause`: many mounted estates
  // that sit idle would otherwise keep a core busy with their pending-count reads.
  std::chrono::milliseconds long_idle_after{10000};
  std::chrono::milliseconds long_idle_pause{250};
  std::chrono::milliseconds max_failure_pause{5000};
  double lease_refresh_secs = 5.0;
  double lease_ttl_secs = 15.0;
  // Import shard workers at most; 0: the CPUs this process may run on (1 when unknown).
  std::size_t import_workers = 0;
  // The pause before a slot whose retrain ran out of memory is retrained again; it doubles with
  // each such retrain in a row, up to 16 times this.
  std::chrono::milliseconds retrain_short_pause{30000};
  // A floor under the pause between two counts writes of one slot while ingest goes on.
  std::chrono::milliseconds min_counts_interval{0};
  // The pause before a counts write that found the database held is tried again.
  std::chrono::milliseconds counts_busy_retry{1000};
  // The payload bytes a pass hands the corpus at once (see drain.cpp); at least one job.
  std::uint64_t pass_group_bytes = 4ULL << 20;
  // Called with each group's batch before it is ingested (tests make it throw).
  std::function<void(const std::vector<IngestEntry>&)> before_group_ingest;
};

// The corpus's members, and the pipeline steps that only its own operations call.
struct Corpus::State {
  State(Corpus& self, dovizidiriz_odi::StorageBackendPtr backend);

  Status embed_and_write_batch(const std::vector<std::vector<ChunkRow>>& groups,
                               const std::vector<IngestEntry>& entries);
  Status batch_training(std::int64_t batch_time, const std::unordered_set<uuid::Uuid>& own);

  // One ingest call that keeps what it stored only when it succeeds. `body` adds every chunk
  // row it inserts (none stored before it) to `own`; when it fails, by an error or an
  // exception, those rows go again with their postings and Merkle roots (it writes their
  // vectors last, in one transaction, so none stand), and the counts never took them. What
  // cannot be taken back at once (memory still short) is taken back before the next call
  // writes anything. On success the rows are folded into the counts.
  Status whole_or_nothing(std::vector<ChunkRow>& own, std::int64_t fold_time, const std::function<Status()>& body);
  // Takes rows back in pieces of a bounded size, each in transactions of its own, dropping each
  // piece from `own` once it is gone: a failure part-way (memory short) leaves in `own` only what
  // is still stored, and the next try goes on from there instead of starting over. One
  // transaction for the rows of a large text needed memory for all of their pages at once: under
  // a tight limit it ran out, rolled back, and was tried again whole by every later call.
  Status take_back(std::vector<ChunkRow>& own);
  Status take_back_pending();
  void give_up_own(std::vector<ChunkRow>& own) noexcept;
  // Folds rows that stand into the counts; a fold that runs out of memory marks the slots'
  // accumulators for their rebuild from the stored rows, which hold them.
  void fold_stored(const std::vector<ChunkRow>& rows, std::optional<std::int64_t> time);
  void mark_counts_stale() noexcept;
  // Runs `body` in one row-store transaction that the in-memory backend undoes as well (its
  // begin and rollback do nothing): a failure, by an error or an exception, leaves no row of it.
  Status in_transaction(const std::function<Status()>& body);
  void map_sources(const std::vector<ChunkRow>& rows, const std::string& source);
  bool rollback_keeps_rows() const;
  Status import_plain(const std::vector<IngestEntry>& entries, std::vector<ChunkRow>& own);
  // True when a queue was mounted; its threads are joined when it returns.
  bool stop_drains();
  // StoreUnavailable once abandon_ingest_queue was asked: the next stage is not started.
  Status check_abandon() const;
  Status import_sharded(const std::vector<IngestEntry>& entries, const std::string& db_path,
                        std::vector<ChunkRow>& own);
  Status store_import_groups(const std::vector<IngestEntry>& entries, std::vector<std::vector<ChunkRow>>& rows,
                             std::vector<std::pair<std::string, std::vector<std::string>>>* index_entries,
                             std::vector<ChunkRow>& own);

  Corpus& self_;
  std::vector<std::unique_ptr<EmbeddingSlot>> slots_;
  dovizidiriz_odi::StorageBackendPtr backend_;
  BundleStore bundle_;
  std::shared_ptr<vector_kit::VectorStore> vectors_;
  ProviderBasis basis_;
  ProviderCounts counts_;
  RemovedSources removed_;
  std::unique_ptr<InvertedIndexStore> index_;

  std::mutex sources_mu_;
  std::unordered_map<uuid::Uuid, std::string> chunk_sources_;

  // Rows of failed calls still to be taken back (see whole_or_nothing).
  std::mutex take_back_mu_;
  std::vector<std::vector<ChunkRow>> take_back_pending_;
  std::atomic<bool> take_back_owed_{false};  // the list is not empty: idle drains try it too

  std::mutex queue_mu_;
  std::unique_ptr<MountedQueue> ingest_queue_;
  std::atomic<bool> abandon_{false};
  // What stopped drain threads left unsettled, per stream (encode, import), for the next ones.
  std::mutex handover_mu_;
  Unsettled handover_[2];
  // The thread that retries a failed remount; stopped and joined before the queue is unmounted.
  std::mutex remount_mu_;
  std::thread remount_thread_;
  std::shared_ptr<std::atomic<bool>> remount_stop_;
  void stop_remount();
  // Set whenever counts are folded; lets an idle drain skip the slots' locks when nothing waits.
  std::atomic<bool> counts_pending_{false};
  // Ingest calls running, and when the last one ended: an estate is quiet once none has run
  // for a moment, and its deferred counts are then written without waiting out their interval.
  std::atomic<int> ingests_running_{0};
  std::atomic<std::chrono::steady_clock::rep> last_ingest_end_{0};
  struct IngestScope {
    explicit IngestScope(State& s) : st(s) { ++st.ingests_running_; }
    ~IngestScope() {
      st.last_ingest_end_.store(std::chrono::steady_clock::now().time_since_epoch().count());
      --st.ingests_running_;
    }
    State& st;
  };
  bool quiet_for(std::chrono::steady_clock::duration d) const {
    if (ingests_running_.load() > 0) return false;
    const std::chrono::steady_clock::time_point end{std::chrono::steady_clock::duration(last_ingest_end_.load())};
    return std::chrono::steady_clock::now() - end >= d;
  }
  Status rebuild_stale_counts(EmbeddingSlot& s);

  std::mutex hook_mu_;
  MerkleHook merkle_hook_;

  Tuning tuning_;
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
    if (auto r = rows_->begin(); !r) return store_error(r.error().message(), r.error().busy(), r.error().out_of_memory());
    open_ = true;
    return {};
  }
  Status commit() {
    open_ = false;
    if (auto r = rows_->commit(); !r) {
      (void)rows_->rollback();
      return store_error(r.error().message(), r.error().busy(), r.error().out_of_memory());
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
