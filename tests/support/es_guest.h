// Drives a ticket service directly, without an image: guest buffers in a region of an emulator
// of its own, and one ioctlv per request with the vectors as the kernel hands them over.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/cpu.h"
#include "sim/service.h"

namespace vrdtest {

class EsGuest {
public:
    static constexpr uint32_t kBase = 0x10000000;
    static constexpr uint32_t kSize = 0x01000000;

    explicit EsGuest(krnsim::Service &service) : service_(service) {
        std::string error;
        EXPECT_TRUE(cpu_.ready(error)) << error;
        EXPECT_TRUE(cpu_.memory().map(kBase, kSize, "test buffers"));
        handle = service_.open(ctx_, "/dev/es", 0);
    }

    krnsim::GuestMemory &memory() { return cpu_.memory(); }

    // A fresh buffer of `size` bytes set to `fill`, on a 64-byte boundary.
    uint32_t alloc(uint32_t size, uint8_t fill = 0) {
        uint32_t addr = next_;
        next_ = (next_ + size + 63) & ~63u;
        EXPECT_LE(next_, kBase + kSize) << "test buffers exhausted";
        EXPECT_TRUE(cpu_.memory().fill(addr, fill, size));
        return addr;
    }
    uint32_t put(const std::vector<uint8_t> &bytes) {
        uint32_t addr = alloc(uint32_t(bytes.size()));
        EXPECT_TRUE(cpu_.memory().write(addr, bytes.data(), uint32_t(bytes.size())));
        return addr;
    }
    uint32_t word(uint32_t value) {
        uint32_t addr = alloc(4);
        cpu_.memory().writeU32(addr, value);
        return addr;
    }
    uint32_t titleId(uint64_t value) {
        uint32_t addr = alloc(8);
        cpu_.memory().writeU64(addr, value);
        return addr;
    }
    std::vector<uint8_t> get(uint32_t addr, uint32_t size) {
        std::vector<uint8_t> out;
        EXPECT_TRUE(cpu_.memory().readBytes(addr, size, out));
        return out;
    }
    uint32_t getWord(uint32_t addr) {
        uint32_t v = 0;
        EXPECT_TRUE(cpu_.memory().readU32(addr, v));
        return v;
    }

    int32_t send(uint32_t command, const std::vector<krnsim::IoVec> &in, const std::vector<krnsim::IoVec> &out) {
        std::vector<krnsim::IoVec> vectors = in;
        vectors.insert(vectors.end(), out.begin(), out.end());
        return service_.ioctlv(ctx_, handle, command, uint32_t(in.size()), uint32_t(out.size()), vectors);
    }

    int32_t handle = -1;

private:
    krnsim::Service &service_;
    krnsim::Cpu cpu_;
    krnsim::RequestContext ctx_{cpu_.memory(), krnsim::Requester{19, 0x1000, 1}};
    uint32_t next_ = kBase;
};

}  // namespace vrdtest
