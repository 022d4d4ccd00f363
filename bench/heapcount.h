// Counts the live heap bytes of a benchmark program, for figures of bytes per item: the
// program's global operator new and delete are replaced. Include it in one file of a
// program only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace benchheap {
inline std::atomic<long long> gHeapBytes{0};
}  // namespace benchheap

void* operator new(size_t Size)
{
    auto* block = static_cast<size_t*>(std::malloc(Size + sizeof(std::max_align_t)));
    if (!block)
        throw std::bad_alloc();
    *block = Size;
    benchheap::gHeapBytes.fetch_add(static_cast<long long>(Size), std::memory_order_relaxed);
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

void operator delete(void* Block) noexcept
{
    if (!Block)
        return;
    auto* block = reinterpret_cast<size_t*>(static_cast<char*>(Block) - sizeof(std::max_align_t));
    benchheap::gHeapBytes.fetch_sub(static_cast<long long>(*block), std::memory_order_relaxed);
    std::free(block);
}

void operator delete(void* Block, size_t /*Size*/) noexcept
{
    operator delete(Block);
}
