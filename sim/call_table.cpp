#include "sim/call_table.h"

#include "sim/option_values.h"

namespace krnsim {

std::optional<uint32_t> callNumber(const std::string &nameOrNumber) {
    for (const CallInfo &c : kCalls)
        if (nameOrNumber == c.name) return c.number;
    uint64_t n = 0;
    if (!parseUnsigned(nameOrNumber, kCallCount - 1, n)) return std::nullopt;
    return uint32_t(n);
}

}  // namespace krnsim
