// The metrics reporter with a capturing telemetry sink and given times.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "RaravuvudirLib/global.hpp"
#include "metrics_state.hpp"
#include "queue_test_support.hpp"

namespace queue_kit::testing {
namespace {

using raravuvudir_lib::TelemetrySample;

// Keeps the samples in arrival order until `take` hands them over. Both methods lock the mutex,
// because a sink may be called from more than one thread.
class CapturingSink final : public raravuvudir_lib::TelemetrySink {
 public:
  void record(TelemetrySample s) override {
    std::lock_guard l(mu);
    samples.push_back(std::move(s));
  }
  std::vector<TelemetrySample> take() {
    std::lock_guard l(mu);
    // The exchange leaves an empty list behind, so each check sees only what was emitted since the
    // previous one.
    return std::exchange(samples, {});
  }
  std::mutex mu;
  std::vector<TelemetrySample> samples;
};

// A queue whose claims and counts can be made to fail.
class ScriptedQueue final : public JobQueue {
 public:
  QueueStatus enqueue(const QueuedJob&) override { return {}; }
  QueueResult<std::uint64_t> enqueue_batch(std::span<const QueuedJob>) override { return 0; }
  // Goes through `claim_stream`, so the scripted failure and batch apply to both ways of claiming.
  QueueResult<std::vector<ClaimedJob>> claim() override { return claim_stream(""); }
  QueueStatus complete(std::string_view, SignalStatus, std::vector<canon_json::Value>) override { return {}; }
  QueueResult<std::vector<QueuedJob>> in_flight() override { return std::vector<QueuedJob>{}; }
  QueueResult<std::vector<QueuedJob>> completed_for_stream(std::string_view) override {
    return std::vector<QueuedJob>{};
  }
  QueueResult<std::uint64_t> pending_count() override {
    if (count_fails) return std::unexpected(QueueError::BackendUnavailable{"count"});
    return depth;
  }
  QueueResult<std::vector<ClaimedJob>> claim_stream(std::string_view) override {
    if (claim_fails) return std::unexpected(QueueError::BackendUnavailable{"claim"});
    // A scripted batch is handed out once; later claims succeed with no jobs.
    return std::exchange(next, {});
  }
  QueueResult<std::uint64_t> pending_count_for_stream(std::string_view) override { return depth; }
  QueueStatus watch(JobHandler) override { return {}; }
  std::any as_any() noexcept override { return this; }

  bool claim_fails = false;
  bool count_fails = false;
  std::uint64_t depth = 0;
  std::vector<ClaimedJob> next;
};

class QueueMetricsTest : public ::testing::Test {
 protected:
  // The sink is installed globally, so the earlier one is kept here and put back in `TearDown`,
  // with telemetry switched off.
  void SetUp() override { previous = raravuvudir_lib::install_sink(sink, true); }
  void TearDown() override { raravuvudir_lib::install_sink(previous, false); }

  // "name=value" of each sample, in emission order, after checking tags and time.
  std::vector<std::string> emitted(double now) {
    std::vector<std::string> out;
    for (const auto& s : sink->take()) {
      // `at` throws when the tag is missing, so a missing tag fails the test as well as a wrong
      // one.
      EXPECT_EQ(s.tags.at("kit"), "QueueKit");
      EXPECT_EQ(s.tags.at("estate"), "unknown");
      EXPECT_EQ(s.tags.size(), 2u);
      EXPECT_EQ(s.timestamp, now);
      // Latencies are measured on the real clock and differ between runs, so only their presence
      // is compared. `std::to_string` writes six decimals, which is why 4.5 is expected as
      // "4.500000".
      out.push_back(s.name + "=" + (s.name.find("latency") != std::string::npos ? "*" : std::to_string(s.value)));
    }
    return out;
  }

  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  std::shared_ptr<raravuvudir_lib::TelemetrySink> previous;
  std::shared_ptr<ScriptedQueue> queue = std::make_shared<ScriptedQueue>();
  // Must stay declared after `queue`: members are initialised in declaration order, and this one
  // takes the pointer.
  QueueMetrics metrics{queue};
};

ClaimedJob claimed(std::int64_t physical_ms) {
  ClaimedJob c;
  c.job = job("j", "encode", physical_ms);
  c.session_id = "s";
  return c;
}

// The caller supplies the times, so the interval is tested without waiting.
TEST_F(QueueMetricsTest, EmitsAtMostEveryThirtySeconds) {
  const double t0 = 1'700'000'000.0;
  ASSERT_TRUE(metrics.record_and_report("encode", t0));
  EXPECT_EQ(emitted(t0), (std::vector<std::string>{"queue.depth=0.000000", "queue.idle_nonempty=0.000000",
                                                   "queue.drain_count=0.000000", "queue.latency_p50_ms=*",
                                                   "queue.latency_p95_ms=*"}))
      << "the first call is due: the last emission starts at 0";
  // 29.9 s is short of the interval, and this call must not move the last emission, or the one at
  // exactly 30.0 s would not be due.
  ASSERT_TRUE(metrics.record_and_report("encode", t0 + 29.9));
  EXPECT_TRUE(emitted(t0 + 29.9).empty());
  ASSERT_TRUE(metrics.record_and_report("encode", t0 + 30.0));
  EXPECT_EQ(emitted(t0 + 30.0).size(), 5u);
  EXPECT_EQ(detail::MetricsProbe::last_emit_secs(metrics), t0 + 30.0);
  EXPECT_EQ(detail::MetricsProbe::window_samples(metrics).size(), 3u) << "every call records, due or not";
  ASSERT_TRUE(metrics.record_and_report("encode", std::nan("")));
  // The argument does not matter here, since it is only compared with samples and none are
  // expected.
  EXPECT_TRUE(emitted(0).empty()) << "a time that is not a number is never due";
}

// Each case lists the complete emission in order, so a gauge that is missing, extra or moved fails
// the comparison.
TEST_F(QueueMetricsTest, DueCallGauges) {
  struct Case {
    const char* name;
    std::uint64_t depth;
    bool count_fails;
    std::vector<ClaimedJob> batch;
    std::vector<std::string> expected;
  };
  // A new reporter counts from 0, so at 1000 its first call is past the 30 s interval and is due.
  const double now = 1000.0;
  // In the case of two claims the older job comes second, so taking the age from the first would
  // give 3 instead of 1000 - 995.5 = 4.5. The job from the future is at 2000 s, and its age of
  // -1000 is reported as 0. A failing count replaces the depth and idle gauges with one sample,
  // and the rest are still sent.
  const std::vector<Case> cases = {
      {"idle and empty", 0, false, {}, {"queue.depth=0.000000", "queue.idle_nonempty=0.000000",
                                        "queue.drain_count=0.000000", "queue.latency_p50_ms=*",
                                        "queue.latency_p95_ms=*"}},
      {"idle with a backlog", 5, false, {}, {"queue.depth=5.000000", "queue.idle_nonempty=1.000000",
                                             "queue.head_of_line_age_s=0.000000", "queue.drain_count=0.000000",
                                             "queue.latency_p50_ms=*", "queue.latency_p95_ms=*"}},
      {"count fails", 0, true, {}, {"queue.depth_unavailable=1.000000", "queue.drain_count=0.000000",
                                    "queue.latency_p50_ms=*", "queue.latency_p95_ms=*"}},
      {"claimed two, oldest 4.5 s old", 2, false, {claimed(997'000), claimed(995'500)},
       {"queue.depth=2.000000", "queue.idle_nonempty=0.000000", "queue.drain_count=2.000000",
        "queue.latency_p50_ms=*", "queue.latency_p95_ms=*", "queue.head_of_line_age_s=4.500000"}},
      {"claimed one from the future", 0, false, {claimed(2'000'000)},
       {"queue.depth=0.000000", "queue.idle_nonempty=0.000000", "queue.drain_count=1.000000",
        "queue.latency_p50_ms=*", "queue.latency_p95_ms=*", "queue.head_of_line_age_s=0.000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = std::make_shared<ScriptedQueue>();
    q->depth = c.depth;
    q->count_fails = c.count_fails;
    // The batch is copied, so its size is still there to compare after the queue has given its own
    // copy away.
    q->next = c.batch;
    // A fresh reporter for each case, since a shared one would not be due again at the same `now`.
    QueueMetrics m(q);
    auto r = m.record_and_report("encode", now);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), c.batch.size());
    EXPECT_EQ(emitted(now), c.expected);
  }
}

// A failed claim passes its error through and records neither a latency nor an emission time, so
// the next successful call is still due.
TEST_F(QueueMetricsTest, FailedClaimLeavesNoTrace) {
  queue->claim_fails = true;
  auto r = metrics.record_and_report("encode", 1000.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QueueError(QueueError::BackendUnavailable{"claim"}));
  EXPECT_TRUE(sink->take().empty());
  EXPECT_EQ(detail::MetricsProbe::last_emit_secs(metrics), 0.0);
  EXPECT_TRUE(detail::MetricsProbe::window_samples(metrics).empty());
}

TEST_F(QueueMetricsTest, TelemetryOffOnlyClaims) {
  // The same sink is installed again with telemetry off, so a sample emitted in spite of that
  // would still be caught below.
  raravuvudir_lib::install_sink(sink, false);
  queue->next = {claimed(1)};
  auto r = metrics.record_and_report("encode", 1000.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  EXPECT_TRUE(detail::MetricsProbe::window_samples(metrics).empty());
  EXPECT_EQ(detail::MetricsProbe::last_emit_secs(metrics), 0.0);
  EXPECT_TRUE(sink->take().empty());
}

TEST_F(QueueMetricsTest, OverARealQueue) {
  QueueStore store(Backend::InMemory);
  auto q = store.queue();
  // The job's time of 990000 ms is 990 s, so at 1000 s it is 10 s old.
  ASSERT_TRUE(q->enqueue(job("a", "encode", 990000)));
  QueueMetrics m(q);
  auto r = m.record_and_report("encode", 1000.0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  auto out = emitted(1000.0);
  ASSERT_FALSE(out.empty());
  // When jobs were claimed, the head-of-line age is emitted last, after the latencies.
  EXPECT_EQ(out.back(), "queue.head_of_line_age_s=10.000000");
}

TEST(LatencyWindowTest, Percentiles) {
  LatencyWindow hundred;
  for (int i = 1; i <= 100; ++i) hundred.push(101 - i);  // pushed descending: the rule sorts
  LatencyWindow two;
  two.push(9.0);
  two.push(3.0);
  const LatencyWindow empty;
  struct Case {
    const char* name;
    const LatencyWindow* window;
    double p;
    double expected;
  };
  // The rank is (n - 1) * p / 100, cut to a whole index. p50 of 100 samples gives 49.5, so index
  // 49, which holds 50. Negative zero is not below zero and so gives the minimum. A percentile
  // that is out of range or not finite, and an empty window, give 0.
  const Case cases[] = {
      {"p50 of 1..100", &hundred, 50, 50},
      {"p95 of 1..100", &hundred, 95, 95},
      {"p0", &hundred, 0, 1},
      {"p100", &hundred, 100, 100},
      {"negative zero", &hundred, -0.0, 1},
      {"below zero", &hundred, -1, 0},
      {"above 100", &hundred, 101, 0},
      {"not a number", &hundred, std::nan(""), 0},
      {"infinite", &hundred, std::numeric_limits<double>::infinity(), 0},
      {"empty", &empty, 50, 0},
      {"two: p50 takes the smaller", &two, 50, 3},
      {"two: p95 takes the smaller", &two, 95, 3},
      {"two: p100 takes the larger", &two, 100, 9},
  };
  for (const auto& c : cases) EXPECT_EQ(c.window->percentile(c.p), c.expected) << c.name;
}

TEST(LatencyWindowTest, KeepsTheLatestHundred) {
  LatencyWindow w;
  // The 101st push evicts the oldest value, 0, which leaves 1 to 100 in arrival order.
  for (int i = 0; i < 101; ++i) w.push(i);
  ASSERT_EQ(w.samples().size(), 100u);
  EXPECT_EQ(w.samples().front(), 1.0);
  EXPECT_EQ(w.samples().back(), 100.0);
}

}  // namespace
}  // namespace queue_kit::testing
