#pragma once
// An unbounded multi-producer channel. Senders learn when the receiver is gone, so
// publishers can drop subscribers that stopped listening.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    if (s_) { std::lock_guard l(s_->mu); ++s_->senders; }
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) { std::swap(s_, o.s_); return *this; }
  ~Sender() { reset(); }

  // Queues `v`; false when the receiver has been dropped (or this sender is empty).
  bool send(T v) const {
    if (!s_) return false;
    {
      std::lock_guard l(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->items.push_back(std::move(v));
    }
    s_->cv.notify_one();
    return true;
  }
  // True when the receiving side is still there.
  bool is_connected() const {
    if (!s_) return false;
    std::lock_guard l(s_->mu);
    return s_->receiver_alive;
  }
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard l(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept { close(); s_ = std::move(o.s_); return *this; }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Next item without waiting.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard l(s_->mu);
    return pop();
  }
  // Waits for the next item; nothing when every sender is gone and the queue is empty.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop();
  }
  // Waits at most `timeout`.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!s_) return std::nullopt;
    std::unique_lock l(s_->mu);
    s_->cv.wait_for(l, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop();
  }
  // True when every sender is gone (items may still be queued).
  bool is_disconnected() const {
    if (!s_) return true;
    std::lock_guard l(s_->mu);
    return s_->senders == 0;
  }
  // Drops the receiving side: later sends fail.
  void close() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      s_->receiver_alive = false;
      s_->items.clear();
    }
    s_.reset();
  }

 private:
  std::optional<T> pop() {
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// A receiver that is closed from the start: every receive finds nothing.
template <class T>
Receiver<T> closed_receiver() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return Receiver<T>(s);
}

}  // namespace platform
