#include "sim/guest_cbc.h"

#include <algorithm>
#include <vector>

namespace krnsim {

bool cbcThroughGuest(GuestMemory &memory, uint32_t src, uint32_t dst, uint32_t length, es::Block &chain,
                     const CbcStep &step) {
    std::vector<uint8_t> chunk(std::min(length, kGuestChunk));
    auto run = [&](uint64_t offset, es::Block &from, bool write) {
        uint32_t n = uint32_t(std::min<uint64_t>(kGuestChunk, length - offset));
        return memory.read(src + uint32_t(offset), chunk.data(), n) && step(from, chunk.data(), n) &&
               (!write || memory.write(dst + uint32_t(offset), chunk.data(), n));
    };
    if (dst <= src || dst >= uint64_t(src) + length) {
        // Each chunk is written at or below the source not yet read.
        for (uint64_t offset = 0; offset < length; offset += kGuestChunk)
            if (!run(offset, chain, true)) return false;
        return true;
    }
    // The destination starts inside the source: a chunk written in order would overwrite source not
    // yet read. A first pass notes each chunk's chaining value; the chunks are then done last to first.
    std::vector<es::Block> starts;
    for (uint64_t offset = 0; offset < length; offset += kGuestChunk) {
        starts.push_back(chain);
        if (!run(offset, chain, false)) return false;
    }
    for (size_t i = starts.size(); i-- > 0;)
        if (!run(uint64_t(i) * kGuestChunk, starts[i], true)) return false;
    return true;
}

}  // namespace krnsim
