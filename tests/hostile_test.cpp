// The simulator against hostile images (tests/guests/): each is refused with a clear reason, or
// runs as written, and none brings the host down.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "sim/cpu.h"
#include "sim/elf_image.h"
#include "sim/simulator.h"
#include "support/paths.h"

namespace {

using krnsim::RunState;
using krnsim::Simulator;

std::string guest(const std::string &name) { return vrdtest::binaryPath("tests/guests/" + name + ".elf"); }

std::string scratchPath(const std::string &name) {
    return ::testing::TempDir() + "/hostile-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           "-" + name;
}

TEST(HostileImages, RefusedWithTheirReasonBeforeAnythingIsMapped) {
    // A FIFO must be refused at once (a blocking open would hang here), and a sparse file far
    // larger than any image by its size, before it is read.
    std::string fifo = scratchPath("fifo"), huge = scratchPath("huge");
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int fd = ::open(huge.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(krnsim::ElfImage::kMaxImageFileSize) + 1), 0);
    ::close(fd);

    const struct {
        std::string path, reason;
    } cases[] = {
        {guest("segments_65"), "65 loadable segments; a process image has at most 64"},
        {guest("shared_page"), "segments at 0x20000000 and 0x20000800 share the page at 0x20000000"},
        {scratchPath("missing"), "cannot open the file: No such file or directory"},
        {fifo, "not a regular file"},
        {huge, "bytes; an image file has at most 67108864 bytes"},
    };
    for (const auto &c : cases) {
        Simulator sim;
        std::string error;
        EXPECT_FALSE(sim.load(c.path, error)) << c.path;
        EXPECT_EQ(error.rfind(c.path + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_TRUE(sim.memory().regions().empty()) << c.path;
    }
    ::unlink(fifo.c_str());
    ::unlink(huge.c_str());
}

// Sixty-four segments are still an image; code on the page of the engine's start-up check is the
// image's, not the check's.
TEST(HostileImages, EdgeImagesRunAsWritten) {
    const struct {
        std::string name;
        int32_t status;
    } cases[] = {{"segments_64", 7}, {"self_test_page", 5}};
    for (const auto &c : cases) {
        Simulator sim;
        std::string error;
        ASSERT_TRUE(sim.load(guest(c.name), error)) << error;
        krnsim::RunResult r = sim.run();
        EXPECT_EQ(r.state, RunState::Exited) << c.name << ": " << r.message;
        EXPECT_EQ(r.status, c.status) << c.name;
    }
}

TEST(HostileImages, CodeTheHostOverwritesRunsAsWritten) {
    Simulator sim;
    std::string error;
    ASSERT_TRUE(sim.load(guest("rewritten"), error)) << error;
    EXPECT_EQ(sim.callAddress(0x20000000, {}, &error), 1) << error;
    ASSERT_TRUE(sim.memory().writeU32(0x20000000, 0xE3A00003));  // mov r0, #3
    EXPECT_EQ(sim.callAddress(0x20000000, {}, &error), 3) << error;
}

// A Thumb fault names the instruction: its halfword, and the pc of a bl whose second half lies on
// an unmapped page (the core has run the first half by then).
TEST(HostileImages, ThumbFaultsNameTheirInstruction) {
    const struct {
        std::string name, message;
    } cases[] = {
        {"thumb_undefined", "undefined instruction 0xde2a (Thumb) (pc 0x20000008)"},
        {"thumb_split_bl", "bad memory instruction fetch of 2 bytes at 0x20001000 (pc 0x20000ffe)"},
    };
    for (const auto &c : cases) {
        Simulator sim;
        std::string error;
        ASSERT_TRUE(sim.load(guest(c.name), error)) << error;
        krnsim::RunResult r = sim.run();
        EXPECT_EQ(r.state, RunState::Fault) << c.name;
        EXPECT_EQ(r.message, c.message);
    }
}

// A run through code the engine never saw, or code it must translate anew each time, fills any
// translation buffer; the engine, left to empty a full one on its own, can crash the host. Small
// buffers fill in seconds. Runs with a budget count every instruction (from the start, or from the
// first run with a budget); one without runs through its code to the end.
TEST(HostileImages, LongRunsThroughNewCodeNeverFillTheTranslationBuffer) {
    struct Case {
        const char *guest;
        uint32_t steps;  // 0: no budget
        bool countAll;
    };
    const Case cases[] = {
        {"zeros", 1000000, true},            // ~80 bytes an instruction
        {"loads", 20000, true},              // ~1.6 KiB an instruction
        {"self_rewriting", 100000, true},    // the same loads, rewritten before each run
        {"self_rewriting", 100000, false},
        {"loads", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.guest) + (c.countAll ? ", counted" : ", counted from its budget"));
        krnsim::SimConfig config;
        config.translationBuffer = 8u << 20;
        config.countInstructions = c.countAll;
        Simulator sim(config);
        std::string error;
        ASSERT_TRUE(sim.load(guest(c.guest), error)) << error;
        const uint64_t before = sim.cpu().executed();
        krnsim::RunResult r = sim.run(c.steps);
        if (c.steps) {
            EXPECT_EQ(r.state, RunState::Limit) << r.message;
            EXPECT_EQ(sim.cpu().executed() - before, c.steps);
        } else {
            EXPECT_EQ(r.state, RunState::Fault);
            EXPECT_EQ(r.message, "bad memory instruction fetch of 4 bytes at 0x20014000 (pc 0x20014000)");
        }
        EXPECT_GT(sim.cpu().buffersEmptied(), 2u);
    }
}

}  // namespace
