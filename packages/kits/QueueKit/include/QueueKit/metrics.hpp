#pragma once
// The queue metrics reporter: claims a stream's batch for a drainer, times the claim, keeps
// the latencies of the last 100 claims and, at most every 30 seconds, emits the queue gauges
// through the process-wide telemetry sink. With telemetry off it only claims.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QueueKit/queue.hpp"

namespace queue_kit {

class LatencyWindow {
 public:
  static constexpr std::size_t kCapacity = 100;

  LatencyWindow() { samples_.reserve(kCapacity + 1); }
  // Appends; beyond 100 samples the oldest goes.
  void push(double sample_ms);
  // The sample at or below the exact position (no interpolation); 0.0 for an empty window
  // or a p that is not a number in [0, 100].
  double percentile(double p) const;
  const std::vector<double>& samples() const noexcept { return samples_; }

 private:
  std::vector<double> samples_;  // oldest first
};

namespace detail {
struct MetricsProbe;
}

class QueueMetrics {
 public:
  explicit QueueMetrics(JobQueuePtr queue);
  ~QueueMetrics();
  QueueMetrics(const QueueMetrics&) = delete;
  QueueMetrics& operator=(const QueueMetrics&) = delete;

  // The claim of `stream` (JobQueue::claim_stream), unchanged; `now_secs` (seconds since the
  // epoch) decides whether the gauges are due and stamps them. With ClaimPayloads::Unread a
  // QueueBackend's claim leaves the payloads unread (QueueBackend::claim_stream_unread).
  QueueResult<std::vector<ClaimedJob>> record_and_report(std::string_view stream, double now_secs,
                                                         ClaimPayloads payloads = ClaimPayloads::Read);

  JobQueue& queue() noexcept { return *queue_; }
  const JobQueuePtr& queue_handle() const noexcept { return queue_; }

 private:
  friend struct detail::MetricsProbe;
  struct State;  // the window, the last emission and the estate label, each behind its mutex

  JobQueuePtr queue_;
  std::unique_ptr<State> state_;
};

}  // namespace queue_kit
