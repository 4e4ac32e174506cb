// What the fuzz targets share: an emulator's guest memory with one data region that each input
// fills, guest addresses and lengths drawn from the input (mostly inside the region, sometimes
// at its edges or anywhere), and the check that a request wrote guest bytes only where it may.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/cpu.h"
#include "sim/guest_memory.h"

namespace fuzz {

constexpr uint32_t kDataBase = 0x20500000;
constexpr uint32_t kDataSize = 0x4000;

// One engine for the whole fuzzing run (creating one per input would cost more than the input).
inline krnsim::Cpu &cpu() {
    static krnsim::Cpu *engine = [] {
        auto *c = new krnsim::Cpu();
        std::string error;
        if (!c->ready(error) || !c->memory().map(kDataBase, kDataSize, "data")) {
            std::fprintf(stderr, "fuzz: no emulator: %s\n", error.c_str());
            std::abort();
        }
        return c;
    }();
    return *engine;
}

// The data region holds `bytes`, zero-filled past them.
inline void fillData(const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> data(kDataSize, 0);
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), kDataSize), data.begin());
    cpu().memory().write(kDataBase, data.data(), kDataSize);
}

inline std::vector<uint8_t> snapshot() {
    std::vector<uint8_t> data;
    cpu().memory().readBytes(kDataBase, kDataSize, data);
    return data;
}

// A guest address: in the region, at its end, null, or any word.
inline uint32_t address(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return 0;
    case 1: return in.ConsumeIntegral<uint32_t>();
    case 2: return kDataBase + kDataSize - in.ConsumeIntegralInRange<uint32_t>(0, 64);
    default: return kDataBase + in.ConsumeIntegralInRange<uint32_t>(0, kDataSize - 1);
    }
}

// A length: small, up to the region's size, or any word.
inline uint32_t length(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return in.ConsumeIntegral<uint32_t>();
    case 1: return in.ConsumeIntegralInRange<uint32_t>(0, kDataSize);
    default: return in.ConsumeIntegralInRange<uint32_t>(0, 256);
    }
}

struct Range {
    uint32_t addr, length;
};

// Aborts (a finding) when a byte of the region outside `allowed` differs from `before`.
inline void expectChangesOnlyIn(const std::vector<uint8_t> &before, const std::vector<Range> &allowed,
                                const char *what) {
    std::vector<uint8_t> after = snapshot();
    if (std::memcmp(before.data(), after.data(), kDataSize) == 0) return;  // the usual case, kept cheap
    for (uint32_t i = 0; i < kDataSize; ++i) {
        if (before[i] == after[i]) continue;
        uint64_t a = uint64_t(kDataBase) + i;
        bool inside = false;
        for (const Range &r : allowed) inside = inside || (a >= r.addr && a < uint64_t(r.addr) + r.length);
        if (!inside) {
            std::fprintf(stderr, "fuzz: %s changed guest byte 0x%08llx outside its outputs\n", what,
                         static_cast<unsigned long long>(a));
            std::abort();
        }
    }
}

}  // namespace fuzz
