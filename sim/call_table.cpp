/*
 * Turns text into a call number, trying an exact name first, then a C-style number.
 */
#include "sim/call_table.h"

#include <cstdlib>

namespace krnsim {

std::optional<uint32_t> callNumber(const std::string &nameOrNumber) {
    for (const CallInfo &c : kCalls)
        if (nameOrNumber == c.name) return c.number;
    // strtoul would turn empty text into 0, a valid call number.
    if (nameOrNumber.empty()) return std::nullopt;
    char *end = nullptr;
    unsigned long n = std::strtoul(nameOrNumber.c_str(), &end, 0);
    if (*end != '\0' || n >= kCallCount) return std::nullopt;
    return uint32_t(n);
}

}  // namespace krnsim
