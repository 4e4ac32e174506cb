// The 122 kernel and crypto calls, from the same list the image's stubs are made of.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace krnsim {

struct CallInfo {
    uint32_t number;
    const char *name;
    bool crypto;
};

// The list is included here and again for CallNumber with the macros redefined, so
// kernel/calls.def must expand on every inclusion.
constexpr CallInfo kCalls[] = {
#define KRN_CALL(n, name) {n, #name, false},
#define KRNC_CALL(n, name) {n, #name, true},
#include "kernel/calls.def"
#undef KRN_CALL
#undef KRNC_CALL
};

constexpr uint32_t kCallCount = sizeof kCalls / sizeof kCalls[0];
static_assert(kCallCount == 122, "the call list must hold 122 calls");

// callName uses the number as an index into kCalls, so entry i must hold number i; a gap or a
// swapped pair stops the build.
constexpr bool callsNumberedInOrder() {
    for (uint32_t i = 0; i < kCallCount; ++i)
        if (kCalls[i].number != i) return false;
    return true;
}
static_assert(callsNumberedInOrder(), "call numbers must run 0x00 to 0x79 without a gap");

enum CallNumber : uint32_t {
#define KRN_CALL(n, name) CALL_##name = n,
#define KRNC_CALL(n, name) CALL_##name = n,
#include "kernel/calls.def"
#undef KRN_CALL
#undef KRNC_CALL
};

// An out-of-range number gives "?" rather than null, so contractBreach can append the result to a
// string.
inline const char *callName(uint32_t number) { return number < kCallCount ? kCalls[number].name : "?"; }
// A call by its name or its number (in the options' number form).
std::optional<uint32_t> callNumber(const std::string &nameOrNumber);

}  // namespace krnsim
