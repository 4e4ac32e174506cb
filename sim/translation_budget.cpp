/*
 * Estimates how much of the engine's code buffer is in use by charging each translated block a
 * fixed amount per instruction, and says when to empty it. A block that unreported() finds new is
 * charged through add(); forget() makes overwritten blocks count again.
 */
#include "sim/translation_budget.h"

#include <algorithm>

namespace krnsim {

namespace {
// No block the engine translates reaches further than one page past its start.
constexpr uint32_t kLongestBlock = 4096 + 4;
}  // namespace

bool TranslationBudget::translated(uint32_t address, uint32_t instructions) {
    if (blocks_.insert(address).second) {
        lowest_ = std::min(lowest_, address);
        highest_ = std::max(highest_, address);
    }
    return add(instructions);
}

bool TranslationBudget::unreported(uint32_t address) {
    uint32_t &recent = recent_[(address >> 1) % recent_.size()];
    // 0 marks an empty slot, so address 0 has to go on to the set.
    if (recent == address && address != 0) return false;
    recent = address;
    if (!blocks_.insert(address).second) return false;
    lowest_ = std::min(lowest_, address);
    highest_ = std::max(highest_, address);
    return true;
}

bool TranslationBudget::add(uint32_t instructions) {
    // Between 4 KiB and 72 KiB are charged: 10 instructions count 40960 bytes, 20 count 73728
    // instead of 81920.
    used_ += std::min(std::max<uint64_t>(instructions, 1) * kMaxCodePerInstruction, kMaxCodePerBlock);
    return used_ >= limit_;
}

void TranslationBudget::forget(uint32_t addr, uint32_t length) {
    // Reaches back for blocks that start earlier and run into the range: a write at 0x9000 looks
    // from 0x7FFC on.
    const uint64_t from = addr > kLongestBlock ? addr - kLongestBlock : 0, to = uint64_t(addr) + length;
    if (blocks_.empty() || to <= lowest_ || from > highest_) return;
    recent_.fill(0);
    for (auto it = blocks_.begin(); it != blocks_.end();) {
        if (*it >= from && *it < to) it = blocks_.erase(it);
        else ++it;
    }
}

void TranslationBudget::reset() {
    blocks_.clear();
    recent_.fill(0);
    lowest_ = UINT32_MAX;
    highest_ = 0;
    used_ = 0;
}

}  // namespace krnsim
