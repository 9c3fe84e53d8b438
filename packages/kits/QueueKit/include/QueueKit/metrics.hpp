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
#include "platform/sync.hpp"

namespace queue_kit {

inline constexpr double kMetricsEmitIntervalSecs = 30.0;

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

class QueueMetrics {
 public:
  explicit QueueMetrics(JobQueuePtr queue) : queue_(std::move(queue)) {}

  // The claim of `stream` (JobQueue::claim_stream), unchanged; `now_secs` (seconds since the
  // epoch) decides whether the gauges are due and stamps them.
  QueueResult<std::vector<ClaimedJob>> record_and_report(std::string_view stream, double now_secs);

  JobQueue& queue() noexcept { return *queue_; }
  const JobQueuePtr& queue_handle() const noexcept { return queue_; }

  // For tests and diagnostics.
  std::vector<double> window_samples();
  double last_emit_secs();

 private:
  JobQueuePtr queue_;
  // Lock order: window, then last emission; both released before anything is emitted. The
  // label lock is taken alone.
  platform::PoisonableMutex<LatencyWindow> window_;
  platform::PoisonableMutex<double> last_emit_secs_{0.0};
  platform::PoisonableMutex<std::string> estate_label_{std::string("unknown")};
};

}  // namespace queue_kit
