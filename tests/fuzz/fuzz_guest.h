// What the fuzz targets share: an emulator's guest memory with one data region that each input
// fills, guest addresses and lengths drawn from the input (mostly inside the region, sometimes
// at its edges or anywhere), and the check that a request wrote guest bytes only where it may.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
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

// The region's bytes under each input: zeros, and the records a target placed.
inline std::vector<uint8_t> &background() {
    static std::vector<uint8_t> bytes(kDataSize, 0);
    return bytes;
}

// The data region holds `bytes` from its start, over the background, up to `limit` bytes.
inline void fillData(const std::vector<uint8_t> &bytes, uint32_t limit = kDataSize) {
    std::vector<uint8_t> data = background();
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), limit), data.begin());
    cpu().memory().write(kDataBase, data.data(), kDataSize);
}

inline std::vector<uint8_t> snapshot() {
    std::vector<uint8_t> data;
    cpu().memory().readBytes(kDataBase, kDataSize, data);
    return data;
}

struct Range {
    uint32_t addr, length;
};

// Well-formed records a target keeps in the region, so that addresses and lengths can name them.
inline std::vector<Range> &landmarks() {
    static std::vector<Range> records;
    return records;
}

inline const Range &landmark(FuzzedDataProvider &in) {
    return landmarks()[in.ConsumeIntegralInRange<size_t>(0, landmarks().size() - 1)];
}

// Places bytes at `offset` of the background and names them a landmark; false if they do not fit.
inline bool place(const std::vector<uint8_t> &bytes, uint32_t offset) {
    if (bytes.empty() || offset + bytes.size() > kDataSize) return false;
    std::copy(bytes.begin(), bytes.end(), background().begin() + offset);
    landmarks().push_back({kDataBase + offset, uint32_t(bytes.size())});
    return true;
}

// The same with a file's bytes; false if it is missing.
inline bool placeFile(const std::string &path, uint32_t offset) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    return place(std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()), offset);
}

// A guest address: in the region, at its end, a record's start, null, or any word.
inline uint32_t address(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return 0;
    case 1: return in.ConsumeIntegral<uint32_t>();
    case 2: return kDataBase + kDataSize - in.ConsumeIntegralInRange<uint32_t>(0, 64);
    case 3: if (!landmarks().empty()) return landmark(in).addr; [[fallthrough]];
    default: return kDataBase + in.ConsumeIntegralInRange<uint32_t>(0, kDataSize - 1);
    }
}

// Sizes the services' records and fields have, so that exact-length checks are passed often.
constexpr uint32_t kRecordSizes[] = {0, 1, 2, 4, 8, 12, 13, 16, 20, 28, 32, 64, 74, 96, 128, 216};

// A length: a record size, small, up to the region's size, a placed record's, or any word.
inline uint32_t length(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return in.ConsumeIntegral<uint32_t>();
    case 1: return in.ConsumeIntegralInRange<uint32_t>(0, kDataSize);
    case 2: if (!landmarks().empty()) return landmark(in).length; [[fallthrough]];
    case 3:
    case 4: return kRecordSizes[in.ConsumeIntegralInRange<size_t>(0, std::size(kRecordSizes) - 1)];
    default: return in.ConsumeIntegralInRange<uint32_t>(0, 256);
    }
}

// A buffer: a whole record, or an address and a length of their own.
inline Range buffer(FuzzedDataProvider &in) {
    if (!landmarks().empty() && in.ConsumeIntegralInRange(0, 3) == 0) return landmark(in);
    uint32_t addr = address(in);
    return {addr, length(in)};
}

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
