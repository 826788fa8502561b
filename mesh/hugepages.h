// Allocation advice for the large arrays importers fill front to back.
#pragma once

#include <cstdint>
#include <vector>
#ifdef __linux__
#include <sys/mman.h>
#endif

// The arrays of a large mesh are filled once, front to back, right after
// being reserved; on Linux, asking for transparent huge pages there turns
// hundreds of thousands of page faults into a few hundred. Only advice: the
// import is correct without it.
template <typename T> void preferHugePages(std::vector<T>& v)
{
#ifdef __linux__
    constexpr uintptr_t huge = uintptr_t(2) << 20;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(v.data());
    const uintptr_t end = begin + v.capacity() * sizeof(T);
    const uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const uintptr_t last = end & ~(huge - 1);
    if (v.size() == 0 && last > first + huge)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)v;
#endif
}
