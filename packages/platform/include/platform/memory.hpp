#pragma once
// The process's heap.

namespace platform {

// Hands the allocator's free memory back to the system (every arena, pages inside the heaps
// included). The allocator keeps what the program frees for reuse, and keeps it resident: a
// busy period's batches, or a failed step that must find the memory again on its next try.
void return_free_heap();

}  // namespace platform
