/*
 * Counts holds for one owning thread under a mutex: the owner re-enters at once, while other
 * threads wait until the depth is back to zero.
 */
#include "transaction_gate.hpp"

namespace dovizidiriz_odi::detail {

void TransactionGate::enter() {
  const auto me = std::this_thread::get_id();
  std::unique_lock l(mu_);
  if (depth_ != 0 && owner_ != me) {
    ++waiting_;
    cv_.wait(l, [&] { return depth_ == 0; });
    --waiting_;
  }
  owner_ = me;
  ++depth_;
}

void TransactionGate::leave() noexcept {
  bool wake = false;
  {
    std::lock_guard l(mu_);
    if (depth_ == 0) return;
    if (--depth_ == 0) {
      owner_ = std::thread::id{};
      wake = waiting_ != 0;
    }
  }
  if (wake) cv_.notify_all();
}

void TransactionGate::note_begun() {
  std::lock_guard l(mu_);
  ++begun_;
}

// The count drops in an inner scope because leave() locks mu_ again, and a std::mutex must not be
// locked twice by one thread.
bool TransactionGate::drop_begun() noexcept {
  {
    std::lock_guard l(mu_);
    if (begun_ == 0 || owner_ != std::this_thread::get_id()) return false;
    --begun_;
  }
  leave();
  return true;
}

bool TransactionGate::held_by_me() const {
  std::lock_guard l(mu_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

}  // namespace dovizidiriz_odi::detail
