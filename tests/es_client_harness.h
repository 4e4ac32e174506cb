// Drives the ticket service client inside the emulator against a recording "/dev/es": guest
// buffers, arguments and expected vectors written symbolically (a buffer, a slot of the current
// request area, a literal word) and resolved per run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/call_table.h"
#include "sim/simulator.h"
#include "support/paths.h"
#include "support/recording_service.h"

namespace estest {

constexpr uint64_t kTitle = 0x0001000021234567ull;
constexpr uint32_t kTitleHigh = 0x00010000, kTitleLow = 0x21234567;
constexpr int32_t kInvalid = -1017;
constexpr int32_t kUnsupported = -1019;
constexpr uint8_t kBufferFill = 0xa5;  // every guest buffer starts out as this
constexpr uint8_t kAreaFill = 0xee;    // the request area in use starts out as this
constexpr uint32_t kBufferCount = 8;
constexpr uint32_t kBufferSize = 20480;
constexpr uint32_t kAreaSize = 256;
constexpr uint32_t kVectorsOffset = 208;

inline std::vector<uint8_t> titleBytes() { return {0x00, 0x01, 0x00, 0x00, 0x21, 0x23, 0x45, 0x67}; }
inline std::vector<uint8_t> be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline std::vector<uint8_t> be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline std::vector<uint8_t> sentinel(uint32_t n) { return std::vector<uint8_t>(n, kBufferFill); }

// A guest address or word, resolved when a case runs.
struct Arg {
    enum Kind { Word, Buffer, Area } kind = Word;
    uint32_t value = 0;   // the word, or the buffer's index
    uint32_t offset = 0;  // added to a buffer's or the area's address
};
inline Arg W(uint32_t v) { return {Arg::Word, v, 0}; }
inline Arg B(uint32_t index, uint32_t offset = 0) { return {Arg::Buffer, index, offset}; }
inline Arg S(uint32_t offset) { return {Arg::Area, 0, offset}; }  // slot of the request area
inline Arg Null() { return W(0); }
// The title ID as a 64-bit argument: two words, high first (a big-endian register pair).
inline std::vector<Arg> T() { return {W(kTitleHigh), W(kTitleLow)}; }

inline std::vector<Arg> args(std::initializer_list<std::vector<Arg>> parts) {
    std::vector<Arg> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Bytes at a buffer offset: written before a case, or expected after it.
struct Bytes {
    uint32_t buffer;
    uint32_t offset;
    std::vector<uint8_t> bytes;
};

// The conventional cells: buffer 5, at offset 4 (no 32-byte alignment).
constexpr uint32_t kCellBuffer = 5;
constexpr uint32_t kCellOffset = 4;
inline Arg Cell() { return B(kCellBuffer, kCellOffset); }
inline Bytes cellHolds(std::vector<uint8_t> bytes) { return {kCellBuffer, kCellOffset, std::move(bytes)}; }
inline Bytes cellHolds(uint32_t v) { return cellHolds(be32(v)); }
inline Bytes cellUntouched(uint32_t n = 4) { return cellHolds(sentinel(n)); }

// Record fields: a ticket's extension flag and length (buffer 0), a TMD's content count.
inline Bytes ticketFlag(uint8_t flag) { return {0, 444, {flag}}; }
inline Bytes extension(uint32_t length) { return {0, 680, be32(length)}; }
inline Bytes tmdCount(uint32_t buffer, uint16_t count) { return {buffer, 478, be16(count)}; }

// One vector as the request must carry it; `bytes`, when given, is what it held at call time.
struct Vec {
    Arg addr;
    uint32_t length;
    std::vector<uint8_t> bytes = {};
};

class EsHarness {
public:
    krnsim::Simulator sim;
    std::shared_ptr<vrdtest::RecordingService> fake = std::make_shared<vrdtest::RecordingService>();
    uint32_t buffers[kBufferCount] = {};
    uint32_t internalArea = 0;
    uint32_t heapArea = 0;

    // Loads the image with "/dev/es" behind the fake; every buffer 64-byte aligned and filled.
    bool setUp(std::string &error) {
        if (!sim.load(vrdtest::imagePath("vrd.elf"), error)) return false;
        sim.mount("/dev/es", fake);
        auto internal = sim.symbol("__esInternalBuf");
        if (!internal || !sim.symbol("__esBuf") || !sim.symbol("__esFd")) {
            error = "the image lacks the library's globals";
            return false;
        }
        internalArea = *internal;
        for (uint32_t &b : buffers) {
            b = sim.allocShared(kBufferSize, 64);
            if (b == 0) {
                error = "no guest buffer";
                return false;
            }
            sim.memory().fill(b, kBufferFill, kBufferSize);
        }
        return true;
    }

    int32_t esFd() {
        uint32_t v = 0;
        sim.memory().readU32(*sim.symbol("__esFd"), v);
        return int32_t(v);
    }
    uint32_t area() {
        uint32_t v = 0;
        sim.memory().readU32(*sim.symbol("__esBuf"), v);
        return v;
    }
    // Points __esBuf at a 256-byte block of heap 0.
    void useHeapArea() {
        heapArea = sim.allocShared(kAreaSize, 32);
        sim.memory().writeU32(*sim.symbol("__esBuf"), heapArea);
    }

    uint32_t resolve(const Arg &a) {
        switch (a.kind) {
        case Arg::Buffer: return buffers[a.value] + a.offset;
        case Arg::Area: return area() + a.offset;
        case Arg::Word: break;
        }
        return a.value;
    }

    void poke(const Bytes &b) { sim.memory().write(buffers[b.buffer] + b.offset, b.bytes.data(), uint32_t(b.bytes.size())); }
    std::vector<uint8_t> peek(uint32_t addr, uint32_t n) {
        std::vector<uint8_t> out;
        sim.memory().readBytes(addr, n, out);
        return out;
    }
    std::vector<uint8_t> cell(uint32_t n = 4) { return peek(buffers[kCellBuffer] + kCellOffset, n); }

    // Calls a library function; fails the test (and returns INT32_MIN) when the call does not return.
    int32_t invoke(const std::string &fn, const std::vector<Arg> &as) {
        std::vector<uint32_t> words;
        for (const Arg &a : as) words.push_back(resolve(a));
        std::string error;
        auto r = sim.call(fn, words, &error);
        EXPECT_TRUE(r.has_value()) << fn << ": " << error;
        return r.value_or(INT32_MIN);
    }

    int32_t openLibrary() { return invoke("ES_InitLib", {}); }

    // Opens "/dev/es" once through the kernel, so that the library's own descriptor is not 0.
    bool occupyFirstDescriptor() {
        const char path[] = "/dev/es";
        const uint32_t at = sim.allocShared(sizeof path, 4);
        sim.memory().write(at, path, sizeof path);
        std::string error;
        auto fd = sim.call("KRN_Open", {at, 0}, &error);
        return fd && *fd == 0;
    }

    std::vector<krnsim::CallRecord> callsSince(size_t first, uint32_t number) {
        std::vector<krnsim::CallRecord> out;
        const auto &log = sim.calls();
        for (size_t i = first; i < log.size(); ++i)
            if (log[i].number == number) out.push_back(log[i]);
        return out;
    }
};

// A fixture whose harness is set up before each test; `Base` is ::testing::Test or a TestWithParam.
template <class Base>
class EsTest : public Base {
protected:
    EsHarness h;
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(h.setUp(error)) << error;
    }
};

// Text of a byte string for failure messages.
inline std::string hexBytes(const std::vector<uint8_t> &v) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < v.size() && i < 64; ++i) {
        s += digits[v[i] >> 4];
        s += digits[v[i] & 15];
        s += ' ';
    }
    if (v.size() > 64) s += "...";
    return s;
}

}  // namespace estest
