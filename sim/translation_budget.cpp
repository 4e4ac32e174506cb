#include "sim/translation_budget.h"

#include <algorithm>

namespace krnsim {

bool TranslationBudget::translated(uint32_t instructions) {
    ++reported_;
    used_ += std::min(std::max<uint64_t>(instructions, 1) * kMaxCodePerInstruction, kMaxCodePerBlock);
    return used_ >= limit_;
}

}  // namespace krnsim
