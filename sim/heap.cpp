#include "sim/heap.h"

namespace krnsim {

Heap::Heap(uint32_t base, uint32_t size) { free_[base] = size; }

uint32_t Heap::alloc(uint32_t size, uint32_t alignment) {
    if (size == 0 || alignment < 4 || (alignment & (alignment - 1)) != 0 || used_.size() >= kMaxBlocks) return 0;
    uint64_t want = (uint64_t(size) + 3) & ~uint64_t(3);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        uint64_t start = it->first, end = start + it->second;
        uint64_t aligned = (start + alignment - 1) & ~uint64_t(alignment - 1);
        if (aligned + want > end) continue;
        free_.erase(it);
        if (aligned > start) free_[uint32_t(start)] = uint32_t(aligned - start);
        if (aligned + want < end) free_[uint32_t(aligned + want)] = uint32_t(end - aligned - want);
        used_[uint32_t(aligned)] = uint32_t(want);
        return uint32_t(aligned);
    }
    return 0;
}

bool Heap::free(uint32_t block) {
    auto it = used_.find(block);
    if (it == used_.end()) return false;
    uint32_t start = it->first, length = it->second;
    used_.erase(it);
    auto next = free_.find(start + length);
    if (next != free_.end()) {
        length += next->second;
        free_.erase(next);
    }
    auto after = free_.lower_bound(start);
    if (after != free_.begin()) {
        auto prev = std::prev(after);
        if (prev->first + prev->second == start) {
            prev->second += length;
            return true;
        }
    }
    free_[start] = length;
    return true;
}

uint32_t Heap::blockSize(uint32_t block) const {
    auto it = used_.find(block);
    return it == used_.end() ? 0 : it->second;
}

// A sum over separate stretches, so a smaller request can still fail.
uint32_t Heap::bytesFree() const {
    uint32_t total = 0;
    for (auto &f : free_) total += f.second;
    return total;
}

}  // namespace krnsim
