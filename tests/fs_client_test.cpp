// The file system client inside the emulator against a recording "/dev/fs" (which also stands in
// for the file service): the request bytes, vectors, handle discipline and copy-back of each call.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/call_table.h"
#include "sim/simulator.h"
#include "support/paths.h"
#include "support/recording_service.h"

namespace {

using krnsim::CallRecord;
using vrdtest::RecordedRequest;
using vrdtest::ScriptedAnswer;

constexpr int32_t kInvalid = -101;
constexpr int32_t kNotFound = -106;
constexpr int32_t kBadHandle = -4;   // the kernel's answer for a descriptor that is not open
// Laid over the request area before a call, so that bytes the client did not write can be told
// from those it did. The cells get a different pattern, which shows where a stray byte came from.
constexpr uint8_t kAreaFill = 0xee;
constexpr uint8_t kCellFill = 0xa5;
constexpr uint32_t kAreaSize = 256;
constexpr uint32_t kCellCount = 8;

// Guest words are big-endian, so expected bytes are built with this and not copied from a host
// integer: 0x1000 becomes 0, 0, 0x10, 0.
std::vector<uint8_t> be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
std::vector<uint8_t> fill(size_t n, uint8_t v = kAreaFill) { return std::vector<uint8_t>(n, v); }
std::vector<uint8_t> withNul(const std::string &s) {
    std::vector<uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
// A path of n characters ("" for 0).
std::string pathOf(size_t n) { return n ? "/" + std::string(n - 1, 'p') : ""; }
// Overwrites in place and never grows the target: offset plus the byte count must stay within its
// size.
void put(std::vector<uint8_t> &at, size_t offset, const std::vector<uint8_t> &bytes) {
    std::copy(bytes.begin(), bytes.end(), at.begin() + offset);
}
// A 64-byte path field as the client leaves it: the path, its NUL, then the area's earlier bytes.
std::vector<uint8_t> staleField(const std::string &path) {
    // The path may have at most 63 characters, or the resize would cut off its NUL. For /vrd the
    // field is 5 bytes of text and NUL, then 59 of 0xee.
    std::vector<uint8_t> f = withNul(path);
    f.resize(64, kAreaFill);
    return f;
}
// An IoVector as laid in the area: address and length, big-endian.
std::vector<uint8_t> vectorBytes(uint32_t addr, uint32_t length) {
    std::vector<uint8_t> v = be32(addr), l = be32(length);
    v.insert(v.end(), l.begin(), l.end());
    return v;
}

// Loads the guest image anew for each test, since GoogleTest builds a fixture object per test. A
// guest function is run through call(); afterwards a test can compare four views of it: the kernel
// call log, the requests the fake recorded, the area's bytes and the caller's cells.
class FsClientTest : public ::testing::Test {
public:
    krnsim::Simulator sim;
    std::shared_ptr<vrdtest::RecordingService> fake = std::make_shared<vrdtest::RecordingService>();
    uint32_t cells = 0;    // kCellCount 32-bit cells
    uint32_t buffer = 0;   // scratch for names, stats and data

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.load(vrdtest::imagePath("vrd.elf"), error)) << error;
        // Checked once here because word() dereferences the lookup without a test of its own.
        ASSERT_TRUE(sim.symbol("__orvaFd") && sim.symbol("__orvaBuf") && sim.symbol("__orvaInternalBuf"));
        sim.mount("/dev/fs", fake);
        sim.setFileService(fake);
        cells = sim.allocShared(4 * kCellCount, 4);
        buffer = sim.allocShared(4096, 32);
        reset();
    }

    // Fresh area contents, cells and recordings between the cases of a table.
    void reset() {
        // The area is found through its pointer, so after a test has moved that pointer this fills
        // the new block. The kernel call log, the handle in __orvaFd and the fake's defaultResult
        // are not reset; tests take a mark() of the log and restore the default result themselves.
        sim.memory().fill(area(), kAreaFill, kAreaSize);
        sim.memory().fill(cells, kCellFill, 4 * kCellCount);
        sim.memory().fill(buffer, kCellFill, 4096);
        fake->requests.clear();
        fake->responder = nullptr;
        fake->script.clear();
    }

    uint32_t word(const char *symbol) {
        uint32_t v = 0;
        // The symbol is the address of a variable; the value returned is what the guest keeps
        // there now.
        sim.memory().readU32(*sim.symbol(symbol), v);
        return v;
    }
    uint32_t area() { return word("__orvaBuf"); }
    // Signed, because a failed open leaves its negative result in the variable, and -1 marks a
    // forgotten handle.
    int32_t orvaFd() { return int32_t(word("__orvaFd")); }
    std::vector<uint8_t> bytes(uint32_t addr, uint32_t n) {
        std::vector<uint8_t> out;
        sim.memory().readBytes(addr, n, out);
        return out;
    }
    std::vector<uint8_t> areaBytes() { return bytes(area(), kAreaSize); }
    uint32_t cell(uint32_t i) { return cells + 4 * i; }
    uint32_t cellValue(uint32_t i) {
        uint32_t v = 0;
        sim.memory().readU32(cell(i), v);
        return v;
    }
    uint32_t guestString(const std::string &s) {
        uint32_t a = sim.allocShared(uint32_t(s.size() + 1), 4);
        sim.memory().write(a, s.c_str(), uint32_t(s.size() + 1));
        return a;
    }
    uint32_t guestWords(const std::vector<uint32_t> &words) {
        // One word more than the list needs, so an empty list still asks for some memory.
        uint32_t a = sim.allocShared(uint32_t(4 * words.size() + 4), 4);
        for (size_t i = 0; i < words.size(); ++i) sim.memory().writeU32(a + uint32_t(4 * i), words[i]);
        return a;
    }

    int32_t call(const std::string &fn, const std::vector<uint32_t> &args) {
        std::string error;
        auto r = sim.call(fn, args, &error);
        // A call that could not be run is reported here without ending the test; INT32_MIN then
        // serves as a result that no expectation in these tests uses.
        EXPECT_TRUE(r.has_value()) << fn << ": " << error;
        return r.value_or(INT32_MIN);
    }

    // The log grows for as long as the fixture lives, so a position taken before a call separates
    // its entries from the earlier ones.
    size_t mark() const { return sim.calls().size(); }
    // The resource calls (open, close, read, write, seek, ioctl, ioctlv) made since `from`.
    std::vector<CallRecord> resourceCalls(size_t from) const {
        // The filter is a range test and relies on the seven calls having consecutive numbers from
        // Open to Ioctlv. Other kernel calls the guest makes are dropped, so the comparisons do
        // not depend on them.
        std::vector<CallRecord> out;
        const auto &log = sim.calls();
        for (size_t i = from; i < log.size(); ++i)
            if (log[i].number >= krnsim::CALL_KRN_Open && log[i].number <= krnsim::CALL_KRN_Ioctlv)
                out.push_back(log[i]);
        return out;
    }
    std::vector<uint32_t> callNumbers(size_t from) const {
        std::vector<uint32_t> out;
        for (const auto &c : resourceCalls(from)) out.push_back(c.number);
        return out;
    }
    // Leaves out opens and closes: after one complete request, index 0 here is the ioctl or
    // ioctlv, while index 0 of fake->requests is the open.
    std::vector<RecordedRequest> transfers() const { return fake->transfers(); }
};

using N = std::vector<uint32_t>;
// The trace of a refused request: the client opens the device before it checks its arguments, so a
// refusal still shows an open and a close with nothing between.
const N kOpenClose{krnsim::CALL_KRN_Open, krnsim::CALL_KRN_Close};
const N kOpenIoctlClose{krnsim::CALL_KRN_Open, krnsim::CALL_KRN_Ioctl, krnsim::CALL_KRN_Close};
const N kOpenIoctlvClose{krnsim::CALL_KRN_Open, krnsim::CALL_KRN_Ioctlv, krnsim::CALL_KRN_Close};

// ---- path requests: command, lengths and the area's bytes at call time ----

struct Layout {
    const char *fn;
    // A function and not a ready list, because the cell addresses exist only once SetUp has run,
    // after this table is built.
    N (*args)(FsClientTest &, uint32_t path, uint32_t second);
    uint32_t command;
    uint32_t inLength;
    uint32_t outOffset, outLength;  // output at area + outOffset when outLength > 0
    uint32_t pathOffset;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> fields;  // other bytes the call lays
};

const std::string kLongest = pathOf(63);
const std::string kSecond = "/n";

// In the records of 74 bytes the path starts at 6 and takes 64, leaving 70 to 73 for four single
// bytes. In ORVA_CreateDir the argument after the path (0x44) lands in the last of them, at 73,
// and the three that follow it at 70, 71 and 72. ORVA_SetFileVersionControl writes only byte 73,
// so 70 to 72 keep the fill.
const Layout kLayouts[] = {
    {"ORVA_CreateDir", [](FsClientTest &, uint32_t p, uint32_t) { return N{p, 0x44, 0x11, 0x22, 0x33}; }, 3, 74, 0, 0,
     6, {{70, {0x11, 0x22, 0x33, 0x44}}}},
    {"ORVA_CreateFile", [](FsClientTest &, uint32_t p, uint32_t) { return N{p, 0x44, 0x11, 0x22, 0x33}; }, 9, 74, 0, 0,
     6, {{70, {0x11, 0x22, 0x33, 0x44}}}},
    {"ORVA_SetAttr",
     [](FsClientTest &, uint32_t p, uint32_t) { return N{p, 0x01020304, 0x0506, 0x44, 0x11, 0x22, 0x33}; }, 5, 74, 0,
     0, 6, {{0, {1, 2, 3, 4, 5, 6}}, {70, {0x11, 0x22, 0x33, 0x44}}}},
    {"ORVA_SetFileVersionControl", [](FsClientTest &, uint32_t p, uint32_t) { return N{p, 0x5a}; }, 10, 74, 0, 0, 6,
     {{73, {0x5a}}}},
    {"ORVA_GetAttr",
     [](FsClientTest &t, uint32_t p, uint32_t) {
         return N{p, t.cell(0), t.cell(1), t.cell(2), t.cell(3), t.cell(4), t.cell(5)};
     },
     6, 64, 64, 74, 0, {}},
    {"ORVA_Delete", [](FsClientTest &, uint32_t p, uint32_t) { return N{p}; }, 7, 64, 0, 0, 0, {}},
    {"ORVA_Rename", [](FsClientTest &, uint32_t p, uint32_t s) { return N{p, s}; }, 8, 128, 0, 0, 0,
     {{64, withNul(kSecond)}}},
};

TEST_F(FsClientTest, PathRequestsLayTheirRecordAndLeaveStaleBytes) {
    const uint32_t path = guestString(kLongest), second = guestString(kSecond);
    for (const Layout &c : kLayouts) {
        SCOPED_TRACE(c.fn);
        reset();
        const size_t from = mark();
        EXPECT_EQ(call(c.fn, c.args(*this, path, second)), 0);

        auto calls = resourceCalls(from);
        ASSERT_EQ(callNumbers(from), kOpenIoctlClose);
        // The path pointer is compared with itself, so only the mode 0 and the number of arguments
        // count here; the path's text is checked further down in the recorded open.
        EXPECT_EQ(calls[0].args, (N{calls[0].args[0], 0}));
        const uint32_t fd = uint32_t(calls[0].result);
        const uint32_t out = c.outLength ? area() + c.outOffset : 0;
        EXPECT_EQ(calls[1].args, (N{fd, c.command, area(), c.inLength, out, c.outLength}));
        EXPECT_EQ(calls[2].args, (N{fd}));
        EXPECT_EQ(orvaFd(), -1);

        // Starts as an untouched area and lays over it just what the call should write, so a byte
        // cleared or set beyond that fails the comparison. For ORVA_SetFileVersionControl the
        // first 6 bytes, for example, must still be 0xee.
        std::vector<uint8_t> expected = fill(kAreaSize);
        put(expected, c.pathOffset, withNul(kLongest));
        for (const auto &f : c.fields) put(expected, f.first, f.second);
        expected.resize(c.inLength);
        ASSERT_EQ(fake->requests.size(), 3u);
        EXPECT_EQ(fake->requests[0].path, "/dev/fs");
        EXPECT_EQ(fake->requests[0].mode, 0u);
        EXPECT_EQ(transfers()[0].vectors[0].bytes, expected);
    }
}

// ---- the path rule, for every call that takes a path ----

struct PathUse {
    const char *fn;
    N (*args)(FsClientTest &, uint32_t path);
    bool service;      // false: ORVA_Open, which makes no kernel call when it refuses
    int32_t field;     // offset of the path field in the area; -1: sent from the caller's string
};

uint32_t onePathArray(FsClientTest &t, uint32_t path) { return t.guestWords({path}); }

// ORVA_Rename appears twice, with the tested path first and then second, because its two fields
// lie at 0 and 64.
const PathUse kPathUses[] = {
    {"ORVA_CreateDir", [](FsClientTest &, uint32_t p) { return N{p, 0, 3, 0, 0}; }, true, 6},
    {"ORVA_CreateFile", [](FsClientTest &, uint32_t p) { return N{p, 0, 3, 0, 0}; }, true, 6},
    {"ORVA_SetAttr", [](FsClientTest &, uint32_t p) { return N{p, 1, 2, 0, 3, 0, 0}; }, true, 6},
    {"ORVA_SetFileVersionControl", [](FsClientTest &, uint32_t p) { return N{p, 1}; }, true, 6},
    {"ORVA_GetAttr",
     [](FsClientTest &t, uint32_t p) { return N{p, t.cell(0), t.cell(1), t.cell(2), t.cell(3), t.cell(4), t.cell(5)}; },
     true, 0},
    {"ORVA_Delete", [](FsClientTest &, uint32_t p) { return N{p}; }, true, 0},
    {"ORVA_Rename", [](FsClientTest &t, uint32_t p) { return N{p, t.guestString("/x")}; }, true, 0},
    {"ORVA_Rename", [](FsClientTest &t, uint32_t p) { return N{t.guestString("/x"), p}; }, true, 64},
    {"ORVA_ReadDir", [](FsClientTest &t, uint32_t p) { return N{p, 0, t.cell(0)}; }, true, 32},
    {"ORVA_GetUsage", [](FsClientTest &t, uint32_t p) { return N{p, t.cell(0), t.cell(1)}; }, true, 32},
    {"ORVA_ReserveSpace", [](FsClientTest &t, uint32_t p) { return N{onePathArray(t, p), t.guestWords({7}), 1}; },
     true, -1},
    {"ORVA_Open", [](FsClientTest &, uint32_t p) { return N{p, 2}; }, false, 0},
};

TEST_F(FsClientTest, PathsOf64OrMoreCharactersAndNullPathsAreRefusedBeforeAnythingIsSent) {
    for (const PathUse &u : kPathUses) {
        // 64 is the first length that leaves no room for the NUL in a 64-byte field, and -1
        // selects a null pointer.
        for (int length : {64, 100, -1}) {
            SCOPED_TRACE(std::string(u.fn) + " field " + std::to_string(u.field) + " length " + std::to_string(length));
            reset();
            const uint32_t path = length < 0 ? 0 : guestString(pathOf(size_t(length)));
            const size_t from = mark();
            EXPECT_EQ(call(u.fn, u.args(*this, path)), kInvalid);
            EXPECT_EQ(callNumbers(from), u.service ? kOpenClose : N{});
            // The entire area must be unchanged. For ORVA_Rename this means that both paths are
            // checked before either is copied, since the other one is valid.
            EXPECT_EQ(areaBytes(), fill(kAreaSize));
            EXPECT_EQ(orvaFd(), -1);
        }
    }
}

TEST_F(FsClientTest, PathsOf63AndEmptyPathsTravelWithTheirNul) {
    for (const PathUse &u : kPathUses) {
        // 63 characters and the NUL fill the field, while the empty path writes one 0 and leaves
        // 63 stale bytes.
        for (size_t length : {size_t(63), size_t(0)}) {
            SCOPED_TRACE(std::string(u.fn) + " field " + std::to_string(u.field) + " length " + std::to_string(length));
            reset();
            const std::string text = pathOf(length);
            const uint32_t path = guestString(text);
            const size_t from = mark();
            call(u.fn, u.args(*this, path));
            auto calls = resourceCalls(from);
            ASSERT_FALSE(calls.empty());
            // ORVA_ReserveSpace copies no text: its vector points at the caller's own string, with
            // the NUL included in the length.
            if (u.field < 0) {
                ASSERT_EQ(transfers().size(), 1u);
                const auto v = transfers()[0].vectors[0];
                EXPECT_EQ(v.addr, path);
                EXPECT_EQ(v.bytes, withNul(text));
                continue;
            }
            EXPECT_EQ(bytes(area() + uint32_t(u.field), 64), staleField(text));
            if (!u.service) {  // ORVA_Open hands the kernel the area's copy
                ASSERT_EQ(calls.size(), 1u);
                EXPECT_EQ(calls[0].number, krnsim::CALL_KRN_Open);
                EXPECT_EQ(calls[0].args, (N{area(), 2}));
            }
        }
    }
}

// ---- the other argument checks: open and close, nothing sent, nothing written ----

struct Refusal {
    const char *what;
    const char *fn;
    N (*args)(FsClientTest &);
};

uint32_t dirPath(FsClientTest &t) { return t.guestString("/vrd"); }

// Each row spoils a single argument and keeps the others valid, so the refusal can only come from
// the one named.
const Refusal kRefusals[] = {
    {"uid cell", "ORVA_GetAttr",
     [](FsClientTest &t) { return N{dirPath(t), 0, t.cell(1), t.cell(2), t.cell(3), t.cell(4), t.cell(5)}; }},
    {"gid cell", "ORVA_GetAttr",
     [](FsClientTest &t) { return N{dirPath(t), t.cell(0), 0, t.cell(2), t.cell(3), t.cell(4), t.cell(5)}; }},
    {"attr cell", "ORVA_GetAttr",
     [](FsClientTest &t) { return N{dirPath(t), t.cell(0), t.cell(1), 0, t.cell(3), t.cell(4), t.cell(5)}; }},
    {"own cell", "ORVA_GetAttr",
     [](FsClientTest &t) { return N{dirPath(t), t.cell(0), t.cell(1), t.cell(2), 0, t.cell(4), t.cell(5)}; }},
    {"grp cell", "ORVA_GetAttr",
     [](FsClientTest &t) { return N{dirPath(t), t.cell(0), t.cell(1), t.cell(2), t.cell(3), 0, t.cell(5)}; }},
    {"other cell", "ORVA_GetAttr",
     [](FsClientTest &t) { return N{dirPath(t), t.cell(0), t.cell(1), t.cell(2), t.cell(3), t.cell(4), 0}; }},
    {"count cell with names", "ORVA_ReadDir", [](FsClientTest &t) { return N{dirPath(t), t.buffer, 0}; }},
    {"count cell, count form", "ORVA_ReadDir", [](FsClientTest &t) { return N{dirPath(t), 0, 0}; }},
    {"first usage cell", "ORVA_GetUsage", [](FsClientTest &t) { return N{dirPath(t), 0, t.cell(1)}; }},
    {"second usage cell", "ORVA_GetUsage", [](FsClientTest &t) { return N{dirPath(t), t.cell(0), 0}; }},
    {"paths", "ORVA_ReserveSpace", [](FsClientTest &t) { return N{0, t.guestWords({1}), 1}; }},
    {"values", "ORVA_ReserveSpace", [](FsClientTest &t) { return N{onePathArray(t, dirPath(t)), 0, 1}; }},
    {"no paths", "ORVA_ReserveSpace",
     [](FsClientTest &t) { return N{onePathArray(t, dirPath(t)), t.guestWords({1}), 0}; }},
    {"32 paths", "ORVA_ReserveSpace",
     [](FsClientTest &t) {
         // 32 paths would need 32 vectors and one more for the values, 33 x 8 = 264 bytes, and the
         // area has 256.
         return N{t.guestWords(std::vector<uint32_t>(32, dirPath(t))), t.guestWords(std::vector<uint32_t>(32, 1)), 32};
     }},
    {"first path null", "ORVA_Rename", [](FsClientTest &t) { return N{0, dirPath(t)}; }},
    {"second path null", "ORVA_Rename", [](FsClientTest &t) { return N{dirPath(t), 0}; }},
};

TEST_F(FsClientTest, ArgumentChecksRefuseWithoutARequestAndWriteNoCell) {
    for (const Refusal &r : kRefusals) {
        SCOPED_TRACE(std::string(r.fn) + ": " + r.what);
        reset();
        const size_t from = mark();
        EXPECT_EQ(call(r.fn, r.args(*this)), kInvalid);
        EXPECT_EQ(callNumbers(from), kOpenClose);
        // Also holds where the path itself is valid: the other arguments are checked before
        // anything is laid in the area.
        EXPECT_EQ(areaBytes(), fill(kAreaSize));
        EXPECT_EQ(bytes(cells, 4 * kCellCount), fill(4 * kCellCount, kCellFill));
        EXPECT_EQ(orvaFd(), -1);
    }
}

// ---- listing, usage and reservation: vectors ----

TEST_F(FsClientTest, ReadDirCountFormSendsOneInputAndOneOutputAndNothingOfTheCell) {
    // A value that would be recognisable in the request; the last check below shows the output
    // word carrying the area's fill instead.
    sim.memory().writeU32(cell(0), 0x12345678);
    const uint32_t path = guestString("/vrd");
    const size_t from = mark();
    EXPECT_EQ(call("ORVA_ReadDir", {path, 0, cell(0)}), 0);
    auto calls = resourceCalls(from);
    ASSERT_EQ(callNumbers(from), kOpenIoctlvClose);
    // The vector list starts the area. The path field begins at 32, which leaves room for the four
    // vectors of the list form, 4 x 8 bytes.
    EXPECT_EQ(calls[1].args, (N{uint32_t(calls[0].result), 4, 1, 1, area()}));
    auto r = transfers().at(0);
    EXPECT_EQ(r.command, 4u);
    ASSERT_EQ(r.vectors.size(), 2u);
    EXPECT_EQ(r.vectors[0].addr, area() + 32);
    EXPECT_EQ(r.vectors[0].length, 64u);
    EXPECT_EQ(r.vectors[0].bytes, staleField("/vrd"));
    EXPECT_EQ(r.vectors[1].addr, area() + 96);
    EXPECT_EQ(r.vectors[1].length, 4u);
    EXPECT_EQ(r.vectors[1].bytes, fill(4));
}

TEST_F(FsClientTest, ReadDirListFormSendsTheRoomAndANamesVectorOfCountTimes13) {
    sim.memory().writeU32(cell(0), 5);
    const size_t from = mark();
    EXPECT_EQ(call("ORVA_ReadDir", {guestString("/vrd"), buffer, cell(0)}), 0);
    ASSERT_EQ(callNumbers(from), kOpenIoctlvClose);
    EXPECT_EQ(resourceCalls(from)[1].args[2], 2u);
    EXPECT_EQ(resourceCalls(from)[1].args[3], 2u);
    auto r = transfers().at(0);
    ASSERT_EQ(r.vectors.size(), 4u);
    // The word at 96 is named twice, as the second input and the second output: the room goes out
    // in it and the count comes back in the same place.
    const std::pair<uint32_t, uint32_t> expected[] = {{area() + 32, 64}, {area() + 96, 4}, {buffer, 65}, {area() + 96, 4}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.vectors[i].addr, expected[i].first) << i;
        EXPECT_EQ(r.vectors[i].length, expected[i].second) << i;
    }
    EXPECT_EQ(r.vectors[1].bytes, be32(5));
}

TEST_F(FsClientTest, ReadDirRefusesARoomWhoseNamesLengthWouldWrap) {
    // 0x13b13b14 x 13 = 0x1_0000_0004: a 4-byte vector for a count that promises more.
    for (uint32_t room : {0x13b13b14u, 0xffffffffu}) {
        SCOPED_TRACE(room);
        reset();
        sim.memory().writeU32(cell(0), room);
        const size_t from = mark();
        EXPECT_EQ(call("ORVA_ReadDir", {guestString("/vrd"), buffer, cell(0)}), kInvalid);
        EXPECT_EQ(callNumbers(from), kOpenClose);
        EXPECT_EQ(areaBytes(), fill(kAreaSize));
        EXPECT_EQ(cellValue(0), room);
    }
    // The largest room that fits is still sent, with its full length.
    reset();
    sim.memory().writeU32(cell(0), 0x13b13b13u);
    const size_t from = mark();
    // The result is not looked at: the test concerns the length laid in the area, which is far
    // beyond the real buffer.
    call("ORVA_ReadDir", {guestString("/vrd"), buffer, cell(0)});
    EXPECT_EQ(callNumbers(from), kOpenIoctlvClose);
    // The names vector is the third, so it lies at 2 x 8 = 16.
    EXPECT_EQ(bytes(area() + 16, 8), vectorBytes(buffer, 0xfffffff7u));  // 0x13b13b13 x 13
}

TEST_F(FsClientTest, GetUsageSendsThePathFieldAndTwoOutputWords) {
    const size_t from = mark();
    EXPECT_EQ(call("ORVA_GetUsage", {guestString("/vrd"), cell(0), cell(1)}), 0);
    ASSERT_EQ(callNumbers(from), kOpenIoctlvClose);
    auto r = transfers().at(0);
    EXPECT_EQ(r.command, 12u);
    EXPECT_EQ(r.inputCount, 1u);
    EXPECT_EQ(r.outputCount, 2u);
    ASSERT_EQ(r.vectors.size(), 3u);
    const std::pair<uint32_t, uint32_t> expected[] = {{area() + 32, 64}, {area() + 96, 4}, {area() + 128, 4}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.vectors[i].addr, expected[i].first) << i;
        EXPECT_EQ(r.vectors[i].length, expected[i].second) << i;
    }
    EXPECT_EQ(r.vectors[0].bytes, staleField("/vrd"));
}

TEST_F(FsClientTest, ReserveSpaceWith31PathsFillsTheWholeArea) {
    std::vector<uint32_t> paths, values;
    std::vector<std::string> texts;
    // 31 is the largest count accepted: 31 path vectors and one for the values take 32 x 8 = 256
    // bytes.
    for (uint32_t i = 0; i < 31; ++i) {
        texts.push_back("/vrd/r" + std::to_string(i));
        paths.push_back(guestString(texts.back()));
        values.push_back(0x100 + i);
    }
    const uint32_t pathArray = guestWords(paths), valueArray = guestWords(values);
    const size_t from = mark();
    EXPECT_EQ(call("ORVA_ReserveSpace", {pathArray, valueArray, 31}), 0);
    ASSERT_EQ(callNumbers(from), kOpenIoctlvClose);
    EXPECT_EQ(resourceCalls(from)[1].args, (N{uint32_t(resourceCalls(from)[0].result), 14, 32, 0, area()}));
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < 31; ++i) {
        auto v = vectorBytes(paths[i], uint32_t(texts[i].size() + 1));
        expected.insert(expected.end(), v.begin(), v.end());
    }
    // The values travel as one vector over the caller's array, 31 x 4 = 124 bytes.
    auto v = vectorBytes(valueArray, 124);
    expected.insert(expected.end(), v.begin(), v.end());
    EXPECT_EQ(areaBytes(), expected);
    auto r = transfers().at(0);
    ASSERT_EQ(r.vectors.size(), 32u);
    EXPECT_EQ(r.vectors[5].bytes, withNul(texts[5]));
}

TEST_F(FsClientTest, ReserveSpaceWithABadThirdPathLeavesTheFirstTwoVectors) {
    const uint32_t p0 = guestString("/vrd/a"), p1 = guestString("/vrd/bb");
    for (uint32_t third : {guestString(pathOf(64)), 0u}) {
        SCOPED_TRACE(third ? "64 characters" : "null");
        reset();
        // The fourth path is valid, and its vector must still be absent: the call stops at the bad
        // one.
        const uint32_t paths = guestWords({p0, p1, third, p0});
        const size_t from = mark();
        EXPECT_EQ(call("ORVA_ReserveSpace", {paths, guestWords({1, 2, 3, 4}), 4}), kInvalid);
        EXPECT_EQ(callNumbers(from), kOpenClose);
        // Unlike the calls that check before they write, this one lays each vector as soon as its
        // path has passed, so a refusal leaves those already laid.
        std::vector<uint8_t> expected = fill(kAreaSize);
        put(expected, 0, vectorBytes(p0, 7));
        put(expected, 8, vectorBytes(p1, 8));
        EXPECT_EQ(areaBytes(), expected);
    }
}

// ---- copy-back only on a result of exactly 0 ----

struct CopyBack {
    const char *what;
    const char *fn;
    N (*args)(FsClientTest &);
    // The index counts through inputs and outputs together, so in ORVA_ReadDir's list form 2 is
    // the names and 3 the count.
    std::vector<std::pair<size_t, std::vector<uint8_t>>> outputs;  // what the fake writes, by vector
    std::vector<uint8_t> cellsWhenZero;                             // the cells afterwards on 0
};

std::vector<uint8_t> attrRecord() {
    // The filler 0x77 covers bytes 6 to 69, which must not turn up in the cells compared. The last
    // four bytes differ from one another, so a swapped pair is visible: byte 73 goes to the attr
    // cell and 70 to 72 to own, grp and other.
    std::vector<uint8_t> r(74, 0x77);
    put(r, 0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    put(r, 70, {1, 2, 4, 8});
    return r;
}

const CopyBack kCopyBacks[] = {
    {"attributes", "ORVA_GetAttr",
     [](FsClientTest &t) { return N{dirPath(t), t.cell(0), t.cell(1), t.cell(2), t.cell(3), t.cell(4), t.cell(5)}; },
     {{1, attrRecord()}},
     // UID; GID in a 16-bit cell; attr, own, grp, other zero-extended
     {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, kCellFill, kCellFill, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4}},
    {"count form", "ORVA_ReadDir", [](FsClientTest &t) { return N{dirPath(t), 0, t.cell(0)}; }, {{1, be32(7)}},
     {0, 0, 0, 7}},
    {"list form", "ORVA_ReadDir",
     [](FsClientTest &t) {
         // Set here because reset() has just overwritten the cell, and it has to be in place
         // before the test takes its copy of the cells.
         t.sim.memory().writeU32(t.cell(0), 5);
         return N{dirPath(t), t.buffer, t.cell(0)};
     },
     {{2, fill(13, 0x41)}, {3, be32(3)}}, {0, 0, 0, 3}},
    {"usage", "ORVA_GetUsage", [](FsClientTest &t) { return N{dirPath(t), t.cell(0), t.cell(1)}; },
     {{1, be32(0x1000)}, {2, be32(9)}}, {0, 0, 0x10, 0, 0, 0, 0, 9}},
};

TEST_F(FsClientTest, OutputsReachTheCellsOnlyWhenTheResultIsZero) {
    for (const CopyBack &c : kCopyBacks) {
        // 3 is there because a positive result is not a success either: only 0 may trigger the
        // copy.
        for (int32_t result : {0, 3, kNotFound}) {
            SCOPED_TRACE(std::string(c.fn) + " " + c.what + " result " + std::to_string(result));
            reset();
            // Opens and closes are answered normally; only the request itself gets the result
            // under test. Its outputs are written whatever that result is, so it is the client,
            // and not the fake, that decides whether they reach the cells.
            fake->responder = [&](const RecordedRequest &r) {
                ScriptedAnswer a;
                a.result = r.kind == RecordedRequest::Open ? 3 : 0;
                if (r.kind == RecordedRequest::Ioctl || r.kind == RecordedRequest::Ioctlv) {
                    a.result = result;
                    a.outputs = c.outputs;
                }
                return a;
            };
            const N args = c.args(*this);
            const std::vector<uint8_t> before = bytes(cells, uint32_t(c.cellsWhenZero.size()));
            EXPECT_EQ(call(c.fn, args), result);
            EXPECT_EQ(bytes(cells, uint32_t(c.cellsWhenZero.size())), result == 0 ? c.cellsWhenZero : before);
            EXPECT_EQ(orvaFd(), -1);
        }
    }
}

// ---- handle discipline ----

TEST_F(FsClientTest, DeviceWideRequestsLeaveTheHandleOpenForTheNextRequest) {
    const size_t from = mark();
    EXPECT_EQ(call("ORVA_Format", {}), 0);
    const int32_t fd = orvaFd();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(call("ORVA_GetStats", {buffer}), 0);
    EXPECT_EQ(call("ORVA_Shutdown", {}), 0);
    EXPECT_EQ(orvaFd(), fd);
    EXPECT_EQ(call("ORVA_Delete", {guestString("/vrd/x")}), 0);
    EXPECT_EQ(orvaFd(), -1);

    auto calls = resourceCalls(from);
    const N expected{krnsim::CALL_KRN_Open, krnsim::CALL_KRN_Ioctl, krnsim::CALL_KRN_Ioctl, krnsim::CALL_KRN_Ioctl,
                     krnsim::CALL_KRN_Ioctl, krnsim::CALL_KRN_Close};
    ASSERT_EQ(callNumbers(from), expected);
    const uint32_t h = uint32_t(fd);
    EXPECT_EQ(calls[1].args, (N{h, 1, 0, 0, 0, 0}));
    EXPECT_EQ(calls[2].args, (N{h, 2, 0, 0, buffer, 28}));
    EXPECT_EQ(calls[3].args, (N{h, 13, 0, 0, 0, 0}));
    EXPECT_EQ(calls[4].args[0], h);
    EXPECT_EQ(calls[5].args, (N{h}));
}

TEST_F(FsClientTest, GetStatsHandsANullBufferToTheKernel) {
    const size_t from = mark();
    EXPECT_EQ(call("ORVA_GetStats", {0}), kBadHandle);  // the kernel refuses the unmapped output
    auto calls = resourceCalls(from);
    // The open and the ioctl; no close, because this request leaves the handle open even when it
    // fails.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].args, (N{uint32_t(calls[0].result), 2, 0, 0, 0, 28}));
}

TEST_F(FsClientTest, AFailedOpenStillSendsOnTheNegativeHandleAndTheNextRequestOpensAgain) {
    // Scripted answers are used up one by one, so only the first open fails and the later calls
    // get the default.
    fake->script.push_back({-6, {}});   // the open
    const size_t from = mark();
    // The result is the kernel's for a descriptor that is not open, -4, and not the open's -6.
    EXPECT_EQ(call("ORVA_Delete", {guestString("/vrd/x")}), kBadHandle);
    EXPECT_EQ(orvaFd(), -6);
    auto calls = resourceCalls(from);
    // A negative handle is not closed, and -6 stays stored. The next request takes -6, like -1, as
    // not open and opens again.
    ASSERT_EQ(callNumbers(from), (N{krnsim::CALL_KRN_Open, krnsim::CALL_KRN_Ioctl}));
    EXPECT_EQ(calls[1].args[0], uint32_t(-6));
    EXPECT_EQ(calls[1].args[1], 7u);

    const size_t next = mark();
    EXPECT_EQ(call("ORVA_Delete", {guestString("/vrd/x")}), 0);
    EXPECT_EQ(callNumbers(next), kOpenIoctlClose);
    EXPECT_EQ(orvaFd(), -1);
}

TEST_F(FsClientTest, AFailedCloseStillForgetsTheHandleAndTheNextRequestOpensAgain) {
    // The client does not pass on the failed close: the delete returns 0, and the handle is
    // forgotten all the same.
    ASSERT_TRUE(sim.injectFault("KRN_Close", -4, 1));
    EXPECT_EQ(call("ORVA_Delete", {guestString("/vrd/x")}), 0);
    EXPECT_EQ(orvaFd(), -1);
    const size_t next = mark();
    EXPECT_EQ(call("ORVA_Delete", {guestString("/vrd/x")}), 0);
    EXPECT_EQ(callNumbers(next), kOpenIoctlClose);
    EXPECT_EQ(fake->requests.back().kind, RecordedRequest::Close);
}

TEST_F(FsClientTest, ACheckThatFailsOnANegativeHandleClosesNothing) {
    fake->script.push_back({-6, {}});
    const size_t from = mark();
    EXPECT_EQ(call("ORVA_Delete", {0}), kInvalid);
    EXPECT_EQ(callNumbers(from), (N{krnsim::CALL_KRN_Open}));
    // An ordinary refusal ends with -1 after its close. Here there is nothing to close, and the
    // failed open's result remains.
    EXPECT_EQ(orvaFd(), -6);
}

TEST_F(FsClientTest, FileCallsLeaveTheDeviceHandleAlone) {
    EXPECT_EQ(call("ORVA_Format", {}), 0);
    const int32_t fd = orvaFd();
    const size_t from = mark();
    const int32_t file = call("ORVA_Open", {guestString("/vrd/f"), 2});
    EXPECT_GE(file, 0);
    EXPECT_NE(file, fd);
    EXPECT_EQ(call("ORVA_Close", {uint32_t(file)}), 0);
    EXPECT_EQ(orvaFd(), fd);
    auto calls = resourceCalls(from);
    ASSERT_EQ(callNumbers(from), (N{krnsim::CALL_KRN_Open, krnsim::CALL_KRN_Close}));
    EXPECT_EQ(calls[1].args, (N{uint32_t(file)}));
    // A refused open reads and changes nothing, whether the device handle is open or not.
    EXPECT_EQ(call("ORVA_Open", {guestString(pathOf(64)), 2}), kInvalid);
    EXPECT_EQ(call("ORVA_Open", {0, 2}), kInvalid);
    EXPECT_EQ(orvaFd(), fd);
    EXPECT_EQ(callNumbers(from).size(), 2u);
}

// ---- file access: straight through to the kernel ----

struct PassThrough {
    const char *fn;
    uint32_t number;
    N (*args)(FsClientTest &, uint32_t fd);
    // Separate from the call's own arguments because ORVA_GetFileStats adds to them: its handle
    // and buffer become an ioctl with command 11, no input and 8 bytes of output.
    N (*kernelArgs)(FsClientTest &, uint32_t fd);
    RecordedRequest::Kind kind;
};

const PassThrough kPassThroughs[] = {
    {"ORVA_Read", krnsim::CALL_KRN_Read, [](FsClientTest &t, uint32_t fd) { return N{fd, t.buffer + 1, 33}; },
     [](FsClientTest &t, uint32_t fd) { return N{fd, t.buffer + 1, 33}; }, RecordedRequest::Read},
    {"ORVA_Write", krnsim::CALL_KRN_Write, [](FsClientTest &t, uint32_t fd) { return N{fd, t.buffer + 3, 64}; },
     [](FsClientTest &t, uint32_t fd) { return N{fd, t.buffer + 3, 64}; }, RecordedRequest::Write},
    {"ORVA_Write", krnsim::CALL_KRN_Write, [](FsClientTest &t, uint32_t fd) { return N{fd, t.buffer, 13}; },
     [](FsClientTest &t, uint32_t fd) { return N{fd, t.buffer, 13}; }, RecordedRequest::Write},
    {"ORVA_Seek", krnsim::CALL_KRN_Seek, [](FsClientTest &, uint32_t fd) { return N{fd, uint32_t(-12), 2}; },
     [](FsClientTest &, uint32_t fd) { return N{fd, uint32_t(-12), 2}; }, RecordedRequest::Seek},
    {"ORVA_GetFileStats", krnsim::CALL_KRN_Ioctl, [](FsClientTest &t, uint32_t fd) { return N{fd, t.buffer}; },
     [](FsClientTest &t, uint32_t fd) { return N{fd, 11, 0, 0, t.buffer, 8}; }, RecordedRequest::Ioctl},
    {"ORVA_Close", krnsim::CALL_KRN_Close, [](FsClientTest &, uint32_t fd) { return N{fd}; },
     [](FsClientTest &, uint32_t fd) { return N{fd}; }, RecordedRequest::Close},
};

TEST_F(FsClientTest, FileCallsPassTheirArgumentsAndResultsThrough) {
    for (const PassThrough &p : kPassThroughs) {
        SCOPED_TRACE(p.fn);
        reset();
        const int32_t fd = call("ORVA_Open", {guestString("/vrd/f"), 3});
        ASSERT_GE(fd, 0);
        fake->requests.clear();
        // Set after the open, which needs a result of its own, and chosen nonzero so that a client
        // returning a fixed 0 would fail.
        fake->defaultResult = 17;
        const size_t from = mark();
        EXPECT_EQ(call(p.fn, p.args(*this, uint32_t(fd))), 17);
        auto calls = resourceCalls(from);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].number, p.number);
        EXPECT_EQ(calls[0].args, p.kernelArgs(*this, uint32_t(fd)));
        ASSERT_EQ(fake->requests.size(), 1u);
        EXPECT_EQ(fake->requests[0].kind, p.kind);
        if (p.kind == RecordedRequest::Ioctl) {
            EXPECT_EQ(fake->requests[0].command, 11u);
        }
        EXPECT_EQ(orvaFd(), -1);
        // reset() does not touch this, so it is put back before the next round's open.
        fake->defaultResult = 0;
        call("ORVA_Close", {uint32_t(fd)});

        // A negative handle goes to the kernel all the same, which refuses it.
        const size_t neg = mark();
        // The client tests no handle here: the call still appears in the log with -1 as its first
        // argument.
        EXPECT_EQ(call(p.fn, p.args(*this, uint32_t(-1))), kBadHandle);
        ASSERT_EQ(resourceCalls(neg).size(), 1u);
        EXPECT_EQ(resourceCalls(neg)[0].args, p.kernelArgs(*this, uint32_t(-1)));
    }
}

// The mode reaches the kernel and the service as given, whatever it is.
TEST_F(FsClientTest, OpenPassesItsModeThrough) {
    for (uint32_t mode : {0u, 1u, 2u, 3u, 0x80000001u}) {
        SCOPED_TRACE(mode);
        reset();
        const size_t from = mark();
        const int32_t file = call("ORVA_Open", {guestString("/vrd/f"), mode});
        EXPECT_GE(file, 0);
        auto calls = resourceCalls(from);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].number, krnsim::CALL_KRN_Open);
        EXPECT_EQ(calls[0].args, (N{area(), mode}));
        ASSERT_EQ(fake->requests.size(), 1u);
        EXPECT_EQ(fake->requests[0].path, "/vrd/f");
        EXPECT_EQ(fake->requests[0].mode, mode);
        call("ORVA_Close", {uint32_t(file)});
    }
}

// ---- a request area of the program's own ----

TEST_F(FsClientTest, RequestsUseTheAreaThatOrvaBufPointsAt) {
    const uint32_t internal = *sim.symbol("__orvaInternalBuf");
    EXPECT_EQ(area(), internal);
    EXPECT_EQ(internal % 32, 0u);
    // Compared further down to prove that nothing is written to the built-in area once the pointer
    // has moved.
    const std::vector<uint8_t> internalBefore = bytes(internal, kAreaSize);
    // The 8 extra bytes cover the shift: 3 + 256 = 259, within the 264 allocated.
    const uint32_t block = sim.allocShared(kAreaSize + 8, 32) + 3;  // not even word-aligned
    sim.memory().writeU32(*sim.symbol("__orvaBuf"), block);
    // After the pointer is changed, so the fill lands in the new block.
    reset();
    ASSERT_EQ(area(), block);

    fake->responder = [&](const RecordedRequest &r) {
        ScriptedAnswer a;
        a.result = r.kind == RecordedRequest::Open ? 3 : 0;
        // The output indices differ because ORVA_GetAttr has one input before its output, while
        // the list form's count is the last of four vectors.
        if (r.kind == RecordedRequest::Ioctl) a.outputs = {{1, attrRecord()}};
        if (r.kind == RecordedRequest::Ioctlv) a.outputs = {{3, be32(2)}};
        return a;
    };
    EXPECT_EQ(call("ORVA_GetAttr", {guestString("/vrd"), cell(0), cell(1), cell(2), cell(3), cell(4), cell(5)}), 0);
    EXPECT_EQ(cellValue(0), 0x11223344u);
    EXPECT_EQ(cellValue(5), 4u);
    auto r = transfers().at(0);
    EXPECT_EQ(r.vectors[0].addr, block);
    EXPECT_EQ(r.vectors[1].addr, block + 64);

    sim.memory().writeU32(cell(6), 5);
    EXPECT_EQ(call("ORVA_ReadDir", {guestString("/vrd"), buffer, cell(6)}), 0);
    EXPECT_EQ(cellValue(6), 2u);
    r = transfers().at(1);
    ASSERT_EQ(r.vectors.size(), 4u);
    EXPECT_EQ(r.vectors[0].addr, block + 32);
    EXPECT_EQ(r.vectors[1].bytes, be32(5));
    EXPECT_EQ(r.vectors[2].addr, buffer);
    EXPECT_EQ(r.vectors[2].length, 65u);
    EXPECT_EQ(bytes(internal, kAreaSize), internalBefore);

    // Moved again between two requests: the next one follows.
    const uint32_t moved = sim.allocShared(kAreaSize, 32);
    sim.memory().writeU32(*sim.symbol("__orvaBuf"), moved);
    // Filled by hand because reset() would also clear the recordings, and the request below is
    // found as the third transfer.
    sim.memory().fill(moved, kAreaFill, kAreaSize);
    EXPECT_EQ(call("ORVA_Delete", {guestString("/vrd/x")}), 0);
    r = transfers().at(2);
    EXPECT_EQ(r.vectors[0].addr, moved);
    EXPECT_EQ(r.vectors[0].bytes, staleField("/vrd/x"));
}

}  // namespace
