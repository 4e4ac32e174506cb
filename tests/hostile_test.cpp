// The simulator against hostile images (tests/guests/): each is refused with a clear reason, or
// runs as written, and none brings the host down.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "sim/cpu.h"
#include "sim/elf_image.h"
#include "sim/es_crypto.h"
#include "sim/kernel.h"
#include "sim/simulator.h"
#include "support/address_space.h"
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
        {guest("symbols_long"), "symbol name of more than 1024 bytes"},
        {guest("symbols_names"), "symbol names of more than 1048576 bytes in all"},
        {guest("symbols_many"), "65537 symbols; an image has at most 65536"},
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

// Sixty-four segments are still an image, and 1024 symbol names of 1024 bytes; code on the page of
// the engine's start-up check is the image's, not the check's.
TEST(HostileImages, EdgeImagesRunAsWritten) {
    const struct {
        std::string name;
        int32_t status;
    } cases[] = {{"segments_64", 7}, {"self_test_page", 5}, {"symbols_edge", 7}};
    for (const auto &c : cases) {
        Simulator sim;
        std::string error;
        ASSERT_TRUE(sim.load(guest(c.name), error)) << error;
        krnsim::RunResult r = sim.run();
        EXPECT_EQ(r.state, RunState::Exited) << c.name << ": " << r.message;
        EXPECT_EQ(r.status, c.status) << c.name;
    }
}

TEST(HostileImages, SymbolNamesAtTheirLimitsAreAllFound) {
    Simulator sim;
    std::string error;
    ASSERT_TRUE(sim.load(guest("symbols_edge"), error)) << error;
    for (const char *tag : {"aaaa", "abnj"}) {  // the first and the 1024th
        const std::string name = std::string(1020, 'A') + tag;
        EXPECT_EQ(sim.symbol(name), std::optional<uint32_t>(0x20000000)) << tag;
        EXPECT_EQ(sim.symbolSize(name), std::optional<uint32_t>(4)) << tag;
    }
    EXPECT_FALSE(sim.symbol(std::string(1020, 'A') + "abnk"));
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

// What crypto_range.elf leaves: the digest of its zeros (64 MiB and a page) and the last cipher
// block of its first 64 MiB enciphered in place under a zero key and IV.
struct CryptoRangeResults {
    std::array<uint8_t, 20> digest{};
    krnsim::es::Block lastBlock{};
};

CryptoRangeResults expectedCryptoRange() {
    const std::vector<uint8_t> zeros(1u << 20, 0);
    CryptoRangeResults r;
    EVP_MD_CTX *sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha1(), nullptr);
    for (uint32_t i = 0; i < krnsim::kMaxCipherLength / zeros.size(); ++i) EVP_DigestUpdate(sha, zeros.data(), zeros.size());
    EVP_DigestUpdate(sha, zeros.data(), 0x1000);
    EVP_DigestFinal_ex(sha, r.digest.data(), nullptr);
    EVP_MD_CTX_free(sha);
    std::vector<uint8_t> out(zeros.size());
    const krnsim::es::Key key{};
    for (uint32_t i = 0; i < krnsim::kMaxCipherLength / zeros.size(); ++i)
        krnsim::es::cbcEncrypt(key, r.lastBlock, zeros.data(), out.data(), out.size());
    return r;
}

// Runs crypto_range.elf with the process's address space bounded to a little more than it holds
// once the image is loaded, far less than the ranges the calls cover: exits 0 when the calls
// answered as they should and left the whole ranges' results.
[[noreturn]] void cryptoOverLargeRanges(const CryptoRangeResults &expected) {
    Simulator sim;
    std::string error;
    if (!sim.load(guest("crypto_range"), error)) std::_Exit(2);
    if (!vrdtest::boundAddressSpace(16u << 20)) std::_Exit(3);
    krnsim::RunResult r = sim.run();
    if (r.state != RunState::Exited || r.status != 0) std::_Exit(4);
    uint32_t results[3] = {};
    for (uint32_t i = 0; i < 3; ++i) sim.memory().readU32(0x20000960 + 4 * i, results[i]);
    if (results[0] != 0 || results[1] != 0 || results[2] != uint32_t(krnsim::KRNC_ERR_INVALID)) std::_Exit(5);
    CryptoRangeResults got;
    sim.memory().read(0x20000880, got.digest.data(), 20);
    sim.memory().read(0x30000000 + krnsim::kMaxCipherLength - 16, got.lastBlock.data(), 16);
    std::_Exit(got.digest == expected.digest && got.lastBlock == expected.lastBlock ? 0 : 6);
}

// The crypto calls work through a guest range in bounded pieces: host memory does not grow with its
// length. One call enciphers at most kMaxCipherLength bytes.
TEST(HostileImages, CryptoCallsOverRangesLargerThanTheHostMayHold) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves far more address space than the bound";
#endif
    const CryptoRangeResults expected = expectedCryptoRange();
    EXPECT_EXIT(cryptoOverLargeRanges(expected), ::testing::ExitedWithCode(0), "");
}

// The console text passes through the simulator: it keeps none unless asked, and then only the start
// it was asked for, however much the guest prints.
TEST(HostileGuests, ConsoleTextIsKeptOnlyAsFarAsAskedFor) {
    const struct {
        uint32_t keep;
        size_t kept;
        bool cut;
        const char *note;
    } cases[] = {
        {0, 0, false, ""},
        {100000, 100000, true, "krnsim: the console text passed 100000 bytes; only its start is kept\n"},
        {krnsim::kKeptConsoleBytes, 16u << 20, true, "krnsim: the console text passed 16777216 bytes; only its start is kept\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keep);
        krnsim::SimConfig config;
        config.keepConsole = c.keep;
        Simulator sim(config);
        std::string error;
        ASSERT_TRUE(sim.load(guest("console_flood"), error)) << error;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(sim.run(4000).state, RunState::Limit);  // 1000 lines, 64 MiB
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.note);
        EXPECT_EQ(sim.console().size(), c.kept);
        EXPECT_EQ(sim.console().find_first_not_of("x\n"), std::string::npos);
        EXPECT_EQ(sim.consoleCut(), c.cut);
        EXPECT_LE(sim.console().capacity(), std::max<size_t>(2 * c.kept, 64)) << "the holder grows no further";
    }
}

// The call log keeps the first calls only, however many the process makes.
TEST(HostileGuests, TheCallLogKeepsItsFirstCallsOnly) {
    Simulator sim;
    std::string error;
    ASSERT_TRUE(sim.load(guest("call_loop"), error)) << error;
    EXPECT_EQ(sim.run(1000).state, RunState::Limit);
    EXPECT_GT(sim.calls().size(), 100u);
    EXPECT_FALSE(sim.callsCut());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sim.run(10 * krnsim::kMaxCallRecords).state, RunState::Limit);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "krnsim: more than 65536 kernel calls; the later ones are not recorded\n");
    EXPECT_EQ(sim.calls().size(), krnsim::kMaxCallRecords);
    EXPECT_TRUE(sim.callsCut());
    EXPECT_EQ(sim.calls().back().number, 0x04u);
    EXPECT_EQ(sim.calls().back().result, 19);
}

}  // namespace
