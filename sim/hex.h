// Hexadecimal text for the simulator's own messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace krnsim {

// An address, eight digits: "0x0000abcd".
inline std::string hexAddress(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
    return buf;
}

// A value as short as it goes: "0xabcd".
inline std::string hexValue(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

}  // namespace krnsim
