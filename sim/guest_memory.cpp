#include "sim/guest_memory.h"

#include <algorithm>
#include <new>

#include <unicorn/unicorn.h>

namespace krnsim {

namespace {
constexpr uint32_t kPage = 0x1000;
}

bool GuestMemory::map(uint32_t base, uint32_t size, const std::string &name) {
    uint32_t start = base & ~(kPage - 1);
    uint64_t end = (uint64_t(base) + size + kPage - 1) & ~uint64_t(kPage - 1);
    if (end > 0x100000000ull || end <= start) return false;
    for (const Region &r : regions_) {
        if (start < uint64_t(r.base) + r.size && r.base < end) return false;
    }
    // The host's own shortage is no property of the image: it ends the run as any allocation failure.
    uc_err err = uc_mem_map(uc_, start, size_t(end - start), UC_PROT_ALL);
    if (err == UC_ERR_NOMEM) throw std::bad_alloc();
    if (err != UC_ERR_OK) return false;
    regions_.push_back({start, uint32_t(end - start), name});
    return true;
}

bool GuestMemory::unmap(uint32_t base) {
    for (auto it = regions_.begin(); it != regions_.end(); ++it) {
        if (it->base == base) {
            // Must come before the erase: dropTranslations() walks regions_ and would find nothing
            // to drop for a region no longer listed.
            dropTranslations(it->base, it->size);
            uc_mem_unmap(uc_, it->base, it->size);
            regions_.erase(it);
            return true;
        }
    }
    return false;
}

bool GuestMemory::valid(uint32_t addr, uint32_t length) const {
    if (length == 0) return true;
    uint64_t cur = addr;
    uint64_t end = uint64_t(addr) + length;
    if (end > 0x100000000ull) return false;
    // Regions may be adjacent: walk them until the range is covered.
    bool progressed = true;
    // Each pass moves cur to the end of the region that holds it; a pass that finds none ends the
    // walk short of end. With regions 0x1000-0x2000 and 0x2000-0x3000, 0x20 bytes from 0x1ff0 step
    // to 0x2000, then to 0x3000, and pass.
    while (cur < end && progressed) {
        progressed = false;
        for (const Region &r : regions_) {
            if (cur >= r.base && cur < uint64_t(r.base) + r.size) {
                cur = uint64_t(r.base) + r.size;
                progressed = true;
                break;
            }
        }
    }
    return cur >= end;
}

bool GuestMemory::read(uint32_t addr, void *out, uint32_t length) const {
    if (!valid(addr, length)) return false;
    if (length == 0) return true;
    return uc_mem_read(uc_, addr, out, length) == UC_ERR_OK;
}

bool GuestMemory::write(uint32_t addr, const void *in, uint32_t length) {
    if (!valid(addr, length)) return false;
    if (length == 0) return true;
    if (uc_mem_write(uc_, addr, in, length) != UC_ERR_OK) return false;
    dropTranslations(addr, length);
    return true;
}

void GuestMemory::dropTranslations(uint32_t addr, uint32_t length) {
    // The engine takes the range in terms of one mapping's backing memory: one call per region.
    const uint64_t end = uint64_t(addr) + length;
    for (const Region &r : regions_) {
        uint64_t from = std::max<uint64_t>(addr, r.base), to = std::min<uint64_t>(end, uint64_t(r.base) + r.size);
        if (from < to) uc_ctl_remove_cache(uc_, from, to);
    }
}

bool GuestMemory::fill(uint32_t addr, uint8_t value, uint32_t length) {
    if (!valid(addr, length)) return false;
    std::vector<uint8_t> bytes(length, value);
    return write(addr, bytes.data(), length);
}

bool GuestMemory::readBytes(uint32_t addr, uint32_t length, std::vector<uint8_t> &out) const {
    if (!valid(addr, length)) return false;
    // Resized only after the check, so a wild length allocates nothing and leaves out as it was.
    out.resize(length);
    return read(addr, out.data(), length);
}

bool GuestMemory::readU8(uint32_t addr, uint8_t &value) const { return read(addr, &value, 1); }

bool GuestMemory::readU16(uint32_t addr, uint16_t &value) const {
    uint8_t b[2];
    if (!read(addr, b, 2)) return false;
    value = loadBe16(b);
    return true;
}

bool GuestMemory::readU32(uint32_t addr, uint32_t &value) const {
    uint8_t b[4];
    if (!read(addr, b, 4)) return false;
    value = loadBe32(b);
    return true;
}

bool GuestMemory::readU64(uint32_t addr, uint64_t &value) const {
    uint8_t b[8];
    if (!read(addr, b, 8)) return false;
    value = loadBe64(b);
    return true;
}

bool GuestMemory::writeU8(uint32_t addr, uint8_t value) { return write(addr, &value, 1); }

bool GuestMemory::writeU16(uint32_t addr, uint16_t value) {
    uint8_t b[2];
    storeBe16(b, value);
    return write(addr, b, 2);
}

bool GuestMemory::writeU32(uint32_t addr, uint32_t value) {
    uint8_t b[4];
    storeBe32(b, value);
    return write(addr, b, 4);
}

bool GuestMemory::writeU64(uint32_t addr, uint64_t value) {
    uint8_t b[8];
    storeBe64(b, value);
    return write(addr, b, 8);
}

// On failure out may hold the characters read so far; only a true result makes it a whole string.
bool GuestMemory::readString(uint32_t addr, uint32_t maxLength, std::string &out) const {
    out.clear();
    // Read in chunks so that a string near the end of a region is still found.
    uint32_t limit = maxLength + 1;
    uint32_t pos = 0;
    char chunk[256];
    while (pos < limit) {
        // The halving below may take several rounds to reach a region's end: with 100 bytes left
        // it reads 64, then 32, then 4, and fails if none of them held the NUL.
        uint32_t n = std::min<uint32_t>(sizeof chunk, limit - pos);
        // Shorten the chunk to what is mapped, byte-exact at the region's end.
        while (n > 0 && !valid(addr + pos, n)) n = n > 1 ? n / 2 : 0;
        if (n == 0) return false;
        if (!read(addr + pos, chunk, n)) return false;
        for (uint32_t i = 0; i < n; ++i) {
            if (chunk[i] == '\0') return true;
            out.push_back(chunk[i]);
        }
        pos += n;
    }
    return false;
}

// Unlike readString(), this needs the whole field mapped, even the bytes behind the NUL.
bool GuestMemory::readStringField(uint32_t addr, uint32_t fieldLength, std::string &out) const {
    std::vector<uint8_t> bytes;
    if (!readBytes(addr, fieldLength, bytes)) return false;
    out.clear();
    for (uint8_t b : bytes) {
        if (b == 0) break;
        out.push_back(char(b));
    }
    return true;
}

}  // namespace krnsim
