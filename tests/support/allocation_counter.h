#pragma once
// Counts calls into the C allocator (malloc, calloc, realloc), which operator new, Eigen and
// OpenCV all use, by replacing its entry points for the whole test binary. Include it in exactly
// one source file of a test binary. Sanitizers bring their own allocator, so binaries that use
// this are built only without them.

#include <cstddef>
#include <functional>

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* pointer, std::size_t size);

namespace allocation_counter {
inline bool counting = false;
inline long allocations = 0;
}  // namespace allocation_counter

extern "C" void* malloc(std::size_t size) {
  if (allocation_counter::counting) ++allocation_counter::allocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
  if (allocation_counter::counting) ++allocation_counter::allocations;
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, std::size_t size) {
  if (allocation_counter::counting) ++allocation_counter::allocations;
  return __libc_realloc(pointer, size);
}

// Number of allocations that work makes.
inline long allocationsDuring(const std::function<void()>& work) {
  allocation_counter::allocations = 0;
  allocation_counter::counting = true;
  work();
  allocation_counter::counting = false;
  return allocation_counter::allocations;
}
