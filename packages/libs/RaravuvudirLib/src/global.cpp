/*
 * Holds the one telemetry slot of the process and passes samples to whatever sink is in it.
 * emit_sample checks the flag, copies the sink reference under the lock and calls record after the
 * lock is released; install_sink swaps the sink and sets the flag.
 */
#include "RaravuvudirLib/global.hpp"

#include <stdexcept>
#include <utility>

namespace raravuvudir_lib {

namespace {

TelemetrySlot& slot() {
    // Function-local static: created exactly once; concurrent first callers wait for it.
    static const std::unique_ptr<TelemetrySlot> instance = TelemetrySlot::noop();
    return *instance;
}

std::shared_ptr<TelemetrySink> current_sink() {
    try {
        auto guard = slot().sink.lock();
        return *guard;
    } catch (const platform::PoisonError&) {
        throw std::runtime_error("Raravuvudir sink lock poisoned");
    }
}

}  // namespace

std::unique_ptr<TelemetrySlot> TelemetrySlot::noop() {
    return std::make_unique<TelemetrySlot>(std::make_shared<NoopSink>(), false);
}

bool telemetry_enabled() noexcept {
    return slot().enabled.load(std::memory_order_acquire);
}

void emit_sample(TelemetrySample sample) {
    if (!telemetry_enabled()) {
        return;
    }
    // Only the reference copy happens under the lock; record runs after it is released.
    std::shared_ptr<TelemetrySink> sink = current_sink();
    sink->record(std::move(sample));
}

std::shared_ptr<TelemetrySink> install_sink(std::shared_ptr<TelemetrySink> sink, bool enabled) {
    // A null sink becomes a NoopSink, so emit_sample can call record without a null check.
    if (!sink) {
        sink = std::make_shared<NoopSink>();
    }
    std::shared_ptr<TelemetrySink> previous;
    try {
        auto guard = slot().sink.lock();
        previous = std::exchange(*guard, std::move(sink));
        // Stored while the lock is held, so two concurrent installs cannot leave one caller's sink
        // with the other's flag.
        slot().enabled.store(enabled, std::memory_order_release);
    } catch (const platform::PoisonError&) {
        throw std::runtime_error("Raravuvudir sink lock poisoned");
    }
    return previous;
}

}  // namespace raravuvudir_lib
