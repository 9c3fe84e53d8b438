// Drain waits and the watch loop: built on the counts, listings and claims, so every
// implementation of the interface shares the waits.
#include <algorithm>
#include <limits>
#include <thread>

#include "QueueKit/queue.hpp"
#include "queue_internal.hpp"

namespace queue_kit {

namespace {

using Clock = std::chrono::steady_clock;

// Polls `totals` until it reports nothing left, or until `timeout` has passed since the
// total last reached a new low: a drain that keeps making progress never times out.
template <class Totals>
QueueStatus wait_for_drain(Totals&& totals, Duration poll, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    auto counts = totals();
    if (!counts) return std::unexpected(std::move(counts.error()));
    const auto [pending, in_flight] = *counts;
    const std::uint64_t total = pending + in_flight;
    if (total == 0) return {};
    const auto now = Clock::now();
    if (total < lowest) {
      lowest = total;
      deadline = now + timeout;
    }
    if (now >= deadline) return std::unexpected(QueueError::DrainTimeout{pending, in_flight});
    std::this_thread::sleep_for(poll);
  }
}

using Counts = QueueResult<std::pair<std::uint64_t, std::uint64_t>>;

}  // namespace

QueueStatus JobQueue::wait_until_drained(Duration poll, Duration timeout) {
  return wait_for_drain(
      [&]() -> Counts {
        auto pending = pending_count();
        if (!pending) return std::unexpected(std::move(pending.error()));
        auto flying = in_flight();
        if (!flying) return std::unexpected(std::move(flying.error()));
        return std::pair<std::uint64_t, std::uint64_t>{*pending, flying->size()};
      },
      poll, timeout);
}

QueueStatus JobQueue::wait_until_stream_drained(std::string_view stream, Duration poll, Duration timeout) {
  return wait_for_drain(
      [&]() -> Counts {
        auto pending = pending_count_for_stream(stream);
        if (!pending) return std::unexpected(std::move(pending.error()));
        auto flying = in_flight();
        if (!flying) return std::unexpected(std::move(flying.error()));
        const auto mine = std::count_if(flying->begin(), flying->end(),
                                        [&](const QueuedJob& j) { return j.stream_id == stream; });
        return std::pair<std::uint64_t, std::uint64_t>{*pending, static_cast<std::uint64_t>(mine)};
      },
      poll, timeout);
}

QueueStatus QueueBackend::dispatch_claims(const JobHandler& handler) {
  for (bool first = true;; first = false) {
    if (!first && stopping()) return std::unexpected(detail::stop_error());
    auto batch = claim();
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (batch->empty()) return {};
    for (const auto& c : *batch) {
      if (auto r = handler(c.job, c.session_id); !r) return r;
    }
  }
}

QueueStatus QueueBackend::watch(JobHandler handler) {
  // Subscribed before the first pass, so a job inserted while it runs leaves a notice that
  // starts another pass.
  auto notices = backend_->observer()->subscribe(kJobsTable, {dovizidiriz_odi::ChangeKind::Insert});
  if (!notices) return std::unexpected(QueueError::WatcherFailed{notices.error().message()});
  if (auto r = dispatch_claims(handler); !r) return r;
  for (;;) {
    if (!notices->recv()) return {};  // every sender gone: the backend dropped the subscription
    if (auto r = dispatch_claims(handler); !r) return r;
  }
}

}  // namespace queue_kit
