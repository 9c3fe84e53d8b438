#pragma once
// The process's heap and what it reserves of its address space.
#include <cstddef>

namespace platform {

// Hands the allocator's free memory back to the system (every arena, pages inside the heaps
// included). The allocator keeps what the program frees for reuse, and keeps it resident: a
// busy period's batches, or a failed step that must find the memory again on its next try.
void return_free_heap();

// The malloc arenas the process may have, and the stack each new thread reserves.
inline constexpr int kMallocArenas = 2;
// The deepest stack any thread of `serve` touched under load was 36 KiB (the pages resident in
// its stack mappings).
inline constexpr std::size_t kThreadStackBytes = std::size_t{1} << 20;

// Bounds what the process reserves of its address space beyond what it uses, once, before
// its first thread starts. glibc gives each thread that allocates an arena of its own (64 MiB
// reserved) up to eight per CPU, and each thread a stack of the stack limit (8 MiB here): under
// an address-space limit (`prlimit --as`, a container's) those reservations, not the data, were
// what filled it, and even a small job then ran out of memory. An arena count the operator set
// (MALLOC_ARENA_MAX, or glibc's tunables) is kept.
void bound_reservations();

}  // namespace platform
