// Guest memory as the simulator's kernel and services see it: typed big-endian accessors over the
// emulator's address space. Every access is checked against the memory map first and reports a
// status; no host pointer into guest memory ever leaves this class.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/byte_order.h"

struct uc_struct;

namespace krnsim {

// The most of a guest range a call holds on the host at once: calls over longer ranges (hashes,
// ciphers) work through them a chunk at a time.
constexpr uint32_t kGuestChunk = 64u << 10;

class GuestMemory {
public:
    struct Region {
        uint32_t base;
        uint32_t size;
        std::string name;
    };

    explicit GuestMemory(uc_struct *uc) : uc_(uc) {}

    // Maps [base, base + size) (page-rounded) read/write/execute; false when that overlaps a region or
    // leaves the address space, std::bad_alloc when the host has no memory for it.
    bool map(uint32_t base, uint32_t size, const std::string &name);
    // Unmaps the region at `base`, dropping the engine's translations of its code first.
    bool unmap(uint32_t base);
    const std::vector<Region> &regions() const { return regions_; }
    // True when every byte of [addr, addr + length) is mapped. A zero length is always valid.
    bool valid(uint32_t addr, uint32_t length) const;

    bool read(uint32_t addr, void *out, uint32_t length) const;
    // Every write (and every writer below) drops the engine's translations of the range, so that
    // code the host overwrites runs as written.
    bool write(uint32_t addr, const void *in, uint32_t length);
    bool fill(uint32_t addr, uint8_t value, uint32_t length);
    bool readBytes(uint32_t addr, uint32_t length, std::vector<uint8_t> &out) const;

    bool readU8(uint32_t addr, uint8_t &value) const;
    bool readU16(uint32_t addr, uint16_t &value) const;
    bool readU32(uint32_t addr, uint32_t &value) const;
    bool readU64(uint32_t addr, uint64_t &value) const;
    bool writeU8(uint32_t addr, uint8_t value);
    bool writeU16(uint32_t addr, uint16_t value);
    bool writeU32(uint32_t addr, uint32_t value);
    bool writeU64(uint32_t addr, uint64_t value);

    // Reads a NUL-terminated string of at most maxLength characters (the NUL not counted).
    // Fails when the memory is not mapped or no NUL lies within maxLength + 1 bytes.
    bool readString(uint32_t addr, uint32_t maxLength, std::string &out) const;
    // Reads a string field of exactly fieldLength bytes, up to its first NUL (the whole field if none).
    bool readStringField(uint32_t addr, uint32_t fieldLength, std::string &out) const;

private:
    void dropTranslations(uint32_t addr, uint32_t length);

    uc_struct *uc_;
    std::vector<Region> regions_;
};

}  // namespace krnsim
