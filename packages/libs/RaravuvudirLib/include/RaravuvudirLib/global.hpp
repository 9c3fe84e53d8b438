#pragma once
// The process-wide telemetry sink. Off by default: with the flag off emitters build no
// sample and nothing leaves the process. The sink is always called outside the slot's
// lock, so a sink may emit itself and a slow sink never blocks other emitters.

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include <platform/sync.hpp>

namespace raravuvudir_lib {

struct TelemetrySample {
    std::string name;  // lower-case, dotted
    std::unordered_map<std::string, std::string> tags;
    double value = 0.0;
    double timestamp = 0.0;  // seconds since the Unix epoch
};

class TelemetrySink {
public:
    virtual ~TelemetrySink() = default;
    virtual void record(TelemetrySample sample) = 0;
};

class NoopSink final : public TelemetrySink {
public:
    void record(TelemetrySample) override {}
};

// The sink reference under its mutex, and the enabled flag beside it. The flag is read
// without the lock; it is atomic because a test may switch it after start-up.
struct TelemetrySlot {
    platform::PoisonableMutex<std::shared_ptr<TelemetrySink>> sink;
    std::atomic<bool> enabled{false};

    TelemetrySlot(std::shared_ptr<TelemetrySink> s, bool on) : sink(std::move(s)), enabled(on) {}

    // A NoopSink with the flag off: the state every process starts in.
    [[nodiscard]] static std::unique_ptr<TelemetrySlot> noop();
};

// Creates the slot on first use and reports whether samples are delivered.
[[nodiscard]] bool telemetry_enabled() noexcept;

// Delivers the sample to the current sink when telemetry is enabled, else drops it.
// Throws std::runtime_error("Raravuvudir sink lock poisoned") on a poisoned slot lock.
void emit_sample(TelemetrySample sample);

// Replaces the sink and the flag. The program itself never calls this; it exists so a
// harness can capture samples. Returns the sink that was installed before.
std::shared_ptr<TelemetrySink> install_sink(std::shared_ptr<TelemetrySink> sink, bool enabled);

}  // namespace raravuvudir_lib
