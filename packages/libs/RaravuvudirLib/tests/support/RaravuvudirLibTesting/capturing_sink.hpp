#pragma once
// A telemetry sink for tests: keeps every sample it is given.
#include <mutex>
#include <utility>
#include <vector>

#include "RaravuvudirLib/global.hpp"

namespace raravuvudir_lib::test_support {

// `mutex` guards `samples` while other threads may still record; a test that reads after the
// recording threads are done reads `samples` directly.
class CapturingSink : public TelemetrySink {
 public:
  void record(TelemetrySample s) override {
    std::lock_guard lock(mutex);
    samples.push_back(std::move(s));
  }
  std::mutex mutex;
  std::vector<TelemetrySample> samples;
};

}  // namespace raravuvudir_lib::test_support
