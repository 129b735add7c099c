#pragma once

// Counts the calling thread's heap allocations. Replaces the global operator new, so include it
// in one source file of a program only.

#include <cstdlib>
#include <new>

inline thread_local long t_allocations = 0;

// The standard library's own pairs stay matched: this one takes from malloc and gives to free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
