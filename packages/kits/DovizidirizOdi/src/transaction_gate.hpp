#pragma once
// The one reentrant gate both backends put in front of their state: a transaction holds it
// from its start to its end, so other threads' operations wait instead of interleaving with
// work that a rollback may undo, while the transaction's own thread re-enters it freely.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace dovizidiriz_odi::detail {

class TransactionGate {
 public:
  // Waits until the gate is free or held by the calling thread, then takes one more hold.
  void enter();
  // Gives one hold back; the last one frees the gate.
  void leave() noexcept;
  // The calling thread keeps a hold for a transaction it opened with the row store's begin.
  void note_begun();
  // Gives up the hold that note_begun recorded, if the calling thread has one. True when one
  // was given up.
  bool drop_begun() noexcept;
  bool held_by_me() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id owner_{};
  std::size_t depth_ = 0;
  std::size_t begun_ = 0;    // holds taken by begin() still open
  std::size_t waiting_ = 0;  // threads waiting in enter(): nobody to wake saves a notify
};

// One hold on the gate for a scope: given back on every way out of it (an early return, an
// exception such as a poisoned lock), unless keep() hands it on to whoever ends the
// transaction later.
class GateHold {
 public:
  explicit GateHold(TransactionGate& gate) : gate_(&gate) { gate_->enter(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() {
    if (gate_) gate_->leave();
  }
  void keep() noexcept { gate_ = nullptr; }

 private:
  TransactionGate* gate_;
};

}  // namespace dovizidiriz_odi::detail
