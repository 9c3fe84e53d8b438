#pragma once
// The queue metrics reporter's state, for its own source and for white-box tests.
#include <string>
#include <vector>

#include "QueueKit/metrics.hpp"
#include "platform/sync.hpp"

namespace queue_kit {

inline constexpr double kMetricsEmitIntervalSecs = 30.0;

// Lock order: window, then last emission; both released before anything is emitted. The label
// lock is taken alone. Memory running out under the window lock (the percentiles sort a copy)
// leaves the window whole and the lock unpoisoned; the other two holders do not allocate (the
// label is short enough to be copied without).
struct QueueMetrics::State {
  platform::PoisonableMutex<LatencyWindow> window;
  platform::PoisonableMutex<double> last_emit_secs{0.0};
  platform::PoisonableMutex<std::string> estate_label{std::string("unknown")};
};

namespace detail {

// What tests read of a reporter: the recorded latencies and the time of the last emission
// (nothing and 0.0 behind a poisoned lock).
struct MetricsProbe {
  static std::vector<double> window_samples(QueueMetrics& metrics);
  static double last_emit_secs(QueueMetrics& metrics);
};

}  // namespace detail
}  // namespace queue_kit
