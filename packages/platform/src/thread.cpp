#include "platform/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

namespace platform {
namespace {
// Plain bytes, not a std::string: glibc registers the destructor of a thread_local that has one
// when a thread first touches it, and ends the process ("failed to register TLS destructor")
// when that registration cannot allocate. Every named thread sets its name first thing, so
// with memory short the name would be what ends the process.
constexpr std::size_t kNameBytes = 64;
thread_local char g_thread_name[kNameBytes];
thread_local std::size_t g_thread_name_size = 0;
}  // namespace

std::string kernel_thread_name(std::string_view full) {
  constexpr std::size_t kMax = 15;
  if (full.size() <= kMax) return std::string(full);
  // Keep the role (last dotted component) whole and shorten what stands before it:
  // "tolv-mgr.HttpReadApi.accept" -> "HttpRead.accept".
  std::string_view rest = full;
  while (rest.size() > kMax) {
    auto dot = rest.find('.');
    if (dot == std::string_view::npos || rest.find('.', dot + 1) == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (rest.size() <= kMax) return std::string(rest);
  auto last = rest.rfind('.');
  if (last != std::string_view::npos && last > 0 && rest.size() - last <= kMax - 1) {
    std::string_view role = rest.substr(last);  // with its dot
    return std::string(rest.substr(0, kMax - role.size())) + std::string(role);
  }
  return std::string(rest.substr(0, kMax));
}

void set_thread_name(std::string_view full_name) {
  g_thread_name_size = std::min(full_name.size(), kNameBytes);
  std::memcpy(g_thread_name, full_name.data(), g_thread_name_size);
  const std::string k = kernel_thread_name(full_name);  // at most 15 bytes: no allocation
  pthread_setname_np(pthread_self(), k.c_str());
}

std::string_view thread_name() { return {g_thread_name, g_thread_name_size}; }

std::thread spawn_named(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() {
    try {
      set_thread_name(name);
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "thread '%s' stopped: %s\n", name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "thread '%s' stopped by an unknown error\n", name.c_str());
    }
  });
}

bool thread_start_failed(const std::system_error& e) {
  return e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory;
}

unsigned available_parallelism() {
  // The CPUs this process may run on: under `taskset` or a container's cpuset the machine's
  // count would start threads that only take turns on the same cores.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace platform
