#include "platform/memory.hpp"

#include <malloc.h>
#include <pthread.h>

#include <cstdlib>
#include <string_view>

namespace platform {

void return_free_heap() { (void)malloc_trim(0); }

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
