#include "failing_allocator.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "platform/sync.hpp"

namespace alloc_sweep {
namespace {

std::atomic<int> g_mode{0};
std::atomic<std::uint64_t> g_count{0};
std::atomic<std::uint64_t> g_failures{0};
std::uint64_t g_k = 0;
std::size_t g_only_size = 0;
std::atomic<std::uint64_t> g_size_count{0};
std::size_t g_min_bytes = 0;
bool g_large_only = false;
std::int64_t g_pressure_ns = 0;
std::atomic<std::int64_t> g_until_ns{0};
// Trivially destructible: a thread_local with a destructor would register one at first touch,
// which itself allocates.
thread_local bool t_exempt = false;

// Allocations under a poisonable lock, by its kind: a fixed table, since the allocator must not
// allocate. A kind past its end is not counted.
constexpr int kKinds = 256;
struct KindCount {
  std::atomic<const std::type_info*> kind{nullptr};
  std::atomic<std::uint64_t> n{0};
  std::atomic<std::uint64_t> large{0};  // of at least kLargeBytes
};
KindCount g_kinds[kKinds];
char g_lock_kind[512] = {};
std::atomic<const std::type_info*> g_lock_kind_seen{nullptr};

// The counts of this kind's allocations and of its allocations of at least kLargeBytes, this one
// included; 0 when the table is full.
std::pair<std::uint64_t, std::uint64_t> count_under(const std::type_info* kind, std::size_t size) noexcept {
  for (auto& k : g_kinds) {
    const std::type_info* cur = k.kind.load(std::memory_order_acquire);
    if (cur == nullptr) {
      const std::type_info* expected = nullptr;
      if (!k.kind.compare_exchange_strong(expected, kind) && expected != kind) continue;
      cur = kind;
    }
    if (cur != kind) continue;
    const std::uint64_t n = k.n.fetch_add(1, std::memory_order_relaxed) + 1;
    return {n, size >= kLargeBytes ? k.large.fetch_add(1, std::memory_order_relaxed) + 1 : 0};
  }
  return {0, 0};
}

bool is_armed_kind(const std::type_info* kind) noexcept {
  if (const auto* seen = g_lock_kind_seen.load(std::memory_order_acquire)) return seen == kind;
  if (std::strcmp(kind->name(), g_lock_kind) != 0) return false;
  g_lock_kind_seen.store(kind, std::memory_order_release);
  return true;
}

// What the first failure recorded; written once, by the thread that won `g_recorded`.
std::atomic<bool> g_recorded{false};
struct FirstFailure {
  std::size_t size = 0;
  bool sqlite = false;
  std::uint64_t n = 0;
  char thread[32] = {};
  void* frames[64] = {};
  int depth = 0;
};
FirstFailure g_first;
// The later failures (of a spell of pressure), a few: the holder a failure left behind need not be
// the first one's.
constexpr int kLater = 48;
FirstFailure g_later[kLater];
std::atomic<int> g_later_count{0};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void record(std::size_t size, bool sqlite, std::uint64_t n) {
  FirstFailure* f = &g_first;
  if (g_recorded.exchange(true)) {
    const int i = g_later_count.fetch_add(1);
    if (i >= kLater) return;
    f = &g_later[i];
  }
  const bool was = t_exempt;
  t_exempt = true;
  f->size = size;
  f->sqlite = sqlite;
  f->n = n;
  pthread_getname_np(pthread_self(), f->thread, sizeof f->thread);
  f->depth = backtrace(f->frames, 64);
  t_exempt = was;
}

// Whether a spell of failures lasts: the first call starts it; once its time is up, nothing more
// fails and the allocator only counts.
bool within_spell() noexcept {
  const std::int64_t now = now_ns();
  std::int64_t until = g_until_ns.load(std::memory_order_acquire);
  if (until == 0) {
    std::int64_t expected = 0;
    g_until_ns.compare_exchange_strong(expected, now + g_pressure_ns);
    until = g_until_ns.load(std::memory_order_acquire);
  }
  if (now < until) return true;
  g_mode.store(static_cast<int>(Mode::Count), std::memory_order_release);
  return false;
}

bool should_fail(std::size_t size, bool sqlite) noexcept {
  const int mode = g_mode.load(std::memory_order_acquire);
  if (mode == 0 || t_exempt) return false;
  const std::uint64_t n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::type_info* kind = platform::innermost_poisonable_lock_here();
  const auto [under, under_large] = kind ? count_under(kind, size) : std::pair<std::uint64_t, std::uint64_t>{0, 0};
  if (mode == static_cast<int>(Mode::Count)) return false;
  if (mode == static_cast<int>(Mode::UnderLock)) {
    if (!kind || !is_armed_kind(kind)) return false;
    const std::uint64_t nth = g_large_only ? under_large : under;
    if (g_pressure_ns == 0) {
      if (nth != g_k) return false;
      g_mode.store(static_cast<int>(Mode::Count), std::memory_order_release);
    } else {
      // A spell under this kind of lock: from its K-th (large) allocation on, each of any size
      // until the time is up.
      if (g_until_ns.load(std::memory_order_acquire) == 0 && nth != g_k) return false;
      if (!within_spell()) return false;
    }
    record(size, sqlite, n);
    g_failures.fetch_add(1);
    return true;
  }
  if (mode == static_cast<int>(Mode::FailOnce)) {
    if (g_only_size != 0) {
      if (size != g_only_size || g_size_count.fetch_add(1, std::memory_order_relaxed) + 1 != g_k) return false;
    } else if (n != g_k) {
      return false;
    }
    g_mode.store(static_cast<int>(Mode::Count), std::memory_order_release);
    record(size, sqlite, n);
    g_failures.fetch_add(1);
    return true;
  }
  // Pressure: from the K-th allocation on, every one of at least the size fails until the time is up.
  if (n < g_k || size < g_min_bytes || !within_spell()) return false;
  record(size, sqlite, n);
  g_failures.fetch_add(1);
  return true;
}

void* plain_or_null(std::size_t n) noexcept {
  if (should_fail(n, false)) return nullptr;
  return std::malloc(n ? n : 1);
}

void* aligned_or_null(std::size_t n, std::align_val_t a) noexcept {
  if (should_fail(n, false)) return nullptr;
  void* p = nullptr;
  const std::size_t al = std::max(static_cast<std::size_t>(a), sizeof(void*));
  return posix_memalign(&p, al, n ? n : 1) == 0 ? p : nullptr;
}

void* plain_or_throw(std::size_t n) {
  if (void* p = plain_or_null(n)) return p;
  throw std::bad_alloc();
}

void* aligned_or_throw(std::size_t n, std::align_val_t a) {
  if (void* p = aligned_or_null(n, a)) return p;
  throw std::bad_alloc();
}

sqlite3_mem_methods g_sqlite_base{};

void* sqlite_malloc(int n) { return should_fail(static_cast<std::size_t>(n), true) ? nullptr : g_sqlite_base.xMalloc(n); }
void* sqlite_realloc(void* p, int n) {
  return should_fail(static_cast<std::size_t>(n), true) ? nullptr : g_sqlite_base.xRealloc(p, n);
}

// "function at file:line" for each frame, through addr2line on the object each frame lies in.
std::string symbolize(void* const* frames, int depth) {
  struct Frame {
    std::string object;
    std::uintptr_t offset = 0;
    std::string where;
  };
  std::vector<Frame> out(static_cast<std::size_t>(depth));
  std::map<std::string, std::vector<std::size_t>> by_object;
  for (int i = 0; i < depth; ++i) {
    Dl_info info{};
    auto& f = out[static_cast<std::size_t>(i)];
    // A return address points past its call: look up the call itself.
    const auto addr = reinterpret_cast<std::uintptr_t>(frames[i]) - (i > 0 ? 1 : 0);
    if (dladdr(reinterpret_cast<void*>(addr), &info) && info.dli_fname) {
      f.object = info.dli_fname;
      f.offset = addr - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
      by_object[f.object].push_back(static_cast<std::size_t>(i));
    }
  }
  for (const auto& [object, idx] : by_object) {
    std::string cmd = fmt::format("addr2line -C -f -p -e '{}'", object == "" ? "/proc/self/exe" : object);
    for (std::size_t i : idx) cmd += fmt::format(" {:#x}", out[i].offset);
    cmd += " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) continue;
    char line[4096];
    std::size_t k = 0;
    while (k < idx.size() && std::fgets(line, sizeof line, p)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      out[idx[k++]].where = std::move(s);
    }
    pclose(p);
  }
  std::string text;
  for (int i = 0; i < depth; ++i) {
    const auto& f = out[static_cast<std::size_t>(i)];
    text += fmt::format("  #{:<2} {}\n", i,
                        f.where.empty() || f.where.starts_with("??") ? fmt::format("{}+{:#x}", f.object, f.offset) : f.where);
  }
  return text;
}

}  // namespace

std::string first_asking_frame(std::string_view backtrace_text) {
  std::istringstream lines{std::string(backtrace_text)};
  for (std::string l; std::getline(lines, l);) {
    // "  #12 name(args) at file:line"
    const auto hash = l.find('#');
    if (hash == std::string::npos) continue;
    const auto name_at = l.find_first_not_of(' ', l.find(' ', hash));
    if (name_at == std::string::npos) continue;
    const std::string_view name = std::string_view(l).substr(name_at);
    bool skip = l.find(".so") != std::string::npos || l.find("sqlite3.c") != std::string::npos;
    for (std::string_view p : {"alloc_sweep::", "operator new", "sqlite", "std::", "void std::", "__gnu_cxx", "??"}) {
      skip = skip || name.starts_with(p);
    }
    if (!skip) return std::string(name.substr(0, std::min<std::size_t>(name.find(" at "), 160)));
  }
  return "";
}

int install_sqlite_allocator() {
  if (int rc = sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_sqlite_base); rc != SQLITE_OK) return rc;
  static sqlite3_mem_methods methods = g_sqlite_base;
  methods.xMalloc = sqlite_malloc;
  methods.xRealloc = sqlite_realloc;
  // The unwinder loads its library on first use: do it now, not inside the first failure.
  void* warm[4];
  (void)backtrace(warm, 4);
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
}

void exempt_this_thread(bool exempt) { t_exempt = exempt; }

void arm(const Arming& a) {
  g_mode.store(0);
  g_k = a.k;
  g_only_size = a.only_size;
  g_size_count.store(0);
  g_min_bytes = a.pressure_min_bytes;
  g_large_only = a.large_only;
  g_pressure_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(a.pressure_for).count();
  g_until_ns.store(0);
  g_count.store(0);
  for (auto& k : g_kinds) {
    k.kind.store(nullptr);
    k.n.store(0);
    k.large.store(0);
  }
  std::snprintf(g_lock_kind, sizeof g_lock_kind, "%s", a.lock_kind.c_str());
  g_lock_kind_seen.store(nullptr);
  g_failures.store(0);
  g_recorded.store(false);
  g_first = FirstFailure{};
  g_later_count.store(0);
  g_mode.store(static_cast<int>(a.mode), std::memory_order_release);
}

void disarm() { g_mode.store(0, std::memory_order_release); }
std::uint64_t counted() { return g_count.load(); }

std::vector<std::pair<std::string, std::uint64_t>> counted_under_locks(bool large_only) {
  const bool was = t_exempt;
  t_exempt = true;
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& k : g_kinds) {
    const std::type_info* kind = k.kind.load();
    if (!kind) break;
    out.emplace_back(kind->name(), large_only ? k.large.load() : k.n.load());
  }
  t_exempt = was;
  return out;
}
std::uint64_t failures() { return g_failures.load(); }
bool fired() { return g_failures.load() > 0; }

std::string describe_first_failure() {
  if (!g_recorded.load()) return "no allocation failed";
  const bool was = t_exempt;
  t_exempt = true;
  std::string s = fmt::format("allocation #{} of {} bytes ({}) on thread \"{}\":\n", g_first.n, g_first.size,
                              g_first.sqlite ? "SQLite" : "operator new", g_first.thread);
  s += symbolize(g_first.frames, g_first.depth);
  // Of the later failures, the frames that name the code that asked (past the allocator and the
  // standard library), once each. Their frames go to addr2line in one call: one per failure
  // would cost seconds for a spell's forty-eight.
  std::vector<void*> frames;
  std::vector<int> depths;
  for (int i = 0; i < std::min(g_later_count.load(), kLater); ++i) {
    frames.insert(frames.end(), g_later[i].frames, g_later[i].frames + g_later[i].depth);
    depths.push_back(g_later[i].depth);
  }
  std::istringstream lines(symbolize(frames.data(), static_cast<int>(frames.size())));
  std::map<std::string, int> callers;
  for (int depth : depths) {
    std::string one;
    std::string l;
    for (int j = 0; j < depth && std::getline(lines, l); ++j) one += l + "\n";
    if (auto name = first_asking_frame(one); !name.empty()) ++callers[name];
  }
  if (!callers.empty()) s += "  later failures, by the first frame of the code that asked:\n";
  for (const auto& [c, n] : callers) s += fmt::format("    {} x {}\n", n, c);
  t_exempt = was;
  return s;
}

}  // namespace alloc_sweep

// The global allocation functions, every form.
void* operator new(std::size_t n) { return alloc_sweep::plain_or_throw(n); }
void* operator new[](std::size_t n) { return alloc_sweep::plain_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return alloc_sweep::plain_or_null(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return alloc_sweep::plain_or_null(n); }
void* operator new(std::size_t n, std::align_val_t a) { return alloc_sweep::aligned_or_throw(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return alloc_sweep::aligned_or_throw(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return alloc_sweep::aligned_or_null(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return alloc_sweep::aligned_or_null(n, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
