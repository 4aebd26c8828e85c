// The allocator of matrix elements: large matrices get mappings of their own,
// aligned to and advised for huge pages. The blocks cut a few rows from every
// column of such matrices (the whole-system A, Q1x, R of a large model); on
// small pages each column costs a translation miss, and a row band that
// straddles cache lines costs two lines per column instead of one.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <new>
#include <vector>

namespace blocksim {

// From this many bytes on, elements live in a mapping of their own.
inline constexpr std::size_t kLargeElementBytes = std::size_t{256} << 10;
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

inline std::size_t largeMappingBytes(std::size_t bytes)
{
    return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

// A mapping of whole huge pages at a huge-page boundary. Only the huge pages
// the elements fill are advised, so that rounding up costs no more than the
// small pages actually touched.
inline void* allocateLargeElements(std::size_t bytes)
{
    const std::size_t length = largeMappingBytes(bytes);
    void* p = mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(std::uintptr_t{kHugePageBytes} - 1);
    if (aligned != start) munmap(p, aligned - start);
    if (const std::size_t tail = kHugePageBytes - (aligned - start); tail != 0) {
        munmap(reinterpret_cast<void*>(aligned + length), tail);
    }
    if (const std::size_t whole = bytes & ~(kHugePageBytes - 1); whole != 0) {
        madvise(reinterpret_cast<void*>(aligned), whole, MADV_HUGEPAGE);
    }
    return reinterpret_cast<void*>(aligned);
}

inline void releaseLargeElements(void* p, std::size_t bytes)
{
    munmap(p, largeMappingBytes(bytes));
}

template <typename T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <typename U>
    LargeAllocator(const LargeAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kLargeElementBytes) return std::allocator<T>().allocate(n);
        return static_cast<T*>(allocateLargeElements(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kLargeElementBytes) {
            std::allocator<T>().deallocate(p, n);
            return;
        }
        releaseLargeElements(p, bytes);
    }
    template <typename U>
    bool operator==(const LargeAllocator<U>&) const noexcept
    {
        return true;
    }
};

// A matrix's elements: a vector on that allocator that takes, gives and
// compares with plain vectors of doubles, as the rest of the code knows them.
struct Elements : std::vector<double, LargeAllocator<double>> {
    using Base = std::vector<double, LargeAllocator<double>>;
    using Base::Base;
    Elements() = default;
    Elements(const std::vector<double>& v) : Base(v.begin(), v.end()) {}
    Elements& operator=(const std::vector<double>& v)
    {
        assign(v.begin(), v.end());
        return *this;
    }
    Elements& operator=(std::initializer_list<double> v)
    {
        assign(v);
        return *this;
    }
    operator std::vector<double>() const { return {begin(), end()}; }
};

inline bool operator==(const Elements& a, const Elements& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

inline bool operator==(const Elements& a, const std::vector<double>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace blocksim
