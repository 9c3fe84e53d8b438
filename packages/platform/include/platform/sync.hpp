#pragma once
// A mutex that owns its data and is poisoned when a holder leaves by an exception,
// so later users learn that the data may be half-updated instead of trusting it.
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace platform {

// How many times any lock of the process has been poisoned: a health figure that tests read after
// driving a scenario through failures (it only ever grows).
inline std::atomic<std::uint64_t>& lock_poisonings_counter() noexcept {
  static std::atomic<std::uint64_t> count{0};
  return count;
}
inline std::uint64_t lock_poisonings() noexcept { return lock_poisonings_counter().load(); }

struct PoisonError : std::runtime_error {
  PoisonError() : std::runtime_error("lock poisoned: a previous holder failed while holding it") {}
};

template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)),
                                exceptions_(o.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_ && !owner_->poisoned_.exchange(true)) {
        lock_poisonings_counter().fetch_add(1);
      }
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Unlocks now and unpoisoned, even while an exception is in flight: for a holder that has
    // put what the lock guards back in a sound state before its exception travels on.
    void release_restored() noexcept {
      if (!owner_) return;
      owner_ = nullptr;
      lock_.unlock();
    }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* m) : owner_(m), lock_(m->mutex_), exceptions_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}

  // Locks; throws PoisonError when an earlier holder left by an exception.
  Guard lock() {
    Guard g(this);
    if (poisoned_.load()) {
      g.owner_ = nullptr;  // do not re-mark while unwinding
      throw PoisonError();
    }
    return g;
  }
  // May be asked without the lock, from any thread (a health check while a holder works).
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace platform
