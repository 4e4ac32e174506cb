// The simulator's own parts where a fault would hide a fault of the image.
#include <gtest/gtest.h>

#include <malloc.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "sim/call_table.h"
#include "sim/cpu.h"
#include "sim/crypto.h"
#include "sim/es_crypto.h"
#include "sim/guest_cbc.h"
#include "sim/heap.h"
#include "sim/hex.h"
#include "sim/kernel.h"
#include "sim/option_values.h"
#include "sim/simulator.h"
#include "sim/translation_budget.h"
#include "support/paths.h"
#include "vrd_run.h"

namespace {

using krnsim::Simulator;

// Takes two hex digits per byte, so "616263" gives the three bytes 0x61, 0x62, 0x63. The bound i +
// 1 < size drops a trailing odd digit without a word, and std::stoul throws on a pair that does
// not start with a hex digit, so expected values must be written as clean, even-length hex.
std::vector<uint8_t> bytesOf(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Checks both directions of the table. Names are looked up at the first number and at the last
// two, 0x78 and 0x79, so an entry lost or added in between shows as a shifted name.
TEST(CallTable, NamesAndNumbersFromTheOneList) {
    EXPECT_EQ(krnsim::kCallCount, 122u);
    EXPECT_STREQ(krnsim::callName(0x00), "KRN_CreateThread");
    EXPECT_STREQ(krnsim::callName(0x5b), "KRNC_CreateObject");
    EXPECT_STREQ(krnsim::callName(0x78), "KRN_ChangePriorities");
    EXPECT_STREQ(krnsim::callName(0x79), "KRN_GetMaxPriorities");
    EXPECT_EQ(krnsim::callNumber("KRN_Ioctlv"), 0x22u);
    EXPECT_EQ(krnsim::callNumber("0x1c"), 0x1cu);
    EXPECT_FALSE(krnsim::callNumber("KRN_Nothing"));
    // The last number is 0x79, which is 121, so 122 is the first one past the table: a well-formed
    // number is still refused when no call has it.
    EXPECT_FALSE(krnsim::callNumber("122"));
    // The same strict form as for option values. "1c" needs its 0x prefix, and a bare "0x" has no
    // digits.
    for (const char *bad : {"", " 28", "28 ", "+28", "0X1c", "0x", "1c"}) EXPECT_FALSE(krnsim::callNumber(bad)) << bad;
    EXPECT_EQ(krnsim::callNumber("010"), 10u) << "a leading 0 is not octal";
}

// Every option's numbers take one form: decimal or "0x" hex, nothing around them.
TEST(OptionValues, OneNumberFormForNumbersRequestsAndFaults) {
    // One text with the expected answer of parseUnsigned. The value matters only where ok is true.
    struct Case {
        const char *text;
        bool ok;
        uint64_t value;
    } numbers[] = {
        {"0", true, 0},       {"010", true, 10},  {"0x1F", true, 0x1f}, {"0xff", true, 0xff},
        {"255", true, 255},   {"256", false, 0},  {"0x100", false, 0},  {"0X1F", false, 0},
        {" 1", false, 0},     {"1 ", false, 0},   {"+1", false, 0},     {"-1", false, 0},
        {"", false, 0},       {"0x", false, 0},   {"1e3", false, 0},    {"0b1", false, 0},
    };
    // The limit passed is 255 and is itself allowed: "255" is accepted while "256" and "0x100",
    // the same number in both notations, are refused.
    for (const Case &c : numbers) {
        // 12345 lies above the limit of 255, so no accepted text can produce it. Finding it
        // afterwards proves that the parser did not write to the target.
        uint64_t n = 12345;
        EXPECT_EQ(krnsim::parseUnsigned(c.text, 255, n), c.ok) << c.text;
        EXPECT_EQ(n, c.ok ? c.value : 12345) << c.text << ": a refused number leaves its target";
    }

    // A fault text has the form call=result, with an optional @nth. Without the @ part nth is 0.
    // The call is handed back as written, so "0x1c" stays text here and is not turned into a name.
    // A hex result is taken as a 32-bit pattern: 0xFFFFFFF8 becomes -8.
    struct FaultCase {
        const char *text;
        bool ok;
        const char *call;
        int32_t result;
        uint32_t nth;
    } faults[] = {
        {"KRN_Open=-2147483648", true, "KRN_Open", INT32_MIN, 0},
        {"KRN_Open=0xFFFFFFF8@3", true, "KRN_Open", -8, 3},
        {"0x1c=010@0x2", true, "0x1c", 10, 2},
        {"KRN_Open=0X13", false, "", 0, 0},
        {"KRN_Open= 1", false, "", 0, 0},
        {"KRN_Open=1 ", false, "", 0, 0},
        {"KRN_Open=- 1", false, "", 0, 0},
        {"KRN_Open=1@ 2", false, "", 0, 0},
        {"KRN_Open=+1", false, "", 0, 0},
    };
    for (const FaultCase &c : faults) {
        std::string call;
        int32_t result = 0;
        // It starts at 99 so that the 0 expected for a text without @ must have been written by
        // the parser and cannot be a leftover.
        uint32_t nth = 99;
        EXPECT_EQ(krnsim::parseFault(c.text, call, result, nth), c.ok) << c.text;
        // For a refused text only the refusal is checked, not what the three targets hold.
        if (!c.ok) continue;
        EXPECT_EQ(call, c.call) << c.text;
        EXPECT_EQ(result, c.result) << c.text;
        EXPECT_EQ(nth, c.nth) << c.text;
    }

    // Spaces are refused before the word, after it and on both sides of the colon; the number
    // after the colon follows the same rules as any other option's.
    for (const char *bad : {" open", "close ", "ioctl: 1", "ioctl :1", "type:0X3", "ioctl:+1"}) {
        krnsim::GuestRequest request;
        EXPECT_FALSE(krnsim::parseRequest(bad, request)) << bad;
    }
    // An ioctl request parses to type 6 with its number in the ioctl field, the same pair that the
    // tests below hand to sendRequest directly.
    krnsim::GuestRequest request;
    ASSERT_TRUE(krnsim::parseRequest("ioctl:0x10", request));
    EXPECT_EQ(request.type, 6u);
    EXPECT_EQ(request.ioctl, 0x10u);
}

TEST(Heap, AlignmentReuseAndCoalescing) {
    krnsim::Heap heap(0x10000000, 0x10000);
    // Sizes and alignments differ on purpose: 10 and 100 are no multiples of their alignment, so
    // the start of b and of c has to be rounded up past the end of the block before.
    uint32_t a = heap.alloc(10, 32), b = heap.alloc(100, 64), c = heap.alloc(256, 32);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_NE(c, 0u);
    EXPECT_EQ(a % 32, 0u);
    EXPECT_EQ(b % 64, 0u);
    // Neighbouring blocks must not overlap. This also relies on a fresh heap handing out addresses
    // in ascending order.
    EXPECT_GE(b, a + 10);
    EXPECT_GE(c, b + 100);
    EXPECT_FALSE(heap.free(a + 4)) << "only a block's start frees it";
    EXPECT_TRUE(heap.free(b));
    EXPECT_FALSE(heap.free(b)) << "a block is freed once";
    // The hole that b leaves lies between two live blocks and fits the same size and alignment
    // exactly, so the same address has to come back.
    EXPECT_EQ(heap.alloc(100, 64), b) << "a freed block is reused";
    EXPECT_TRUE(heap.free(a));
    EXPECT_TRUE(heap.free(b));
    EXPECT_TRUE(heap.free(c));
    // The sum alone would also be right for a heap left in pieces. The next allocation, of all
    // 0x10000 bytes, is what needs the pieces to be one range again.
    EXPECT_EQ(heap.bytesFree(), 0x10000u) << "freed neighbours coalesce";
    EXPECT_EQ(heap.alloc(0x10000, 32), 0x10000000u);
    EXPECT_EQ(heap.alloc(4, 32), 0u) << "an exhausted heap answers 0";
    EXPECT_EQ(heap.alloc(4, 48), 0u) << "alignment must be a power of two";
}

// Host heap bytes in use, and how far they may move in an engine's life besides its own blocks:
// the sanitizer's allocator counts each block's bytes exactly; the C library's count moves by a few
// KiB of its own bookkeeping.
#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
size_t heapInUse() { return __sanitizer_get_current_allocated_bytes(); }
constexpr size_t kHeapNoise = 0;
#else
// uordblks is the number of bytes in allocated blocks as the C library counts them. It needs no
// hook in the code under test, but it is not exact to the byte, hence the allowance below.
size_t heapInUse() { return mallinfo2().uordblks; }
// 64 KiB is wide enough for the library's own movement and still far below the megabytes that one
// engine left open would add.
constexpr size_t kHeapNoise = 64 * 1024;
#endif

// The engine keeps one block of 32 bytes of each engine it closes, and never frees it (the
// sanitizer builds' leak suppression hides it): anything more is an engine left open, which
// keeps megabytes.
TEST(Cpu, AClosedEngineLeavesOnlyItsOneKnownBlock) {
    { krnsim::Cpu warmUp; }  // the engine's one-time set-up of its own
    // Eight engines may leave 8 * 32 = 256 bytes, plus the noise allowance. Several are opened so
    // that a leak adds up.
    constexpr size_t kEngines = 8, kKnownBlock = 32;
    // Read after the warm-up engine is gone; otherwise the one-time set-up would be counted as
    // left behind by the engines in the loop.
    size_t before = heapInUse();
    for (size_t i = 0; i < kEngines; ++i) {
        // The engine lives for one pass of the loop and is closed at its end, before the next one
        // opens. ready() is asked so that an engine that failed to open cannot pass as one that
        // left nothing.
        krnsim::Cpu cpu;
        std::string error;
        ASSERT_TRUE(cpu.ready(error)) << error;
    }
    size_t after = heapInUse();
    // The difference in the message is unsigned, but it is only printed on failure, when after is
    // the larger of the two.
    EXPECT_LE(after, before + kEngines * kKnownBlock + kHeapNoise) << after - before << " bytes left by closed engines";
}

TEST(Heap, LiveBlocksHaveALimitOfTheirOwn) {
    // The heap is 16 MiB, far more than kMaxBlocks blocks of 4 bytes at 32-byte alignment take up.
    // The limit on the number of blocks is therefore reached long before the space runs out.
    krnsim::Heap heap(0x10000000, 0x01000000);
    uint32_t first = 0;
    for (size_t i = 0; i < krnsim::Heap::kMaxBlocks; ++i) {
        uint32_t block = heap.alloc(4, 32);
        ASSERT_NE(block, 0u) << i;
        if (i == 0) first = block;
    }
    EXPECT_EQ(heap.alloc(4, 32), 0u) << "room for the block, but no more bookkeeping";
    // Less than 1 MiB is in use at this point, which shows that the refusal above came from the
    // block count and not from lack of room.
    EXPECT_GT(heap.bytesFree(), 0x00f00000u);
    EXPECT_TRUE(heap.free(first));
    // Freeing one block makes room for exactly one entry, and the first address is the one given
    // out again.
    EXPECT_EQ(heap.alloc(4, 32), first);
}

// Each reported block counts, at most the engine's split size; the engine's first block, which it
// does not report, counts from the start. The budget runs out at half the buffer.
TEST(TranslationBudget, CountsTheFirstBlockUpFrontAndEachReportedOne) {
    using krnsim::TranslationBudget;
    TranslationBudget budget;
    // Half of this buffer is three blocks' worth. The unreported first block takes one, which
    // leaves two, that is 36 instructions at a split size of 18. The calls below add 18, then 17
    // for 35, then 1 for 36, and that last one reaches the bound.
    budget.setBuffer(TranslationBudget::kMaxCodePerBlock * 3 * 2);  // the first block and 36 instructions
    EXPECT_FALSE(budget.translated(18));
    EXPECT_FALSE(budget.translated(17));
    EXPECT_TRUE(budget.translated(1));
    EXPECT_TRUE(budget.translated(1)) << "until the buffer is emptied";
    // After the reset no block is charged in advance, so all three, 54 instructions, are
    // available. 1000 counts as 18, 0 counts as 1 for 19, then 18 gives 37, 16 gives 53, and the
    // last 1 reaches 54.
    budget.reset();                                 // every block after an emptying is reported
    EXPECT_FALSE(budget.translated(1000));          // one block counts at most the engine's split size
    EXPECT_FALSE(budget.translated(0));             // and at least one instruction
    EXPECT_FALSE(budget.translated(18));
    EXPECT_FALSE(budget.translated(16));
    EXPECT_TRUE(budget.translated(1));
    // Four calls before the reset and five after it: reset() clears the budget but not this
    // running count.
    EXPECT_EQ(budget.reported(), 9u);
}

TEST(Crypto, AesCbcKnownAnswer) {
    krnsim::Crypto crypto(1);
    uint32_t h = 0;
    ASSERT_EQ(crypto.createObject(h), 0);
    // Handles are never 0 here, so a guest cell that still holds 0 cannot pass for a valid object.
    EXPECT_NE(h, 0u);
    std::array<uint8_t, 16> key, iv;
    auto k = bytesOf("2b7e151628aed2a6abf7158809cf4f3c"), v = bytesOf("000102030405060708090a0b0c0d0e0f");
    std::copy(k.begin(), k.end(), key.begin());
    std::copy(v.begin(), v.end(), iv.begin());
    auto data = bytesOf("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    // Encrypting before a key is imported is refused and must leave the data alone: the same
    // buffer is encrypted right after, and its known answer would not come out otherwise.
    EXPECT_EQ(crypto.encrypt(h, iv, data), krnsim::KRNC_ERR_NO_KEY);
    ASSERT_EQ(crypto.importSecretKey(h, key), 0);
    ASSERT_EQ(crypto.encrypt(h, iv, data), 0);
    // The input is two blocks long, so the second half of the answer is right only if the first
    // block's ciphertext was chained into it.
    EXPECT_EQ(data, bytesOf("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"));
    // 15 bytes is no multiple of the 16-byte block. The object already has its key, so the length
    // is the one reason left for a refusal.
    std::vector<uint8_t> odd(15);
    EXPECT_EQ(crypto.encrypt(h, iv, odd), krnsim::KRNC_ERR_INVALID);
    EXPECT_EQ(crypto.deleteObject(h), 0);
    EXPECT_EQ(crypto.deleteObject(h), krnsim::KRNC_ERR_NO_OBJECT);
    // A deleted handle is dead for every operation tried on it, not just for a second delete.
    EXPECT_EQ(crypto.importSecretKey(h, key), krnsim::KRNC_ERR_NO_OBJECT);
}

// The third argument of hash() selects the step: 0 starts a context, 1 adds data, 2 adds the last
// data and writes the digest. All state between the calls lives in the caller's context buffer.
TEST(Crypto, HashContextAcrossCallsEqualsOneShot) {
    krnsim::Crypto crypto(1);
    std::vector<uint8_t> data(200);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
    std::array<uint8_t, krnsim::kHashContextSize> context;
    // Starting must set up the whole context by itself. Filling it with a pattern makes any field
    // that step 0 forgets visible as a wrong digest.
    context.fill(0xcc);  // the caller does not clear it
    std::array<uint8_t, krnsim::kDigestSize> digest{};
    ASSERT_EQ(crypto.hash(context, {}, 0, digest), 0);
    // The pieces are 37, 64 and 99 bytes. None begins or ends on a 64-byte block boundary except
    // at the very start, so bytes left over from one call have to be carried in the context to the
    // next.
    ASSERT_EQ(crypto.hash(context, std::vector<uint8_t>(data.begin(), data.begin() + 37), 1, digest), 0);
    ASSERT_EQ(crypto.hash(context, std::vector<uint8_t>(data.begin() + 37, data.begin() + 101), 1, digest), 0);
    ASSERT_EQ(crypto.hash(context, std::vector<uint8_t>(data.begin() + 101, data.end()), 2, digest), 0);
    std::array<uint8_t, 20> expected;
    // The reference comes from OpenSSL in one call over the same 200 bytes, independent of how the
    // context was fed.
    SHA1(data.data(), data.size(), expected.data());
    EXPECT_EQ(digest, expected);

    // The same buffer is started again after a finished hash, so nothing of the first message may
    // reach the second digest.
    ASSERT_EQ(crypto.hash(context, {}, 0, digest), 0);
    ASSERT_EQ(crypto.hash(context, bytesOf("616263"), 2, digest), 0);
    EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.end()), bytesOf("a9993e364706816aba3e25717850c26c9cd0d89d"));
    // 3 is no step of the interface and is refused as an invalid argument.
    EXPECT_EQ(crypto.hash(context, {}, 3, digest), krnsim::KRNC_ERR_INVALID);
}

// Random bytes are a function of the seed alone, which is what makes a simulated run repeatable. A
// different seed must give a different stream, so a generator that returns a constant fails.
TEST(Crypto, RandomRepeatsForOneSeed) {
    krnsim::Crypto a(7), b(7), c(8);
    uint8_t x[64], y[64], z[64];
    a.random(x, 64);
    b.random(y, 64);
    c.random(z, 64);
    EXPECT_EQ(0, memcmp(x, y, 64));
    EXPECT_NE(0, memcmp(x, z, 64));
}

// Queue and timer behaviour through the image's own stubs.
class KernelThroughStubs : public ::testing::Test {
protected:
    // A fatal assertion in SetUp keeps the test body from running, so no test goes on with an
    // image that did not load. Googletest builds a new fixture for each test, and so each one
    // starts with a fresh simulator.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.load(vrdtest::imagePath("vrd.elf"), error)) << error;
    }
    // Calls a function of the image by name and returns its r0 as a signed number. A negative
    // answer is an ordinary result that the tests compare; the expectation fails only if the call
    // never returned, for example because it waits or faults. Tests that want that outcome use
    // sim.call directly.
    int32_t call(const std::string &name, std::vector<uint32_t> args) {
        std::string error;
        auto r = sim.call(name, args, &error);
        EXPECT_TRUE(r) << name << ": " << error;
        // INT32_MIN stands for "no answer", so that the comparison in the test fails too but the
        // test can go on.
        return r.value_or(INT32_MIN);
    }
    Simulator sim;
};

TEST_F(KernelThroughStubs, QueueKeepsOrderAndCapacity) {
    // 16 bytes are the room for four messages of one 32-bit word each, which matches the capacity
    // of 4 passed below.
    uint32_t storage = sim.allocShared(16), cell = sim.allocShared(4);
    int32_t q = call("KRN_CreateMessageQueue", {storage, 4});
    ASSERT_GE(q, 0);
    for (uint32_t m = 1; m <= 4; ++m) EXPECT_EQ(call("KRN_SendMessage", {uint32_t(q), m, 0}), 0);
    EXPECT_LT(call("KRN_SendMessage", {uint32_t(q), 5, 0}), 0) << "a full queue refuses";
    for (uint32_t m = 1; m <= 4; ++m) {
        EXPECT_EQ(call("KRN_ReceiveMessage", {uint32_t(q), cell, 0}), 0);
        // Reset for each message, so a failed read shows as 0, a value that was never sent.
        uint32_t got = 0;
        sim.memory().readU32(cell, got);
        EXPECT_EQ(got, m);
    }
    // A null storage address is refused at creation, before any message could be written through
    // it.
    EXPECT_LT(call("KRN_CreateMessageQueue", {0, 4}), 0);
    EXPECT_LT(call("KRN_ReceiveMessage", {uint32_t(q), 0, 0}), 0) << "a null cell is refused";
    std::string error;
    // Nothing is queued and no timer is running, so the call cannot return. The simulator reports
    // that instead of blocking the test.
    EXPECT_FALSE(sim.call("KRN_ReceiveMessage", {uint32_t(q), cell, 0}, &error)) << "an empty queue waits";
}

TEST_F(KernelThroughStubs, TimerPostsAtDelayThenEveryPeriod) {
    uint32_t storage = sim.allocShared(64), cell = sim.allocShared(4);
    int32_t q = call("KRN_CreateMessageQueue", {storage, 16});
    // The first token is due after 250, the others every 1000 after that, and each carries the
    // last argument as its message.
    int32_t t = call("KRN_CreateTimer", {250, 1000, uint32_t(q), 0xbeefbeef});
    ASSERT_GE(t, 0);
    std::vector<uint64_t> times;
    for (int i = 0; i < 3; ++i) {
        // The queue is empty each time, so the receive moves the simulated clock forward to the
        // next token. That is why now(), read right after, is the time at which the token was
        // posted.
        ASSERT_EQ(call("KRN_ReceiveMessage", {uint32_t(q), cell, 0}), 0);
        times.push_back(sim.now());
    }
    EXPECT_EQ(times, (std::vector<uint64_t>{250, 1250, 2250}));
    // Every token so far was received as it was posted, so none is left in the queue to hide
    // whether the timer really stopped.
    EXPECT_EQ(call("KRN_DestroyTimer", {uint32_t(t)}), 0);
    EXPECT_LT(call("KRN_DestroyTimer", {uint32_t(t)}), 0) << "a destroyed timer is gone";
    std::string error;
    EXPECT_FALSE(sim.call("KRN_ReceiveMessage", {uint32_t(q), cell, 0}, &error)) << "no more tokens";
}

TEST_F(KernelThroughStubs, WaitIsIdleWhenOnlyOtherQueuesHaveTimers) {
    uint32_t storageA = sim.allocShared(16), storageB = sim.allocShared(16), cell = sim.allocShared(4);
    int32_t a = call("KRN_CreateMessageQueue", {storageA, 4});
    int32_t b = call("KRN_CreateMessageQueue", {storageB, 4});
    ASSERT_GE(b, 0);
    // This timer posts to b at time 0 and then at every step of 1. It never runs out of events, so
    // a wait that merely looked for some pending timer would go on without end.
    ASSERT_GE(call("KRN_CreateTimer", {0, 1, uint32_t(b), 0x1234}), 0);
    std::string error;
    EXPECT_FALSE(sim.call("KRN_ReceiveMessage", {uint32_t(a), cell, 0}, &error))
        << "a timer that posts elsewhere never fills this queue";
    EXPECT_NE(error.find("waits"), std::string::npos) << error;
    // A timer on the waited queue still wakes it, however far off; the other timer's tokens that
    // find its queue full are dropped on the way, not posted one by one.
    ASSERT_GE(call("KRN_CreateTimer", {4000000000u, 0, uint32_t(a), 0x5678}), 0);
    // The clock jumps from the start to 4000000000, a delay that fits an unsigned 32-bit argument
    // but not a signed one. The timer on b falls due billions of times on the way, which is only
    // affordable if those tokens are skipped in one step.
    EXPECT_EQ(call("KRN_ReceiveMessage", {uint32_t(a), cell, 0}), 0);
    uint32_t got = 0;
    sim.memory().readU32(cell, got);
    EXPECT_EQ(got, 0x5678u);
    EXPECT_EQ(sim.now(), 4000000000u);
    // Queue b holds exactly its capacity of four tokens: the first four were kept and the later
    // ones dropped.
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(call("KRN_ReceiveMessage", {uint32_t(b), cell, 0}), 0);
        sim.memory().readU32(cell, got);
        EXPECT_EQ(got, 0x1234u);
    }
}

TEST_F(KernelThroughStubs, RequestRecordsAreAnsweredOnceAndOnlyThemselves) {
    uint32_t storage = sim.allocShared(1024), cell = sim.allocShared(4), path = sim.allocShared(16);
    // 7 bytes: the six characters and the terminating zero that the kernel needs to find the end
    // of the path.
    sim.memory().write(path, "/dev/t", 7);
    int32_t q = call("KRN_CreateMessageQueue", {storage, 256});
    ASSERT_EQ(call("KRN_RegisterResourceManager", {path, uint32_t(q)}), 0);
    // One path has one owner. A second registration is refused even when it names the same queue.
    EXPECT_EQ(call("KRN_RegisterResourceManager", {path, uint32_t(q)}), krnsim::KRN_ERR_EXISTS);
    sim.sendRequest({1, 0, "/dev/nobody", "open"});  // waits for a registration, holding up no other path
    // The fields are the request type, the ioctl number, the path and the label used in reports.
    sim.sendRequest({6, 0x1234, "/dev/t", "ioctl"});
    ASSERT_EQ(call("KRN_ReceiveMessage", {uint32_t(q), cell, 0}), 0);
    uint32_t record = 0, type = 0, ioctl = 0;
    // The message is not the request itself but the guest address of its record. The type is the
    // record's first word and the ioctl number the word at offset 12.
    sim.memory().readU32(cell, record);
    ASSERT_TRUE(sim.memory().readU32(record, type));
    ASSERT_TRUE(sim.memory().readU32(record + 12, ioctl));
    EXPECT_EQ(type, 6u);
    EXPECT_EQ(ioctl, 0x1234u);
    // A reply to anything but a request in flight is refused and is a breach, each kind one line.
    ::testing::internal::CaptureStderr();
    // Null, an address in the null page, the middle of the live record, the place where the next
    // record would be, and the last word of the address space. An address merely near a valid
    // record must not be taken for it.
    for (uint32_t bad : {0u, 0x10u, record + 4, record + krnsim::kRequestRecordSize, 0xFFFFFFFCu})
        EXPECT_EQ(call("KRN_ResourceReply", {bad, 5}), krnsim::KRN_ERR_INVALID) << std::hex << bad;
    EXPECT_TRUE(sim.replies().empty()) << "no reply on a record that is not in flight";
    EXPECT_EQ(sim.contractBreaches(), 5u);
    EXPECT_EQ(call("KRN_ResourceReply", {record, 7}), 0);
    EXPECT_EQ(sim.contractBreaches(), 5u) << "the one reply is no breach";
    // The first answer takes the record out of flight, so the second is refused, as a breach of a
    // different kind from the five above.
    EXPECT_EQ(call("KRN_ResourceReply", {record, 8}), krnsim::KRN_ERR_INVALID) << "answered once";
    EXPECT_EQ(sim.contractBreaches(), 6u);
    std::string reported = ::testing::internal::GetCapturedStderr();
    // Six breaches were counted but two lines printed, one for each kind. A line shows the value
    // of the first breach of its kind, here 0x0 from the loop.
    EXPECT_EQ(reported,
              "krnsim: contract breach: KRN_ResourceReply argument 1 (request) is 0x0, no request in flight\n"
              "krnsim: contract breach: KRN_ResourceReply argument 1 (request) is " +
                  krnsim::hexValue(record) + ", a request answered already\n");
    // Only the accepted reply is recorded; its result is the 7 and not the 8 that came after.
    ASSERT_EQ(sim.replies().size(), 1u);
    EXPECT_EQ(sim.replies()[0].result, 7);
    // The request to a path nobody registered is left, and so is one the process never takes.
    sim.sendRequest({2, 0, "/dev/t", "close"});
    auto left = sim.undeliveredRequests();
    // The request waiting in a registered queue is listed before the one whose path has no owner,
    // although it was sent later.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].label, "close");
    EXPECT_EQ(left[1].path, "/dev/nobody");
    // Taking the message counts as delivery even without a reply, so one undelivered request
    // remains.
    ASSERT_EQ(call("KRN_ReceiveMessage", {uint32_t(q), cell, 0}), 0);
    EXPECT_EQ(sim.undeliveredRequests().size(), 1u);
}

TEST_F(KernelThroughStubs, ArgumentsOffTheirFixedValuesAreBreachesThatStillRun) {
    // One buffer serves in turn as key, hash context and target of random bytes; 96 bytes are
    // enough for each use.
    uint32_t storage = sim.allocShared(1024), cell = sim.allocShared(4), buffer = sim.allocShared(96);
    uint32_t fsPath = sim.allocShared(8);
    sim.memory().write(fsPath, "/dev/fs", 8);
    uint32_t q = uint32_t(call("KRN_CreateMessageQueue", {storage, 256}));
    ASSERT_EQ(call("KRNC_CreateObject", {cell, 0, 0}), 0);
    uint32_t key = 0;
    sim.memory().readU32(cell, key);
    ASSERT_EQ(call("KRNC_ImportSecretKey", {key, 0, 0, 0, 0, 0, buffer}), 0);
    ASSERT_EQ(call("KRNC_GenerateHash", {buffer, 0, 0, 0, 0}), 0);
    ASSERT_EQ(call("KRNC_GenerateHash", {buffer, storage, 64, 2, storage}), 0);
    ASSERT_EQ(call("KRNC_GenerateRand", {buffer, 64}), 0);
    // The zero matters as a baseline: it shows that calls with the expected values, such as 256
    // messages or 64 bytes, are not reported, so the breaches below come from the one changed
    // argument.
    ASSERT_EQ(sim.contractBreaches(), 0u) << "calls within their contract";

    // A call with one argument off its expected value and the report it must cause. Order matters:
    // the KRN_SendMessage row, whose line is null, puts messages into the queue for the row after
    // it.
    struct Case {
        const char *call;
        std::vector<uint32_t> args;
        const char *line;  // after "krnsim: contract breach: "
    } cases[] = {
        {"KRN_SetThreadPriority", {0, 8}, "KRN_SetThreadPriority argument 2 (priority) is 0x8, expected 0x9"},
        {"KRN_CreateMessageQueue", {storage, 64}, "KRN_CreateMessageQueue argument 2 (size) is 0x40, expected 0x100"},
        {"KRN_SendMessage", {q, 1, 0}, nullptr},
        {"KRN_ReceiveMessage", {q, cell, 1}, "KRN_ReceiveMessage argument 3 (flags) is 0x1, expected 0x0"},
        {"KRN_CreateTimer", {0, 1000, q, 1}, "KRN_CreateTimer argument 2 (second value) is 0x3e8, expected 0xaae60"},
        {"KRN_Alloc", {1, 16}, "KRN_Alloc argument 1 (heap) is 0x1, expected 0x0"},
        {"KRN_AllocAligned", {0, 16, 16}, "KRN_AllocAligned argument 3 (alignment) is 0x10, expected 0x20 or 0x40"},
        {"KRN_Open", {fsPath, 2}, "KRN_Open argument 2 (mode) is 0x2, expected 0x0 for /dev/fs and /dev/es"},
        {"KRNC_CreateObject", {cell, 0, 3}, "KRNC_CreateObject argument 3 (subtype) is 0x3, expected 0x0"},
        {"KRNC_ImportSecretKey", {key, 0, 0, 0, 0, 6, buffer},
         "KRNC_ImportSecretKey argument 6 (reserved) is 0x6, expected 0x0"},
        {"KRNC_GenerateHash", {buffer, 0, 0, 0, 0x20},
         "KRNC_GenerateHash argument 5 (digest) is 0x20, expected 0x0 when argument 4 is 0x0"},
        {"KRNC_GenerateHash", {buffer, storage, 20, 2, storage},
         "KRNC_GenerateHash argument 3 (length) is 0x14, expected 0x40 when argument 4 is 0x2"},
        {"KRNC_GenerateRand", {buffer, 16}, "KRNC_GenerateRand argument 2 (length) is 0x10, expected 0x40"},
    };
    for (const Case &c : cases) {
        uint64_t before = sim.contractBreaches();
        ::testing::internal::CaptureStderr();
        std::string error;
        // Each call is made twice to tell counting from printing. It also means that two messages
        // are sent before the two receives, so neither of those waits on an empty queue.
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(sim.call(c.call, c.args, &error)) << c.call << " still runs: " << error;
        std::string reported = ::testing::internal::GetCapturedStderr();
        // The capture has already been closed by now. Skipping earlier would leave it open when
        // the next row starts its own.
        if (!c.line) continue;  // set-up
        EXPECT_EQ(sim.contractBreaches(), before + 2) << c.call << ": every breach is counted";
        EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << c.call << ": once\n" << reported;
        // Only the start of the report is compared, so text may follow the part given in the
        // table.
        EXPECT_EQ(reported.rfind(std::string("krnsim: contract breach: ") + c.line, 0), 0u) << reported;
    }
}

TEST_F(KernelThroughStubs, AFullDescriptorTableIsAnErrorUntilOneCloses) {
    uint32_t path = sim.allocShared(16);
    sim.memory().write(path, "/dev/fs", 8);
    std::vector<int32_t> fds;
    // Opening the same path again gives a new descriptor each time, so one path is enough to fill
    // the table.
    for (uint32_t i = 0; i < krnsim::kMaxDescriptors; ++i) {
        fds.push_back(call("KRN_Open", {path, 0}));
        EXPECT_EQ(fds.back(), int32_t(i)) << "descriptors from 0 upward";
    }
    EXPECT_EQ(call("KRN_Open", {path, 0}), krnsim::KRN_ERR_NO_RESOURCE);
    EXPECT_EQ(call("KRN_Close", {uint32_t(fds[5])}), 0);
    EXPECT_EQ(call("KRN_Close", {uint32_t(fds[5])}), krnsim::KRN_ERR_INVALID) << "closed once";
    // Only one slot is free at this point, so the number that comes back shows that a close really
    // releases its entry.
    EXPECT_EQ(call("KRN_Open", {path, 0}), fds[5]) << "the freed descriptor is reused";
    // This is -1 as a guest would pass it after a failed open. It must be refused, not used as an
    // index.
    EXPECT_EQ(call("KRN_Close", {0xFFFFFFFFu}), krnsim::KRN_ERR_INVALID);
}

// Like the descriptor table: at most kMaxResourceManagers paths, each of at most kMaxPath characters.
TEST_F(KernelThroughStubs, RegisteredPathsAreATableOfTheirOwn) {
    // The longest name tried has kMaxPath + 1 characters; the second extra byte is for its
    // terminating zero.
    uint32_t storage = sim.allocShared(16), path = sim.allocShared(krnsim::kMaxPath + 2);
    int32_t q = call("KRN_CreateMessageQueue", {storage, 4});
    // Writes a path of exactly the given length that is unique for i: a slash, filler, and i as
    // eight hex digits at the end. For i = 1 and length 16 it is "/ppppppp00000001". The length
    // must be at least 9 for the slash to survive.
    auto name = [&](uint32_t i, size_t length) {
        std::string text = "/" + std::string(length - 1, 'p');
        // The size of 9 covers eight digits and a zero, and that zero falls on the string's own
        // terminator.
        std::snprintf(&text[length - 8], 9, "%08x", i);
        sim.memory().write(path, text.c_str(), uint32_t(length + 1));
    };
    for (uint32_t i = 0; i < krnsim::kMaxResourceManagers; ++i) {
        name(i, krnsim::kMaxPath);
        ASSERT_EQ(call("KRN_RegisterResourceManager", {path, uint32_t(q)}), 0) << i;
    }
    // The guest buffer still holds the last registered name. The table is full too, yet the answer
    // is that the path exists, so the duplicate check comes first.
    EXPECT_EQ(call("KRN_RegisterResourceManager", {path, uint32_t(q)}), krnsim::KRN_ERR_EXISTS);
    // A new and short name, so that the full table is the one reason left for a refusal.
    name(krnsim::kMaxResourceManagers, 16);
    EXPECT_EQ(call("KRN_RegisterResourceManager", {path, uint32_t(q)}), krnsim::KRN_ERR_NO_RESOURCE);
    // The table is still full here, so the length is checked before the room in the table.
    name(0, krnsim::kMaxPath + 1);
    EXPECT_EQ(call("KRN_RegisterResourceManager", {path, uint32_t(q)}), krnsim::KRN_ERR_INVALID) << "too long";
}

TEST_F(KernelThroughStubs, HashContextInGuestMemory) {
    uint32_t ctx = sim.allocShared(96), data = sim.allocShared(64), digest = sim.allocShared(20);
    sim.memory().write(data, "abc", 3);
    EXPECT_EQ(call("KRNC_GenerateHash", {ctx, 0, 0, 0, 0}), 0);
    // Three bytes in the last step are a breach of the expected length, but the call still runs
    // and gives the right digest.
    EXPECT_EQ(call("KRNC_GenerateHash", {ctx, data, 3, 2, digest}), 0);
    std::vector<uint8_t> got;
    sim.memory().readBytes(digest, 20, got);
    EXPECT_EQ(got, bytesOf("a9993e364706816aba3e25717850c26c9cd0d89d"));
    // An unknown step number is refused through the guest interface as well.
    EXPECT_LT(call("KRNC_GenerateHash", {ctx, 0, 0, 0x7, 0}), 0);
}

// More than one chunk of data: the digest of the whole; a range partly outside guest memory is
// refused before the context changes.
TEST_F(KernelThroughStubs, HashOverSeveralChunksIsTheWholeRangesDigest) {
    // Three whole chunks and a short rest, so the loop over the chunks has a first, a middle and a
    // partial last pass.
    constexpr uint32_t kLength = 3 * krnsim::kGuestChunk + 37;
    uint32_t ctx = sim.allocShared(96), data = sim.allocShared(kLength), digest = sim.allocShared(20);
    std::vector<uint8_t> bytes(kLength);
    // Without the second term the pattern would repeat every 256 bytes. The slow shift makes
    // distant parts differ, so a chunk read twice or out of order changes the digest.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + i / 4093);
    sim.memory().write(data, bytes.data(), kLength);
    ASSERT_EQ(call("KRNC_GenerateHash", {ctx, 0, 0, 0, 0}), 0);
    ::testing::internal::CaptureStderr();  // a last call of other than 64 bytes is a breach
    ASSERT_EQ(call("KRNC_GenerateHash", {ctx, data, kLength, 2, digest}), 0);
    std::vector<uint8_t> got, expected(20);
    sim.memory().readBytes(digest, 20, got);
    SHA1(bytes.data(), bytes.size(), expected.data());
    EXPECT_EQ(got, expected);

    std::vector<uint8_t> before, after;
    // The context has been finished by now, but its content does not matter: it only has to be the
    // same after the refused call.
    sim.memory().readBytes(ctx, 96, before);
    // One chunk before the end of the heap. The first chunk can be read and the rest cannot, so a
    // check made chunk by chunk would have changed the context before noticing.
    uint32_t nearEnd = krnsim::kHeapBase + krnsim::kHeapSize - krnsim::kGuestChunk;
    EXPECT_EQ(call("KRNC_GenerateHash", {ctx, nearEnd, kLength, 2, digest}), krnsim::KRNC_ERR_INVALID);
    ::testing::internal::GetCapturedStderr();
    sim.memory().readBytes(ctx, 96, after);
    EXPECT_EQ(after, before);
}

// Source and destination overlapping every way, over more than one chunk: the result is the whole
// source's, as if it were read before anything is written. A refused call writes nothing.
TEST_F(KernelThroughStubs, EncryptOverSeveralChunksIsOneEncryptionWhateverTheOverlap) {
    // The window has two chunks of room before the source and two lengths from its start. The
    // lowest destination, a chunk and 16 bytes below src, and the highest, a full length above it,
    // both stay inside.
    constexpr uint32_t kChunk = krnsim::kGuestChunk, kLength = 3 * kChunk + 48, kRoom = 2 * kChunk + 2 * kLength;
    uint32_t cell = sim.allocShared(4), keyAddr = sim.allocShared(16), ivAddr = sim.allocShared(16);
    uint32_t window = sim.allocShared(kRoom), src = window + 2 * kChunk;
    krnsim::es::Key key;
    krnsim::es::Block iv;
    for (uint8_t i = 0; i < 16; ++i) key[i] = uint8_t(0x30 + i), iv[i] = uint8_t(0xa0 ^ i);
    sim.memory().write(keyAddr, key.data(), 16);
    sim.memory().write(ivAddr, iv.data(), 16);
    ASSERT_EQ(call("KRNC_CreateObject", {cell, 0, 0}), 0);
    uint32_t handle = 0;
    sim.memory().readU32(cell, handle);
    ASSERT_EQ(call("KRNC_ImportSecretKey", {handle, 0, 0, 0, 0, 0, keyAddr}), 0);

    std::vector<uint8_t> original(kRoom);
    for (size_t i = 0; i < original.size(); ++i) original[i] = uint8_t(i * 7 + i / 251);
    // The expected ciphertext is computed on the host from a copy of the source, in one call, so
    // it does not depend on chunks or overlap.
    std::vector<uint8_t> cipher(original.begin() + (src - window), original.begin() + (src - window) + kLength);
    // The chaining value is a copy, because iv itself is compared with guest memory at the end.
    krnsim::es::Block chain = iv;
    ASSERT_TRUE(krnsim::es::cbcEncrypt(key, chain, cipher.data(), cipher.data(), kLength));

    // In place, one block either way, a whole chunk, just over a chunk either way, an overlap of
    // only the last block, and no overlap at all. With a destination above the source, a plain
    // forward pass would overwrite input that it has yet to read.
    const int64_t shifts[] = {0, 16, -16, kChunk, kChunk + 16, -int64_t(kChunk) - 16, kLength - 16, kLength};
    for (int64_t shift : shifts) {
        SCOPED_TRACE(shift);
        // The previous round wrote over part of the window, often over the source itself, so each
        // round starts from the original bytes.
        sim.memory().write(window, original.data(), kRoom);
        // Added in 64 bits, so that a negative shift moves the address down before it is cut back
        // to 32 bits.
        uint32_t dst = uint32_t(int64_t(src) + shift);
        ASSERT_EQ(call("KRNC_Encrypt", {handle, ivAddr, src, kLength, dst}), 0);
        // The whole window is compared, not just the destination, so a write before or after it
        // also fails the test.
        std::vector<uint8_t> expected = original, got;
        std::copy(cipher.begin(), cipher.end(), expected.begin() + (dst - window));
        sim.memory().readBytes(window, kRoom, got);
        EXPECT_TRUE(got == expected);
    }

    sim.memory().write(window, original.data(), kRoom);
    // Only one chunk fits at this destination. The call has to be refused as a whole, before the
    // first chunk is written there.
    uint32_t nearEnd = krnsim::kHeapBase + krnsim::kHeapSize - kChunk;
    EXPECT_EQ(call("KRNC_Encrypt", {handle, ivAddr, src, kLength, nearEnd}), krnsim::KRNC_ERR_INVALID);
    // Here every address is valid, but the length is 8 short of a multiple of the 16-byte block.
    EXPECT_EQ(call("KRNC_Encrypt", {handle, ivAddr, src, kLength - 8, src}), krnsim::KRNC_ERR_INVALID);
    std::vector<uint8_t> got, tail, ivAfter;
    sim.memory().readBytes(window, kRoom, got);
    sim.memory().readBytes(nearEnd, kChunk, tail);
    sim.memory().readBytes(ivAddr, 16, ivAfter);
    EXPECT_TRUE(got == original);
    EXPECT_EQ(tail, std::vector<uint8_t>(kChunk, 0)) << "the heap's end is untouched";
    EXPECT_EQ(ivAfter, std::vector<uint8_t>(iv.begin(), iv.end())) << "the IV is not written back";
}

TEST_F(KernelThroughStubs, BadGuestPointersAreErrorsNotCrashes) {
    EXPECT_LT(call("KRN_Open", {0, 0}), 0);
    EXPECT_LT(call("KRN_Write", {0, 0x4, 16}), 0);
    EXPECT_LT(call("KRNC_GenerateRand", {0x10, 64}), 0);
    EXPECT_LT(call("KRN_Ioctlv", {0, 1, 1, 0, 0xFFFFFFF0}), 0);
    // The address lies in the heap's range but is not the start of a live block, so the free is
    // refused.
    EXPECT_EQ(call("KRN_Free", {0, 0x10000004}), krnsim::KRN_ERR_INVALID);
    ::testing::internal::CaptureStderr();
    // An unsupported call gives an error to the guest and one line to the host, however often it
    // is made.
    EXPECT_EQ(call("KRN_GetUsage", {0, 0, 0, 0}), krnsim::KRN_ERR_UNSUPPORTED) << "a call never made here";
    EXPECT_EQ(call("KRN_GetUsage", {0, 0, 0, 0}), krnsim::KRN_ERR_UNSUPPORTED);
    std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << "reported once: " << reported;
    EXPECT_NE(reported.find("krnsim: KRN_GetUsage"), std::string::npos) << reported;
}

TEST_F(KernelThroughStubs, InjectedFaultsHitTheNthCallOnly) {
    // The count starts at 1: the first call gives the real id 19, the second -77, the third 19
    // again.
    ASSERT_TRUE(sim.injectFault("KRN_GetProcessId", -77, 2));
    EXPECT_EQ(call("KRN_GetProcessId", {}), 19);
    EXPECT_EQ(call("KRN_GetProcessId", {}), -77);
    EXPECT_EQ(call("KRN_GetProcessId", {}), 19);
    // Without a count the fault applies to every call of that name from here on.
    ASSERT_TRUE(sim.injectFault("KRN_GetUid", -1));
    EXPECT_EQ(call("KRN_GetUid", {}), -1);
    EXPECT_EQ(call("KRN_GetUid", {}), -1);
    EXPECT_FALSE(sim.injectFault("KRN_Bogus", -1));
}

TEST(Simulator, FaultOfTheProcessIsAReportNotACrash) {
    Simulator sim;
    std::string error;
    ASSERT_TRUE(sim.load(vrdtest::imagePath("vrd.elf"), error)) << error;
    // The report has to name the address that could not be fetched, written with eight hex digits.
    auto r = sim.callAddress(0x4, {}, &error);  // a jump into the unmapped null page
    EXPECT_FALSE(r);
    EXPECT_NE(error.find("0x00000004"), std::string::npos) << error;
}

// Stores a 32-bit value with its most significant byte first, as the fields of a big-endian ELF
// file are kept: 0x00100001 becomes 00 10 00 01. The caller must make sure that four bytes are
// there.
void putBe32(std::vector<uint8_t> &f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

TEST(Simulator, AKernelCallKeepsOnlySpLrR4ToR11AndTheInstructionSet) {
    Simulator sim;
    std::string error;
    ASSERT_TRUE(sim.load(vrdtest::imagePath("vrd.elf"), error)) << error;
    ASSERT_EQ(sim.run().state, krnsim::RunState::Idle);  // waiting in KRN_ReceiveMessage
    // The registers of the waiting process are the reference for the rest of the test.
    uint32_t regs[16], word = 0, cpsr = sim.cpu().cpsr();
    for (int i = 0; i < 16; ++i) regs[i] = sim.cpu().reg(i);
    // While the process waits, its pc stays on the trap word itself and not behind it, so the same
    // call is made again when the run goes on with a request to deliver.
    ASSERT_TRUE(sim.memory().readU32(regs[15], word));
    ASSERT_EQ(word, krnsim::trapWord(krnsim::CALL_KRN_ReceiveMessage));
    sim.sendRequest({1, 0, "/dev/vrd", "open"});
    ASSERT_EQ(sim.run(1).state, krnsim::RunState::Limit);  // the trap, and nothing after it
    // The call is complete now, and the pc has moved past its one 4-byte trap word.
    EXPECT_EQ(sim.cpu().reg(15), regs[15] + 4);
    EXPECT_FALSE(sim.cpu().thumb());
    EXPECT_EQ(sim.cpu().reg(0), 0u);
    for (int i : {4, 5, 6, 7, 8, 9, 10, 11, 13, 14}) EXPECT_EQ(sim.cpu().reg(i), regs[i]) << "r" << i << " is kept";
    for (int i : {1, 2, 3, 12}) EXPECT_NE(sim.cpu().reg(i), regs[i]) << "r" << i << " is the device's";
    // The condition flags are the top four bits of the cpsr, so the shift by 28 leaves just them.
    // The line below compares the other 28 bits.
    EXPECT_NE(sim.cpu().cpsr() >> 28, cpsr >> 28) << "N, Z, C, V are the device's";
    EXPECT_EQ(sim.cpu().cpsr() & 0x0FFFFFFFu, cpsr & 0x0FFFFFFFu) << "mode and state are kept";
    // The image has to cope with the overwritten registers: it goes on, answers the request and
    // waits again.
    EXPECT_EQ(sim.run().state, krnsim::RunState::Idle);
    ASSERT_EQ(sim.replies().size(), 1u);
    EXPECT_EQ(sim.replies()[0].result, 0);
}

// A run that serves for hours keeps no record of what it served unless asked: the hook still
// sees every reply.
TEST(Simulator, WithoutRecordingNoCallOrReplyIsKept) {
    krnsim::SimConfig config;
    // This switches off the lists behind calls() and replies(); the hook set below does not depend
    // on them.
    config.recordCalls = false;
    Simulator sim(config);
    std::string error;
    ASSERT_TRUE(sim.load(vrdtest::imagePath("vrd.elf"), error)) << error;
    size_t seen = 0;
    sim.onReply([&](const krnsim::Reply &) { ++seen; });
    // The first run takes the process through its start-up to its wait, so each later run serves
    // exactly one request.
    ASSERT_EQ(sim.run().state, krnsim::RunState::Idle);
    for (int i = 0; i < 3; ++i) {
        sim.sendRequest({1, 0, "/dev/vrd", "open"});
        ASSERT_EQ(sim.run().state, krnsim::RunState::Idle);
    }
    EXPECT_EQ(seen, 3u);
    EXPECT_TRUE(sim.replies().empty());
    EXPECT_TRUE(sim.calls().empty());
}

TEST(Simulator, AValueKeptInR1AcrossACallIsLostWhateverItWas) {
    // Two devices with one seed leave the same values; the second is handed the first one's as its
    // own r1 and must still change it.
    uint32_t left[2] = {};
    for (uint32_t run = 0; run < 2; ++run) {
        Simulator sim;
        std::string error;
        ASSERT_TRUE(sim.load(vrdtest::imagePath("vrd.elf"), error)) << error;
        // The first pass brings a pattern of its own. The second brings the value that the first
        // pass found in r1, the one case in which writing a fixed value would look like leaving r1
        // alone.
        uint32_t kept = run == 0 ? 0x5555aaaau : left[0];
        // The last argument receives r1 as it stands after the call. The call itself must still
        // give its normal answer, 19.
        ASSERT_EQ(sim.call("KRN_GetProcessId", {0, kept}, &error, &left[run]), 19) << error;
        EXPECT_NE(left[run], kept) << "run " << run;
    }
}

TEST(Simulator, InstructionBudgetSpansKernelCallsAndTheRunGoesOnWhereItStopped) {
    std::string error;
    Simulator whole(vrdtest::keepingConsole()), split(vrdtest::keepingConsole());
    ASSERT_TRUE(whole.load(vrdtest::imagePath("vrd.elf"), error)) << error;
    ASSERT_TRUE(split.load(vrdtest::imagePath("vrd.elf"), error)) << error;
    // Counts are taken relative to this point, so instructions executed before the run do not
    // matter.
    const uint64_t start = whole.cpu().executed();
    ASSERT_EQ(whole.run().state, krnsim::RunState::Idle);
    const uint64_t total = whole.cpu().executed() - start;
    // Makes sure that the run crosses many kernel calls; with few of them, the check of the shared
    // budget would prove little.
    ASSERT_GT(whole.calls().size(), 100u);

    EXPECT_EQ(split.run(total / 2).state, krnsim::RunState::Limit);
    // If the budget began anew after each kernel call, far more than half would have been executed
    // here.
    EXPECT_EQ(split.cpu().executed() - start, total / 2) << "one budget over all the calls made so far";
    EXPECT_LT(split.calls().size(), whole.calls().size());
    EXPECT_EQ(split.run().state, krnsim::RunState::Idle);
    // The two parts add up to the whole exactly: no instruction is skipped or repeated at the
    // stop.
    EXPECT_EQ(split.cpu().executed() - start, total);
    EXPECT_EQ(split.console(), whole.console());
    EXPECT_EQ(split.calls().size(), whole.calls().size());
}

// Uncounted until its first budget, a run stops where a counted one does: the code translated
// before counting started is translated anew with the count.
TEST(Simulator, CountingFromTheFirstBudgetStopsWhereACountedRunDoes) {
    std::string error;
    krnsim::SimConfig uncounted;
    uncounted.countInstructions = false;
    Simulator counted, late(uncounted);
    // Both simulators are brought to the same wait with the same request pending, so the only
    // difference is whether the code so far was translated with a count.
    for (Simulator *sim : {&counted, &late}) {
        ASSERT_TRUE(sim->load(vrdtest::imagePath("vrd.elf"), error)) << error;
        ASSERT_EQ(sim->run().state, krnsim::RunState::Idle);
        sim->sendRequest({6, 1, "/dev/vrd", "ioctl:1"});
    }
    // The run to the wait executed code but counted none of it, so this one's count begins at the
    // budget below.
    EXPECT_EQ(late.cpu().executed(), 0u);
    const uint64_t start = counted.cpu().executed();
    ASSERT_EQ(counted.run(3000).state, krnsim::RunState::Limit);
    ASSERT_EQ(late.run(3000).state, krnsim::RunState::Limit);
    EXPECT_EQ(counted.cpu().executed() - start, 3000u);
    EXPECT_EQ(late.cpu().executed(), 3000u);
    // r15 is among the registers compared, so both stopped at the same instruction with the same
    // state.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(late.cpu().reg(i), counted.cpu().reg(i)) << "r" << i;
}

TEST(Simulator, CalledFunctionLeavesTheStoppedProcessAsItWas) {
    Simulator sim(vrdtest::keepingConsole());
    std::string error;
    ASSERT_TRUE(sim.load(vrdtest::imagePath("vrd.elf"), error)) << error;
    // Stopped by the budget and not at a kernel call, so all registers and flags may hold values
    // that the process still needs.
    ASSERT_EQ(sim.run(5000).state, krnsim::RunState::Limit);  // stopped in the middle of its code
    uint32_t cpsr = sim.cpu().cpsr(), regs[16];
    for (int i = 0; i < 16; ++i) regs[i] = sim.cpu().reg(i);
    uint32_t a = sim.allocShared(4), b = sim.allocShared(4);
    sim.memory().write(a, "a", 2);
    sim.memory().write(b, "b", 2);
    // Less, greater and equal: the comparison takes different ways and can end with different
    // flags, which all have to be undone.
    for (auto args : {std::vector<uint32_t>{a, b}, {b, a}, {a, a}}) {
        ASSERT_TRUE(sim.call("strcmp", args, &error)) << error;
        EXPECT_EQ(sim.cpu().cpsr(), cpsr) << "condition flags and state";
        for (int i = 0; i < 16; ++i) EXPECT_EQ(sim.cpu().reg(i), regs[i]) << "r" << i;
    }
    // The process can finish its start-up after the borrowed calls, which shows that its memory
    // and stack are still usable as well.
    EXPECT_EQ(sim.run().state, krnsim::RunState::Idle);
    EXPECT_NE(sim.console().find("\nVRD-X: Waiting for request...\n"), std::string::npos);
}

TEST(Simulator, RefusesWhatIsNotABigEndianArmExecutable) {
    // Offsets in the ELF header and in the first program header (the images have one, at 52).
    constexpr size_t kEntry = 24, kFlags = 36, kVaddr = 52 + 8, kMemsz = 52 + 20;
    // A change to one copy of the good image and a part of the message that load() must give for
    // it.
    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> damage;
        const char *message;  // nullptr: the file loads
    } cases[] = {
        {"truncated", [](std::vector<uint8_t> &f) { f.resize(0x1100); }, "past the end"},
        {"little-endian", [](std::vector<uint8_t> &f) { f[5] = 1; }, "big-endian"},
        {"64-bit", [](std::vector<uint8_t> &f) { f[4] = 2; }, "32-bit"},
        {"not ELF", [](std::vector<uint8_t> &f) { f[1] = 'X'; }, "not an ELF"},
        {"other machine", [](std::vector<uint8_t> &f) { f[18] = 0; f[19] = 3; }, "not an ARM"},
        {"BE8 code", [](std::vector<uint8_t> &f) { f[kFlags + 1] |= 0x80; }, "BE8"},
        {"Thumb entry", [](std::vector<uint8_t> &f) { f[kEntry + 3] |= 1; }, "word-aligned ARM"},
        {"segment past 4 GiB",
         [](std::vector<uint8_t> &f) { putBe32(f, kVaddr, 0xFFF00000); putBe32(f, kMemsz, 0x100001); }, "32-bit"},
        {"segment ending at 4 GiB",
         [](std::vector<uint8_t> &f) {
             // 0xFFF00000 + 0x100000 is exactly 4 GiB, so the last byte is at 0xFFFFFFFF and the
             // segment still fits. The row above is one byte longer and does not. The sum needs
             // more than 32 bits, or it would wrap to 0.
             putBe32(f, kVaddr, 0xFFF00000);
             putBe32(f, kMemsz, 0x100000);
             // The entry point moves with the segment, so that it still lies inside what is
             // loaded.
             putBe32(f, kEntry, 0xFFF00000);
         },
         nullptr},
    };
    std::vector<uint8_t> original;
    {
        FILE *f = fopen(vrdtest::imagePath("vrd.elf").c_str(), "rb");
        ASSERT_TRUE(f);
        // An int, not a char, so that the byte 0xFF is not mistaken for EOF.
        int c;
        while ((c = fgetc(f)) != EOF) original.push_back(uint8_t(c));
        fclose(f);
    }
    // The process id keeps test runs on one machine from writing to each other's file.
    const std::string path = ::testing::TempDir() + "sim-units-bad-" + std::to_string(::getpid()) + ".elf";
    for (const Case &c : cases) {
        // Each case damages a fresh copy, so a refusal can only come from its own change.
        std::vector<uint8_t> bytes = original;
        c.damage(bytes);
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        Simulator sim;
        std::string error;
        if (!c.message) {
            EXPECT_TRUE(sim.load(path, error)) << c.name << ": " << error;
            continue;
        }
        EXPECT_FALSE(sim.load(path, error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
    std::remove(path.c_str());
}

}  // namespace
