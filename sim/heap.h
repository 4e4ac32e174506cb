// Heap 0, the shared heap: first-fit blocks in a guest region, aligned as asked, coalesced on free.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>

namespace krnsim {

class Heap {
public:
    // Live blocks at most: the bookkeeping (at most one free range more than the live blocks) and
    // the first-fit search stay small whatever the process allocates. A whole run holds about 20.
    static constexpr size_t kMaxBlocks = 4096;

    Heap(uint32_t base, uint32_t size);
    // 0 when no block of that size and alignment (a power of two, at least 4) is free, or when
    // kMaxBlocks blocks are live.
    uint32_t alloc(uint32_t size, uint32_t alignment);
    // False when `block` is not the start of a live block.
    bool free(uint32_t block);
    uint32_t blockSize(uint32_t block) const;  // 0 if not live
    size_t liveBlocks() const { return used_.size(); }
    uint32_t bytesFree() const;

private:
    std::map<uint32_t, uint32_t> free_;  // start -> length
    std::map<uint32_t, uint32_t> used_;  // start -> length
};

}  // namespace krnsim
