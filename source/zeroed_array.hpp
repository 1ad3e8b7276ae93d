#ifndef TOVIK_ZEROED_ARRAY_HPP
#define TOVIK_ZEROED_ARRAY_HPP

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

// A fixed number of values that start as zero bits, for the large tables of a fit. The memory is mapped from
// the system for the array alone: fresh anonymous pages read as zero, so nothing is written before use and a
// page costs its fault only when first touched. An array of at least half a huge page is mapped in whole,
// aligned huge pages and asks the kernel to back them as such, which faults it in 2 MiB at a time instead of
// 4 KiB (a table of 2.5 MiB: two faults instead of about 640); where the kernel refuses or has no huge page
// free, the same mapping is faulted in small pages. A sanitizer build takes zeroed memory from the system
// allocator instead, whose bounds the sanitizer watches.
template <typename T>
class ZeroedArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "zero bits must be a value of T and nothing is destroyed");

public:
    explicit ZeroedArray(std::size_t count) : count(count), mapped(mapped_bytes(count)) {
        if (count == 0) {
            return;
        }
#ifdef TOVIK_SYSTEM_ALLOCATOR
        values = static_cast<T*>(std::calloc(count, sizeof(T)));
        if (values == nullptr) {
            throw std::bad_alloc();
        }
#else
        values = static_cast<T*>(map(mapped));
#endif
    }
    ZeroedArray(const ZeroedArray&) = delete;
    ZeroedArray& operator=(const ZeroedArray&) = delete;
    ~ZeroedArray() {
#ifdef TOVIK_SYSTEM_ALLOCATOR
        std::free(values);
#else
        if (values != nullptr) {
            munmap(values, mapped);
        }
#endif
    }

    // The bytes that an array of `count` values holds from the system once every page is touched: its
    // values' bytes rounded up to small pages, or to huge pages when it asks for them.
    static std::size_t mapped_bytes(std::size_t count) {
        const std::size_t bytes = count * sizeof(T);
#ifdef TOVIK_SYSTEM_ALLOCATOR
        return bytes;
#else
        const std::size_t granule = bytes >= huge_page / 2 ? huge_page : small_page;
        return (bytes + granule - 1) / granule * granule;
#endif
    }

    std::size_t size() const { return count; }
    std::size_t bytes() const { return mapped; }
    T& operator[](std::size_t index) { return values[index]; }
    const T& operator[](std::size_t index) const { return values[index]; }
    T* begin() { return values; }
    T* end() { return values + count; }

private:
    static constexpr std::size_t small_page = std::size_t(4) << 10;
    static constexpr std::size_t huge_page = std::size_t(2) << 20;

    // Maps `bytes` (a multiple of the page size the array uses), aligned to huge pages when that is a
    // multiple of them: a huge page backs only an aligned 2 MiB, so the mapping asks for one huge page more
    // and gives back what lies before and after the aligned range.
    static void* map(std::size_t bytes) {
        const bool huge = bytes % huge_page == 0;
        const std::size_t asked = huge ? bytes + huge_page : bytes;
        void* const start = mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (start == MAP_FAILED) {
            throw std::bad_alloc();
        }
        if (!huge) {
            return start;
        }
        const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(start);
        const std::uintptr_t aligned = (first + huge_page - 1) / huge_page * huge_page;
        if (aligned > first) {
            munmap(start, aligned - first);
        }
        const std::uintptr_t tail = first + asked - (aligned + bytes);
        if (tail > 0) {
            munmap(reinterpret_cast<void*>(aligned + bytes), tail);
        }
        // advice only: a kernel without huge pages, or with them switched off, leaves the mapping as it is
        madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
        return reinterpret_cast<void*>(aligned);
    }

    std::size_t count;
    std::size_t mapped;
    T* values = nullptr;
};

#endif
