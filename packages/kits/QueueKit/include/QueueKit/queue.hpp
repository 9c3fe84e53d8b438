#pragma once
// The job queue: jobs of several named streams in one table, "queuekit_jobs". Producers
// append "new" jobs; a drainer claims every new job of its stream under a fresh claim
// session ("cur"), works on them and completes each with a terminal signal ("done").
// Finished rows stay in the table. All state lives in the table, so handles over the same
// storage backend (or over connections to the same file) share one queue.
//
//   QueueBackend::ensure_schema(*storage);
//   auto queue = std::make_shared<QueueBackend>(storage);
//   auto batch = queue->claim_stream("encode");            // every new "encode" job
//   for (auto& c : *batch) queue->complete_in_session(c.job.id, c.session_id, SignalStatus::Done);
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CanonJson/value.hpp"
#include "DovizidirizOdi/storage.hpp"
#include "QueueKit/error.hpp"

namespace queue_kit {

inline constexpr std::string_view kQueueKitId = "QueueKit";
inline constexpr std::int32_t kQueueSchemaVersion = 1;
inline constexpr std::string_view kJobsTable = "queuekit_jobs";
inline constexpr std::int64_t kDefaultPriority = 50;
// The largest payload a claim hands over: 32 MiB. A job whose payload is larger is completed
// "blocked" by the claim, unread (its size is taken in SQL), with one line on standard error,
// so no single producer row can exhaust the drainer's memory.
inline constexpr std::uint64_t kMaxPayloadBytes = 32ULL * 1024 * 1024;
// The text of the BackendUnavailable with which a loop of several transactions ends once the
// queue's stop flag is set (QueueBackend::set_stop). Like a busy database it says nothing of the
// jobs: what the loop had not reached is as it was, to be tried again later.
inline constexpr std::string_view kQueueStopping = "the queue is stopping";

// The text in `status`.
enum class JobStatus : std::uint8_t { New, Cur, Done };
std::string_view job_status_text(JobStatus s) noexcept;

// The outcome of a job; stored as its name. Only Running is not terminal.
enum class SignalStatus : std::uint8_t { Running = 0, Done = 1, DoneWithConcerns = 2, NeedsContext = 3, Blocked = 4 };
// "running", "done", "done_with_concerns", "needs_context", "blocked".
std::string_view signal_name(SignalStatus s) noexcept;
bool is_terminal(SignalStatus s) noexcept;

using Bytes = std::vector<std::uint8_t>;

struct QueuedJob {
  std::string id;
  std::string stream_id;
  // The producer's hybrid-logical-clock stamp; physical time in milliseconds since the epoch.
  std::int64_t physical_time = 0;
  std::int32_t logical_count = 0;
  std::int32_t node_id = 0;
  std::int32_t priority = static_cast<std::int32_t>(kDefaultPriority);
  Bytes payload;
  // Members in insertion order; stored in that order.
  canon_json::Object extensions;

  // None when a column is absent or of another kind; the three 32-bit fields are the low
  // 32 bits of the stored integer; extensions that are not a JSON object read as empty.
  static std::optional<QueuedJob> from_row(const dovizidiriz_odi::Row& row);
};

// Whether a claim reads the payloads of the jobs it takes (QueueBackend::claim_stream_unread).
enum class ClaimPayloads : std::uint8_t { Read, Unread };

struct ClaimedJob {
  QueuedJob job;
  std::string session_id;
  // The size of the stored payload. A claim made with QueueBackend::claim_stream_unread leaves
  // `job.payload` empty (`payload_unread`) until QueueBackend::read_payloads fetches it.
  std::uint64_t payload_bytes = 0;
  bool payload_unread = false;
};

// (physical_time, logical_count, node_id), signed.
bool job_order_less(const QueuedJob& a, const QueuedJob& b) noexcept;

// Compact JSON array text of a list ("[]" when empty); WriteFailed when it cannot be encoded.
QueueResult<std::string> encode_artifacts(const std::vector<canon_json::Value>& artifacts);

// Called once per claimed job with the claim's session id.
using JobHandler = std::function<QueueStatus(const QueuedJob& job, const std::string& session_id)>;
using Duration = std::chrono::nanoseconds;

// The queue interface, used through a shared handle.
class JobQueue {
 public:
  virtual ~JobQueue() = default;

  virtual QueueStatus enqueue(const QueuedJob& job) = 0;
  // All or nothing, in one transaction; the number of jobs.
  virtual QueueResult<std::uint64_t> enqueue_batch(std::span<const QueuedJob> jobs) = 0;
  // Every "new" job of every stream under one fresh session, in job order. No limit. A job
  // the claim cannot hand over (a row that does not decode, such as a payload stored as TEXT
  // or a time or priority stored as text, or a payload over kMaxPayloadBytes) is completed in
  // the same transaction with the signal "blocked" and left out, so it is neither left "cur"
  // nor later completed as if it had been read.
  virtual QueueResult<std::vector<ClaimedJob>> claim() = 0;
  // Completes a "cur" job by id, whichever session holds it.
  virtual QueueStatus complete(std::string_view id, SignalStatus signal, std::vector<canon_json::Value> artifacts) = 0;
  // `complete` of each item with no artifacts, in order; stops at the first failure.
  QueueResult<std::uint64_t> complete_many(std::span<const std::pair<std::string, SignalStatus>> items);
  virtual QueueResult<std::vector<QueuedJob>> in_flight() = 0;
  virtual QueueResult<std::vector<QueuedJob>> completed_for_stream(std::string_view stream) = 0;
  virtual QueueResult<std::uint64_t> pending_count() = 0;
  // `claim` for one stream.
  virtual QueueResult<std::vector<ClaimedJob>> claim_stream(std::string_view stream) = 0;
  virtual QueueResult<std::uint64_t> pending_count_for_stream(std::string_view stream) = 0;
  // Success once nothing is new or in flight; DrainTimeout when the total has not reached a
  // new low for `timeout`.
  QueueStatus wait_until_drained(Duration poll, Duration timeout);
  QueueStatus wait_until_stream_drained(std::string_view stream, Duration poll, Duration timeout);
  // Hands every claimable job to the handler, then waits for insert notices of this backend
  // and does it again; returns when a claim or the handler fails or the notices end.
  virtual QueueStatus watch(JobHandler handler) = 0;
  // The concrete queue object (a pointer to it), for queue_cast.
  virtual std::any as_any() noexcept = 0;
};

using JobQueuePtr = std::shared_ptr<JobQueue>;

// The concrete queue behind a handle, or null when it is of another type.
template <class T>
T* queue_cast(JobQueue& q) noexcept {
  std::any a = q.as_any();
  if (auto p = std::any_cast<T*>(&a)) return *p;
  return nullptr;
}

// The one implementation: a storage backend handle and nothing else.
class QueueBackend final : public JobQueue {
 public:
  explicit QueueBackend(dovizidiriz_odi::StorageBackendPtr backend) : backend_(std::move(backend)) {}

  // Kit "QueueKit", version 1: the table and its three indexes.
  static dovizidiriz_odi::KitSchema table_def();
  // Creates what is missing and records the kit version; BackendUnavailable on failure.
  static QueueStatus ensure_schema(dovizidiriz_odi::StorageBackend& backend);

  QueueStatus enqueue(const QueuedJob& job) override;
  QueueResult<std::uint64_t> enqueue_batch(std::span<const QueuedJob> jobs) override;
  QueueResult<std::vector<ClaimedJob>> claim() override;
  QueueStatus complete(std::string_view id, SignalStatus signal, std::vector<canon_json::Value> artifacts) override;
  QueueResult<std::vector<QueuedJob>> in_flight() override;
  QueueResult<std::vector<QueuedJob>> completed_for_stream(std::string_view stream) override;
  QueueResult<std::uint64_t> pending_count() override;
  QueueResult<std::vector<ClaimedJob>> claim_stream(std::string_view stream) override;
  QueueResult<std::uint64_t> pending_count_for_stream(std::string_view stream) override;
  QueueStatus watch(JobHandler handler) override;
  std::any as_any() noexcept override { return this; }

  // `claim_stream` without reading the payloads: each job comes with its payload's size and an
  // empty payload, so a claim of a large backlog costs no memory for its texts. Rows that do
  // not decode are completed "blocked" as by `claim_stream`.
  //
  // Every claim is one transaction. On SQLite, when that transaction fails because memory ran
  // out (a row is rewritten whole to change its status), the claim goes again in parts, in job
  // order and under one session: the jobs of payloads up to 1 MiB between two larger ones
  // together, each larger one alone. A large one whose row cannot be rewritten stays new while
  // the parts after it go on; any other failure of a part, or a stop, ends the parts there. The
  // claim fails only when it took nothing (or was stopped: what it took before the stop stays
  // "cur" under its session, for the stream's reclaim).
  QueueResult<std::vector<ClaimedJob>> claim_stream_unread(std::string_view stream);
  // The payloads of the given jobs, in the same order, each read while the job is still "cur"
  // under `session`; nullopt for a job the session no longer holds. A producer may have changed
  // a row since the claim: a row that no longer decodes, whose payload is no longer a BLOB, or
  // whose payload is now over kMaxPayloadBytes (measured before its bytes are loaded) is not
  // read but completed "blocked" here, with one line on standard error, and gives nullopt too.
  QueueResult<std::vector<std::optional<Bytes>>> read_payloads(std::string_view session,
                                                               std::span<const std::string> ids);
  // Completes the given jobs that are still "cur" under `session`, in one transaction,
  // artifacts "[]"; the number completed.
  QueueResult<std::uint64_t> complete_many_in_session(std::string_view session, std::span<const std::string> ids,
                                                      SignalStatus signal);
  // Completes every job the session still holds ("cur"), artifacts "[]"; the number
  // completed (0 for an unknown or finished session).
  QueueResult<std::uint64_t> complete_session(std::string_view session, SignalStatus signal);
  // Completes one job only while it is "cur" under `session`, artifacts "[]"; JobNotFound
  // otherwise. A drainer that lost its lease and whose jobs were reclaimed and claimed again
  // by the new holder thus cannot complete them a second time.
  QueueStatus complete_in_session(std::string_view id, std::string_view session, SignalStatus signal);
  // Gives the session's "cur" jobs back ("new", no session) at once, so a failed pass's
  // jobs need not wait for the next holder's reclaim; the number given back.
  QueueResult<std::uint64_t> release_session(std::string_view session);
  // Gives every "cur" job of the stream back, whichever session holds it.
  // Both are one transaction; when memory runs out for it on SQLite they go on in parts as a
  // claim does: a large job that cannot go back stays "cur" while the others go, and the first
  // failure is returned.
  QueueResult<std::uint64_t> reclaim_in_flight_for_stream(std::string_view stream);
  // Jobs of a status (and stream), in job order; rows that do not decode are left out.
  QueueResult<std::vector<QueuedJob>> jobs_with_status(std::string_view status,
                                                       std::optional<std::string_view> stream);
  // One drain of everything claimable: the inner loop of `watch`.
  QueueStatus dispatch_claims(const JobHandler& handler);

  const dovizidiriz_odi::StorageBackendPtr& storage() const noexcept { return backend_; }

  // The flag of whoever drains through this queue, read between the transactions of every call
  // that runs several (a claim or give-back in parts, `complete_many`, `dispatch_claims`) and
  // between the reads of `read_payloads`: once it is true such a call ends at the next gap with
  // BackendUnavailable(kQueueStopping). On SQLite a statement waiting for a lock that another
  // connection holds gives up then as well (busy), instead of waiting out the busy timeout. Null
  // (the default) never stops.
  void set_stop(std::shared_ptr<const std::atomic<bool>> stop);
  bool stopping() const noexcept;

 private:
  QueueResult<std::vector<ClaimedJob>> claim_where(std::optional<std::string_view> stream, bool read_payloads);
  QueueResult<std::uint64_t> complete_where(dovizidiriz_odi::Predicate where, SignalStatus signal,
                                            const std::string& artifacts);

  dovizidiriz_odi::StorageBackendPtr backend_;
  std::atomic<std::shared_ptr<const std::atomic<bool>>> stop_;
};

}  // namespace queue_kit
