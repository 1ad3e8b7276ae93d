#ifndef TOVIK_MEMORY_HPP
#define TOVIK_MEMORY_HPP

#include <cstddef>
#include <cstdlib>
#include <memory>

#include <oneapi/tbb/scalable_allocator.h>

// Where the search's storage comes from: oneTBB's thread-caching scalable allocator. A
// sanitizer build takes the system allocator instead: the scalable allocator
// hands memory freed by one thread to another without a synchronisation ThreadSanitizer can see,
// and keeps its own pools, whose blocks AddressSanitizer cannot watch.
#ifdef TOVIK_SYSTEM_ALLOCATOR
template <typename T>
using search_allocator = std::allocator<T>;
inline void* allocate_blocks(std::size_t bytes) { return std::malloc(bytes); }
inline void release_blocks(void* storage) { std::free(storage); }
inline void release_cached_memory() {}
#else
template <typename T>
using search_allocator = tbb::scalable_allocator<T>;
inline void* allocate_blocks(std::size_t bytes) { return scalable_malloc(bytes); }
inline void release_blocks(void* storage) { scalable_free(storage); }
// Hands the memory that the allocator keeps for reuse, the workers' caches included, back to the system.
inline void release_cached_memory() { scalable_allocation_command(TBBMALLOC_CLEAN_ALL_BUFFERS, nullptr); }
#endif

#endif
