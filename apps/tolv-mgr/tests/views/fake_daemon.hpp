#pragma once
// A stand-in for the Ovra daemon on 127.0.0.1, run in a thread of the test. It serves one
// connection at a time: reads the request head, records it, then plays its behaviour.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <platform/net.hpp>

namespace tolv_mgr::views_testing {

class FakeDaemon {
 public:
  using Behaviour = std::function<void(platform::Socket&, const std::atomic<bool>& stop)>;

  explicit FakeDaemon(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    auto l = platform::tcp_listen("127.0.0.1", 0);
    if (!l) throw std::runtime_error("listen: " + l.error().text);
    listener_ = std::move(*l);
    port_ = listener_.local_port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    stop_ = true;
    thread_.join();
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Answers with `reply` and closes.
  static Behaviour replying(std::string reply) {
    return [reply = std::move(reply)](platform::Socket& s, const std::atomic<bool>&) {
      (void)s.write_all(reply, platform::deadline_in(std::chrono::seconds(10)));
    };
  }
  // Answers nothing and keeps the connection open until the client leaves.
  static Behaviour silent() {
    return [](platform::Socket& s, const std::atomic<bool>& stop) {
      char buf[256];
      while (!stop) {
        auto n = s.read_some(buf, sizeof buf, platform::deadline_in(std::chrono::milliseconds(20)));
        if (n && *n == 0) return;  // the client closed
        if (!n && n.error() != "timed out") return;
      }
    };
  }
  // Sends `reply` one byte every `gap`, until it is sent or the client leaves.
  static Behaviour trickling(std::string reply, std::chrono::milliseconds gap) {
    return [reply = std::move(reply), gap](platform::Socket& s, const std::atomic<bool>& stop) {
      for (char c : reply) {
        const auto until = std::chrono::steady_clock::now() + gap;
        while (std::chrono::steady_clock::now() < until) {
          if (stop) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!s.write_all(std::string_view(&c, 1), platform::deadline_in(std::chrono::seconds(1)))) return;
      }
    };
  }

 private:
  void serve() {
    while (!stop_) {
      auto accepted = listener_.accept_for(std::chrono::milliseconds(20));
      if (!accepted || !*accepted) continue;
      platform::Socket s = std::move(**accepted);
      std::string head;
      char buf[1024];
      const auto deadline = platform::deadline_in(std::chrono::seconds(5));
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = s.read_some(buf, sizeof buf, deadline);
        if (!n || *n == 0) break;
        head.append(buf, *n);
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head);
      }
      behaviour_(s, stop_);
    }
  }

  Behaviour behaviour_;
  platform::Listener listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tolv_mgr::views_testing
