#pragma once
// An allocator for tests of memory running out: it replaces the program's operator new and
// delete, and fails the n-th allocation of the calling thread once armed, so each allocation of
// an operation can be made to fail in turn. Included by exactly one source file of a test
// program (it defines the replacements); unarmed it is malloc and free.
#include <cstdlib>
#include <new>

namespace dovizidiriz_odi::testing_memory {

// Allocations the armed thread may still make before one fails; negative: never.
inline thread_local long allocations_left = -1;
// While set, every allocation after the one that failed fails too, until the thread is disarmed
// (allocations_left = -1): memory that stays short while the failure is handled.
inline thread_local bool stays_short = false;
// Allocations of the thread that were made to fail: a code path that handles a failure itself
// (and goes on) shows here, not as an exception.
inline thread_local long failed_allocations = 0;

inline void* allocate(std::size_t n) {
  if (allocations_left == 0) {
    if (!stays_short) allocations_left = -1;
    ++failed_allocations;
    throw std::bad_alloc();
  }
  if (allocations_left > 0) --allocations_left;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace dovizidiriz_odi::testing_memory

// Replaced together, so that every block is taken and given back by malloc and free.
void* operator new(std::size_t n) { return dovizidiriz_odi::testing_memory::allocate(n); }
void* operator new[](std::size_t n) { return dovizidiriz_odi::testing_memory::allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return dovizidiriz_odi::testing_memory::allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
