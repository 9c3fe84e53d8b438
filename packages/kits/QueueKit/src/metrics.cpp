// The queue metrics reporter.
#include "QueueKit/metrics.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <optional>

#include "RaravuvudirLib/global.hpp"
#include "metrics_state.hpp"

namespace queue_kit {

namespace {

using raravuvudir_lib::TelemetrySample;

// The caller's `now` is stamped on the sample instead of a fresh clock reading, so the gauges of
// one report share a timestamp.
TelemetrySample sample(const char* name, double value, double now, const std::string& estate) {
  TelemetrySample s;
  s.name = name;
  s.tags.emplace("estate", estate);
  s.tags.emplace("kit", std::string(kQueueKitId));
  s.value = value;
  s.timestamp = now;
  return s;
}

}  // namespace

// The samples stay in arrival order, which makes the front the oldest. Eviction relies on that, so
// nothing may sort `samples_` in place.
void LatencyWindow::push(double sample_ms) {
  samples_.push_back(sample_ms);
  if (samples_.size() > kCapacity) samples_.erase(samples_.begin());
}

double LatencyWindow::percentile(double p) const {
  // The emptiness test also keeps `size() - 1` below from wrapping round. The `isfinite` test
  // catches NaN, which would pass both range comparisons.
  if (!std::isfinite(p) || p < 0.0 || p > 100.0 || samples_.empty()) return 0.0;
  std::vector<double> sorted = samples_;
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return a < b; });
  // The position is cut down to the lower rank, with no interpolation. For 100 samples p95 gives
  // 99 * 0.95 = 94.05, so index 94. For two samples it gives 0.95, so index 0, the smaller one.
  const double pos = static_cast<double>(sorted.size() - 1) * (p / 100.0);
  // Truncation toward zero, saturating; pos is finite and non-negative here.
  const std::size_t index = pos >= 18446744073709551615.0 ? sorted.size() - 1 : static_cast<std::size_t>(pos);
  return sorted[std::min(index, sorted.size() - 1)];
}

QueueMetrics::QueueMetrics(JobQueuePtr queue) : queue_(std::move(queue)), state_(std::make_unique<State>()) {}

QueueMetrics::~QueueMetrics() = default;

// The claim's own result is returned on each path, and trouble with the metrics never replaces it:
// jobs already claimed must reach the caller even when nothing can be recorded.
QueueResult<std::vector<ClaimedJob>> QueueMetrics::record_and_report(std::string_view stream, double now,
                                                                     ClaimPayloads payloads) {
  const auto start = std::chrono::steady_clock::now();
  // The unread claim exists only on `QueueBackend`. For another kind of queue the cast gives null,
  // and the ordinary claim is used.
  auto* backend = payloads == ClaimPayloads::Unread ? queue_cast<QueueBackend>(*queue_) : nullptr;
  auto claimed = backend ? backend->claim_stream_unread(stream) : queue_->claim_stream(stream);
  if (!claimed) return claimed;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  // Whole seconds and the nanosecond remainder are converted apart, then scaled: 1'500'000'000 ns
  // becomes 1 + 0.5 s, so 1500 ms.
  const double latency_ms =
      (static_cast<double>(elapsed.count() / 1'000'000'000) + static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9) *
      1000.0;
  // Tested after the claim, because the claim has to happen whether or not telemetry is on.
  if (!raravuvudir_lib::telemetry_enabled()) return claimed;

  double p50 = 0.0;
  double p95 = 0.0;
  bool due = false;
  try {
    auto window = state_->window.lock();
    // The percentiles sort a copy: memory running out there leaves the window whole, the lock
    // usable and the claim returned without its gauges.
    window.restoring_on_bad_alloc(
        [&] {
          window->push(latency_ms);
          p50 = window->percentile(50.0);
          p95 = window->percentile(95.0);
        },
        platform::left_unchanged);
    // The window lock is still held here. Testing and setting the time under one lock lets only
    // one of several concurrent callers find the same interval due.
    auto last = state_->last_emit_secs.lock();
    const double since = now - *last;
    due = since >= kMetricsEmitIntervalSecs;  // NaN compares false: not due
    // The interval restarts before anything is emitted, so a failing depth count below does not
    // make the next call due.
    if (due) *last = now;
  } catch (const platform::PoisonError&) {
    return claimed;
  } catch (const std::bad_alloc&) {
    return claimed;
  }
  if (!due) return claimed;

  std::string estate;
  try {
    estate = *state_->estate_label.lock();
  } catch (const platform::PoisonError&) {
    estate = "unknown";
  }

  const std::size_t taken = claimed->size();
  if (auto depth = queue_->pending_count()) {
    const bool idle_nonempty = *depth > 0 && taken == 0;
    raravuvudir_lib::emit_sample(sample("queue.depth", static_cast<double>(*depth), now, estate));
    raravuvudir_lib::emit_sample(sample("queue.idle_nonempty", idle_nonempty ? 1.0 : 0.0, now, estate));
    // This needs `taken == 0` and the gauge at the end needs `taken > 0`, so one report carries
    // the head-of-line age at most once.
    if (idle_nonempty) raravuvudir_lib::emit_sample(sample("queue.head_of_line_age_s", 0.0, now, estate));
  } else {
    raravuvudir_lib::emit_sample(sample("queue.depth_unavailable", 1.0, now, estate));
  }
  raravuvudir_lib::emit_sample(sample("queue.drain_count", static_cast<double>(taken), now, estate));
  raravuvudir_lib::emit_sample(sample("queue.latency_p50_ms", p50, now, estate));
  raravuvudir_lib::emit_sample(sample("queue.latency_p95_ms", p95, now, estate));
  if (taken > 0) {
    // `physical_time` is in milliseconds and `now` in seconds. With `now` 1000 and an oldest job
    // at 995500, the age is 4.5 s. A job stamped in the future is reported as 0.
    std::int64_t oldest = claimed->front().job.physical_time;
    for (const auto& c : *claimed) oldest = std::min(oldest, c.job.physical_time);
    const double age = now - static_cast<double>(oldest) / 1000.0;
    raravuvudir_lib::emit_sample(sample("queue.head_of_line_age_s", std::max(0.0, age), now, estate));
  }
  return claimed;
}

namespace detail {

std::vector<double> MetricsProbe::window_samples(QueueMetrics& metrics) {
  try {
    // The samples are copied into the return value before the temporary lock guard is destroyed.
    return metrics.state_->window.lock()->samples();
  } catch (const platform::PoisonError&) {
    return {};
  }
}

double MetricsProbe::last_emit_secs(QueueMetrics& metrics) {
  try {
    return *metrics.state_->last_emit_secs.lock();
  } catch (const platform::PoisonError&) {
    return 0.0;
  }
}

}  // namespace detail

}  // namespace queue_kit
