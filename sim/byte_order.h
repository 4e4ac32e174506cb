// Big-endian fields in host byte buffers (records laid out as the guest sees them).
#pragma once

#include <cstdint>

namespace krnsim {

inline uint16_t loadBe16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t loadBe32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t loadBe64(const uint8_t *p) { return uint64_t(loadBe32(p)) << 32 | loadBe32(p + 4); }
inline void storeBe16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void storeBe32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void storeBe64(uint8_t *p, uint64_t v) { storeBe32(p, uint32_t(v >> 32)); storeBe32(p + 4, uint32_t(v)); }

}  // namespace krnsim
