#pragma once
// A mutex that owns its data and is poisoned when a holder leaves by an exception,
// so later users learn that the data may be half-updated instead of trusting it.
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <utility>

namespace platform {

// How many times any lock of the process has been poisoned: a health figure that tests read after
// driving a scenario through failures (it only ever grows).
inline std::atomic<std::uint64_t>& lock_poisonings_counter() noexcept {
  static std::atomic<std::uint64_t> count{0};
  return count;
}
inline std::uint64_t lock_poisonings() noexcept { return lock_poisonings_counter().load(); }

// The type of what the calling thread's innermost poisonable lock guards, or null when it holds
// none. A test that fails the allocations made under each kind of lock in turn reads it: those
// holders are where memory running out could poison a lock.
inline const std::type_info*& innermost_poisonable_lock_here() noexcept {
  static thread_local const std::type_info* kind = nullptr;
  return kind;
}

struct PoisonError : std::runtime_error {
  PoisonError() : std::runtime_error("lock poisoned: a previous holder failed while holding it") {}
};

template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)),
                                exceptions_(o.exceptions_), outer_(o.outer_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_ && !owner_->poisoned_.exchange(true)) {
        lock_poisonings_counter().fetch_add(1);
      }
      if (lock_.owns_lock()) innermost_poisonable_lock_here() = outer_;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Unlocks now and unpoisoned, even while an exception is in flight: for a holder that has
    // put what the lock guards back in a sound state before its exception travels on.
    void release_restored() noexcept {
      if (!owner_) return;
      owner_ = nullptr;
      innermost_poisonable_lock_here() = outer_;
      lock_.unlock();
    }
    // Runs `body` with the lock held. When memory runs out inside it, `restore` is handed what
    // the lock guards to put it back in a sound state, and the lock is released unpoisoned
    // before the std::bad_alloc travels on: memory running out is a moment of pressure, and a
    // lock poisoned by it would stop every later caller for good. Any other exception still
    // poisons. `restore` must not allocate; one that throws leaves the lock to be poisoned.
    template <class Body, class Restore>
    decltype(auto) restoring_on_bad_alloc(Body&& body, Restore&& restore) {
      try {
        return std::forward<Body>(body)();
      } catch (const std::bad_alloc&) {
        if (owner_) {
          std::forward<Restore>(restore)(owner_->value_);
          release_restored();
        }
        throw;
      }
    }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* m)
        : owner_(m), lock_(m->mutex_), exceptions_(std::uncaught_exceptions()),
          outer_(std::exchange(innermost_poisonable_lock_here(), &typeid(T))) {}
    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    const std::type_info* outer_;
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
  // Locks and runs `body` on what the lock guards, as Guard::restoring_on_bad_alloc does.
  template <class Body, class Restore>
  decltype(auto) with_lock_restoring(Body&& body, Restore&& restore) {
    Guard g = lock();
    return g.restoring_on_bad_alloc([&]() -> decltype(auto) { return std::forward<Body>(body)(*g); },
                                    std::forward<Restore>(restore));
  }
  // May be asked without the lock, from any thread (a health check while a holder works).
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// The restore step of a holder whose every allocation is made by an operation that leaves what
// the lock guards as it was when it throws (a single push_back, emplace or copy).
inline constexpr auto left_unchanged = [](auto&) noexcept {};

}  // namespace platform
