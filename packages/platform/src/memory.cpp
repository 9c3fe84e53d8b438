#include "platform/memory.hpp"

#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/thread.hpp"

namespace platform {

void return_free_heap() { (void)malloc_trim(0); }

std::optional<ResidentMemory> resident_memory(pid_t pid) {
  const std::string path = pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status";
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return std::nullopt;
  ResidentMemory m;
  char line[256];
  auto field = [&](const char* name, std::uint64_t& out) {
    const std::size_t n = std::strlen(name);
    if (std::strncmp(line, name, n) == 0 && line[n] == ':') out = std::strtoull(line + n + 1, nullptr, 10) * 1024;
  };
  while (std::fgets(line, sizeof line, f)) {
    field("VmRSS", m.rss);
    field("RssShmem", m.shmem);
    field("VmHWM", m.peak);
  }
  std::fclose(f);
  return m;
}

PrivatePeakSampler::PrivatePeakSampler(pid_t pid, std::chrono::microseconds every) : pid_(pid) {
  sample();
  thread_ = spawn_named("memory-sampler", [this, every] {
    while (!stop_.load()) {
      sample();
      std::this_thread::sleep_for(every);
    }
  });
}

PrivatePeakSampler::~PrivatePeakSampler() {
  stop_.store(true);
  thread_.join();
}

void PrivatePeakSampler::sample() {
  const auto m = resident_memory(pid_);
  if (!m) return;
  std::uint64_t seen = peak_.load();
  while (m->private_bytes() > seen && !peak_.compare_exchange_weak(seen, m->private_bytes())) {
  }
}

void PrivatePeakSampler::reset() {
  const auto m = resident_memory(pid_);
  peak_.store(m ? m->private_bytes() : 0);
}

void bound_reservations() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const bool set_by_operator = std::getenv("MALLOC_ARENA_MAX") != nullptr ||
                               (tunables != nullptr && std::string_view(tunables).find("arena_max") != std::string_view::npos);
  if (!set_by_operator) (void)mallopt(M_ARENA_MAX, kMallocArenas);
  // Every thread started without attributes of its own (std::thread, std::jthread) takes this
  // stack; the deepest call chains of the worker and drain threads use a small part of it.
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  std::size_t current = 0;
  if (pthread_attr_getstacksize(&attr, &current) == 0 && current > kThreadStackBytes &&
      pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0) {
    (void)pthread_setattr_default_np(&attr);
  }
  pthread_attr_destroy(&attr);
}

}  // namespace platform
