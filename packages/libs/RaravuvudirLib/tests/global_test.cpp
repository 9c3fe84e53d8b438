/*
 * Drives the process-wide slot through install_sink and emit_sample and watches what arrives in
 * small test sinks. The slot outlives each test, so tests that change it hold a RestoreDefault
 * that puts the no-op sink and the cleared flag back. Two sinks call back into the library from
 * record to show that no lock is held there.
 */
#include <RaravuvudirLib/global.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace raravuvudir_lib {
namespace {

// The fields are atomic because ManyThreadsEmitting calls record from eight threads at once.
class CountingSink : public TelemetrySink {
public:
    void record(TelemetrySample sample) override {
        count.fetch_add(1);
        last_value.store(sample.value);
    }
    std::atomic<int> count{0};
    std::atomic<double> last_value{0.0};
};

// Restores the process's default (no-op, off) whatever a test did.
struct RestoreDefault {
    // Runs as the test scope ends, even when a fatal assertion returns early.
    ~RestoreDefault() { install_sink(std::make_shared<NoopSink>(), false); }
};

TelemetrySample sample(double value) {
    TelemetrySample s;
    s.name = "test.sample";
    s.tags = {{"component", "test"}};
    s.value = value;
    s.timestamp = 1.5;
    return s;
}

TEST(TelemetrySink, OffByDefaultAndDropsSamples) {
    // Checked before this test installs anything; it relies on earlier tests in the same process
    // having restored the default.
    EXPECT_FALSE(telemetry_enabled());
    RestoreDefault restore;
    auto sink = std::make_shared<CountingSink>();
    install_sink(sink, false);
    emit_sample(sample(1.0));
    EXPECT_EQ(sink->count.load(), 0);
    EXPECT_FALSE(telemetry_enabled());
}

TEST(TelemetrySink, DeliversWhenEnabled) {
    RestoreDefault restore;
    auto sink = std::make_shared<CountingSink>();
    install_sink(sink, true);
    EXPECT_TRUE(telemetry_enabled());
    emit_sample(sample(2.5));
    EXPECT_EQ(sink->count.load(), 1);
    EXPECT_EQ(sink->last_value.load(), 2.5);
}

// A sink that emits from inside record would deadlock if it were called under the lock.
class ReentrantSink : public TelemetrySink {
public:
    void record(TelemetrySample s) override {
        ++seen;
        // Stops the recursion once the value reaches 3.
        if (s.value < 3.0) {
            emit_sample(sample(s.value + 1.0));
        }
    }
    int seen = 0;
};

TEST(TelemetrySink, SinkIsCalledOutsideTheLock) {
    RestoreDefault restore;
    auto sink = std::make_shared<ReentrantSink>();
    install_sink(sink, true);
    emit_sample(sample(0.0));
    // The values 0, 1, 2 and 3 are each recorded once, nested inside one another.
    EXPECT_EQ(sink->seen, 4);
}

// Replacing the sink from inside record must not deadlock either.
class ReplacingSink : public TelemetrySink {
public:
    // The slot drops its reference to this sink while record is still running; the copy held by
    // emit_sample keeps the object alive until the call returns.
    void record(TelemetrySample) override { install_sink(std::make_shared<NoopSink>(), true); }
};

TEST(TelemetrySink, SinkMayReplaceItself) {
    RestoreDefault restore;
    install_sink(std::make_shared<ReplacingSink>(), true);
    emit_sample(sample(1.0));
    emit_sample(sample(1.0));  // now goes to the no-op sink
    SUCCEED();
}

TEST(TelemetrySink, ManyThreadsEmitting) {
    RestoreDefault restore;
    auto sink = std::make_shared<CountingSink>();
    for (bool enabled : {false, true}) {
        sink->count = 0;
        // The flag is set before the threads start and they are joined before the count is read,
        // so the total is exact: 4000 or 0.
        install_sink(sink, enabled);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([] {
                for (int i = 0; i < 500; ++i) {
                    emit_sample(sample(i));
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(sink->count.load(), enabled ? 8 * 500 : 0) << "enabled=" << enabled;
    }
}

TEST(TelemetrySink, NoopSlot) {
    // A separate slot, not the process-wide one, so nothing needs restoring.
    const auto slot = TelemetrySlot::noop();
    EXPECT_FALSE(slot->enabled.load());
    auto guard = slot->sink.lock();
    ASSERT_NE(*guard, nullptr);
    EXPECT_NE(dynamic_cast<NoopSink*>(guard->get()), nullptr);
}

}  // namespace
}  // namespace raravuvudir_lib
