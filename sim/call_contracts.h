// The argument values the calls the image makes are bound to: one row per fixed argument, keyed by
// call number. A call outside its row still runs; the kernel reports it as a contract breach.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/guest_memory.h"

namespace krnsim {

struct ArgumentContract {
    uint32_t call;
    uint32_t arg;                   // argument word, from 0
    const char *name;               // the argument's name in a breach line
    std::vector<uint32_t> allowed;  // the values it may take
    // The row holds only when argument `whenArg` takes one of `whenValues` or names one of `whenPaths`
    // (both empty: always).
    uint32_t whenArg;
    std::vector<uint32_t> whenValues;
    std::vector<std::string> whenPaths;

    ArgumentContract(uint32_t call, uint32_t arg, const char *name, std::vector<uint32_t> allowed, uint32_t whenArg = 0,
                     std::vector<uint32_t> whenValues = {}, std::vector<std::string> whenPaths = {})
        : call(call), arg(arg), name(name), allowed(std::move(allowed)), whenArg(whenArg),
          whenValues(std::move(whenValues)), whenPaths(std::move(whenPaths)) {}
};

const std::vector<ArgumentContract> &argumentContracts();

// One argument of a call outside its contract.
struct ContractBreach {
    std::string kind;  // the line without the value: each kind is reported once
    std::string line;  // "krnsim: contract breach: KRN_CreateMessageQueue argument 2 (size) is 0x4, expected 0x100"
};

// The breach of argument `arg` (from 0) of `call`, which holds `value` against `rule`.
ContractBreach contractBreach(uint32_t call, uint32_t arg, const char *name, uint32_t value, const std::string &rule);

// The rows that call `call` with `args` breaks; path arguments are read from `memory`.
std::vector<ContractBreach> checkArguments(uint32_t call, const std::vector<uint32_t> &args, GuestMemory &memory);

}  // namespace krnsim
