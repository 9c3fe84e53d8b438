#pragma once
// The text corpus of one estate: its chunk rows, inverted index, per-model counts and bases
// and the vectors of every chunk, kept in the estate's own storage; and the two drain
// threads that turn queued IngestJobs into all of that.
//
//   auto corpus = Corpus::open_many(backend, std::move(models));   // shared handle
//   (*corpus)->mount_ingest_queue();   // "corpus-ingest-drain" and "corpus-import-drain"
//   ...
//   (*corpus)->unmount_ingest_queue();
//
// Locks (each guards its own state; the corpus has none of its own): the chunk-source map,
// the mounted-queue state, the Merkle hook, the index connection, and per slot a provider
// lock and a counts lock. Order: counts lock before provider lock; the encode batch takes
// every provider lock in slot order and releases them before writing vectors.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "CorpusKit/embedding.hpp"
#include "CorpusKit/error.hpp"
#include "CorpusKit/ingest_job.hpp"
#include "CorpusKit/text.hpp"
#include "VectorKit/types.hpp"
#include "VectorKit/vector_store.hpp"
#include "platform/sync.hpp"

namespace queue_kit {
class JobQueue;
class QueueMetrics;
}  // namespace queue_kit

namespace corpus_kit {

// A held slot lock (see lock_all_providers); the slots themselves are private to the corpus.
using SlotGuard = platform::PoisonableMutex<std::monostate>::Guard;
struct EmbeddingSlot;
class InvertedIndexStore;

using MerkleHook = std::function<void(const std::vector<std::string>& source_ids)>;

// Holds the heavy work of every estate's drains (their ingest calls and index rebuilds, but not
// a few small jobs) off for its scope, having waited at most `wait` for the heavy work in flight
// to end: a destroy's wipe, which must not fail for memory that another estate's large job takes.
// After the wait it goes on beside whatever is still in flight.
class HeavyWorkHeldOff {
 public:
  explicit HeavyWorkHeldOff(std::chrono::milliseconds wait);
  ~HeavyWorkHeldOff();
  HeavyWorkHeldOff(const HeavyWorkHeldOff&) = delete;
  HeavyWorkHeldOff& operator=(const HeavyWorkHeldOff&) = delete;
  // Nothing else of that work ran when it began.
  bool alone() const { return alone_; }

 private:
  bool alone_ = false;
  std::uint64_t started_ = 0;
  bool first_ = false;
};

class Corpus : public std::enable_shared_from_this<Corpus> {
 public:
  static Result<std::shared_ptr<Corpus>> open_many(dovizidiriz_odi::StorageBackendPtr backend,
                                                   std::vector<EmbeddingModel> models);
  ~Corpus();
  Corpus(const Corpus&) = delete;
  Corpus& operator=(const Corpus&) = delete;

  // Wipes index, chunk-source map, vectors, bases, counts and removed-source marks; chunk
  // rows stay.
  Status destroy_recall_index();
  // Takes and gives back the estate database's write lock, waiting out its busy timeout: a
  // destroy asks first, so that a database another process keeps locked fails it before
  // anything is wiped.
  Status check_writable();

  // Opens the queue ("<stem>.queue.sqlite" beside a SQLite estate, else private and in
  // memory) and starts both drain threads. Success at once while mounted.
  Status mount_ingest_queue();
  // Stops and joins both threads (each finishes its pass first); saves pending counts.
  void unmount_ingest_queue();
  // For destroy only: the drains stop between jobs and between the stages of a batch, roll
  // back what is unfinished and give their unfinished sessions back to the queue instead of
  // completing them; no counts are written (the wipe deletes them). Returns once both
  // threads are joined. Ingest steps keep refusing until the next mount.
  void abandon_ingest_queue();
  // After a destroy that stopped the drains and then failed before it wiped anything: mounts
  // the queue again. A mount that fails (a producer holding the queue's write lock) returns
  // its error and is retried with the failure back-off on a thread of its own until the queue
  // is mounted, or until it is unmounted or abandoned.
  Status remount_ingest_queue();
  bool abandoning() const noexcept;
  // Truncating checkpoints of the estate database's write-ahead log and, when given, of a
  // queue database's. A checkpoint that a reader kept from completing fails with
  // StoreUnavailable naming the file.
  Status truncate_wal(dovizidiriz_odi::StorageBackend* queue_storage = nullptr);
  // For the drain and quiesce verbs: the pending counts are written now and the write-ahead
  // logs of the estate and its mounted queue truncated.
  Status settle_ingest();
  // The mounted encode queue (in memory: the only queue), for producers in this process.
  std::shared_ptr<queue_kit::JobQueue> mounted_queue();
  void set_merkle_hook(MerkleHook hook);
  // Calls the installed hook with the source ids (none installed, or none given: nothing).
  void call_merkle_hook(const std::vector<std::string>& sources);

  // The encode pipeline: a whole batch, or one job (the fallback after a failed batch).
  Status ingest_batch(const std::vector<IngestEntry>& entries);
  Status ingest_job(const std::string& text, const std::string& source_id, std::int64_t captured_ms);
  // The import pipeline: chunk rows and postings (in parallel shards for a SQLite estate);
  // no vectors, no training, no counts written.
  Status ingest_batch_import(const std::vector<IngestEntry>& entries);

  Result<std::vector<ChunkRow>> live_chunks() const;
  Status retrain_slot(std::size_t slot, const std::vector<ChunkRow>& rows, std::int64_t trained_at);
  // `skip`: rows not to embed (the calling ingest's own, which it embeds itself once the rest
  // stands, so that its failure leaves no vector of them).
  Status reembed_slot(std::size_t slot, const std::vector<ChunkRow>& rows, std::int64_t filed_at,
                      const std::unordered_set<uuid::Uuid>* skip = nullptr);
  // `batch_time`: the time of the batch the rows came in, which the slots' next counts rows carry.
  Status observe_counts(const std::vector<ChunkRow>& stored_rows, std::optional<std::int64_t> batch_time = std::nullopt);
  // Writes every slot's counts now; the first failure is returned.
  Status save_counts(std::int64_t updated_at);
  // Writes the counts that changed since the last write, when the slot's minimum interval
  // (growing with the blob's size) has passed or `force`. A failure is reported once on
  // standard error and never fails the caller: the counts stay in memory, also when the
  // write runs out of memory.
  void persist_counts(std::int64_t updated_at, bool force);
  Status rebuild_vector_index_when_idle();

  static unsigned worker_count();
  Status lock_all_providers(std::vector<SlotGuard>& held);
  Result<std::string> slot_model_version(std::size_t slot);
  // One record list per group (job), in group order; the provider locks are held by the caller.
  Result<std::vector<std::vector<vector_kit::VectorWrite>>> embed_chunk_groups(
      const std::vector<std::vector<ChunkRow>>& groups, const std::vector<IngestEntry>& jobs,
      const std::vector<const Embedder*>& engines, std::size_t run_length);
  Result<std::vector<std::vector<vector_kit::VectorWrite>>> embed_job_slots(const std::vector<std::size_t>& slots,
                                                                            const std::vector<ChunkRow>& rows,
                                                                            std::int64_t filed_at);

  // Accessors for the coordinator, tests and benchmarks.
  const dovizidiriz_odi::StorageBackendPtr& backend() const noexcept;
  const std::shared_ptr<vector_kit::VectorStore>& vector_store() const noexcept;
  InvertedIndexStore& index() noexcept;
  std::size_t slot_count() const noexcept;
  EmbeddingSlot& slot(std::size_t i) noexcept;
  const std::string& slot_model_id(std::size_t i) const noexcept;
  std::size_t chunk_source_count();
  std::optional<std::string> chunk_source(const uuid::Uuid& chunk);
  // The threads of the mounted queue (for tests: none after a failed mount).
  bool is_mounted();
  // Hooks for fault tests and benchmarks, defined with the state in the kit's private header.
  struct Tuning;
  Tuning& tuning() noexcept;

  // Members and internal steps (src/corpus_internal.hpp).
  struct State;
  struct Private {};
  Corpus(Private, dovizidiriz_odi::StorageBackendPtr backend);

 private:
  void persist_counts_or_throw(std::int64_t updated_at, bool force);
  // retrain_slot, unless the slot's last retrain ran out of memory a moment ago. A retrain that
  // runs out of memory costs no ingest: false, and the slot embeds with what it has.
  Result<bool> retrain_unless_short(std::size_t slot, const std::vector<ChunkRow>& rows, std::int64_t trained_at);
  std::unique_ptr<State> state_;
};

}  // namespace corpus_kit
