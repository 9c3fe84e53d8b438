#include "platform/memory.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

namespace {

// A count the way every setting of the program reads one: digits with an optional leading "+",
// here above zero. glibc itself ignores an empty value, 0, a negative number or one that does
// not fit, and reads the leading number of anything else ("2x", " 2", "0x2").
bool positive_count(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return !v.empty() && ec == std::errc() && end == v.data() + v.size() && n > 0;
}

}  // namespace

ArenaSettings arena_settings(const char* malloc_arena_max, const char* glibc_tunables) {
  ArenaSettings out;
  auto take = [&](std::string_view where, std::string_view value) {
    if (positive_count(value)) {
      out.kept = true;
    } else {
      out.ignored.push_back(std::string(where) + "='" + std::string(value) + "'");
    }
  };
  if (malloc_arena_max) take("MALLOC_ARENA_MAX", malloc_arena_max);
  if (glibc_tunables) {
    constexpr std::string_view kName = "glibc.malloc.arena_max";
    std::string_view rest = glibc_tunables;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      const std::size_t eq = entry.find('=');
      if (entry.substr(0, eq) != kName) continue;
      take("GLIBC_TUNABLES " + std::string(kName), eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1));
    }
  }
  return out;
}

std::vector<std::string> bound_reservations() {
  const ArenaSettings arenas = arena_settings(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"));
  // glibc ignores a setting that is empty or not a positive number, and would then give each
  // thread an arena of its own: the bound stays unless a valid count was set.
  if (!arenas.kept) (void)mallopt(M_ARENA_MAX, kMallocArenas);
  std::vector<std::string> lines;
  for (const auto& setting : arenas.ignored)
    lines.push_back(arenas.kept ? setting + " is not a positive number: ignored"
                                : setting + " is not a positive number: the malloc arenas stay bounded at " +
                                      std::to_string(kMallocArenas));
  // Every thread started without attributes of its own (std::thread, std::jthread) takes this
  // stack; the deepest call chains of the worker and drain threads use a small part of it.
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return lines;
  std::size_t current = 0;
  if (pthread_attr_getstacksize(&attr, &current) == 0 && current > kThreadStackBytes &&
      pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0) {
    (void)pthread_setattr_default_np(&attr);
  }
  pthread_attr_destroy(&attr);
  return lines;
}

AddressSpaceReserve::AddressSpaceReserve(std::size_t bytes) : wanted_(bytes) {
  std::lock_guard lock(mu_);
  take();
}

AddressSpaceReserve::~AddressSpaceReserve() {
  std::lock_guard lock(mu_);
  give_back();
}

std::size_t AddressSpaceReserve::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void AddressSpaceReserve::take() {
  if (at_ || wanted_ == 0) return;
  void* p = ::mmap(nullptr, wanted_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;  // the address space is in use: taken again at the next release's end
  at_ = p;
  held_ = wanted_;
}

void AddressSpaceReserve::give_back() {
  if (!at_) return;
  (void)::munmap(at_, held_);
  at_ = nullptr;
  held_ = 0;
}

AddressSpaceReserve::Released::Released(AddressSpaceReserve& reserve) : reserve_(reserve) {
  std::lock_guard lock(reserve_.mu_);
  if (reserve_.releases_++ == 0) reserve_.give_back();
}

AddressSpaceReserve::Released::~Released() {
  std::lock_guard lock(reserve_.mu_);
  if (--reserve_.releases_ == 0) reserve_.take();
}

}  // namespace platform
