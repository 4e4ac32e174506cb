// The argument values the calls the image makes are bound to. A call outside them still runs; the
// kernel reports it as a contract breach.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/guest_memory.h"

namespace krnsim {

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
