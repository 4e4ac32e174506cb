// The simulator's own parts where a fault would hide a fault of the image.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "sim/call_table.h"
#include "sim/crypto.h"
#include "sim/heap.h"
#include "sim/kernel.h"
#include "sim/simulator.h"
#include "support/paths.h"

namespace {

using krnsim::Simulator;

std::vector<uint8_t> bytesOf(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(CallTable, NamesAndNumbersFromTheOneList) {
    EXPECT_EQ(krnsim::kCallCount, 122u);
    EXPECT_STREQ(krnsim::callName(0x00), "KRN_CreateThread");
    EXPECT_STREQ(krnsim::callName(0x5b), "KRNC_CreateObject");
    EXPECT_STREQ(krnsim::callName(0x78), "KRN_ChangePriorities");
    EXPECT_STREQ(krnsim::callName(0x79), "KRN_GetMaxPriorities");
    EXPECT_EQ(krnsim::callNumber("KRN_Ioctlv"), 0x22u);
    EXPECT_EQ(krnsim::callNumber("0x1c"), 0x1cu);
    EXPECT_FALSE(krnsim::callNumber("KRN_Nothing"));
    EXPECT_FALSE(krnsim::callNumber("122"));
}

TEST(Heap, AlignmentReuseAndCoalescing) {
    krnsim::Heap heap(0x10000000, 0x10000);
    uint32_t a = heap.alloc(10, 32), b = heap.alloc(100, 64), c = heap.alloc(256, 32);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_NE(c, 0u);
    EXPECT_EQ(a % 32, 0u);
    EXPECT_EQ(b % 64, 0u);
    EXPECT_GE(b, a + 10);
    EXPECT_GE(c, b + 100);
    EXPECT_FALSE(heap.free(a + 4)) << "only a block's start frees it";
    EXPECT_TRUE(heap.free(b));
    EXPECT_FALSE(heap.free(b)) << "a block is freed once";
    EXPECT_EQ(heap.alloc(100, 64), b) << "a freed block is reused";
    EXPECT_TRUE(heap.free(a));
    EXPECT_TRUE(heap.free(b));
    EXPECT_TRUE(heap.free(c));
    EXPECT_EQ(heap.bytesFree(), 0x10000u) << "freed neighbours coalesce";
    EXPECT_EQ(heap.alloc(0x10000, 32), 0x10000000u);
    EXPECT_EQ(heap.alloc(4, 32), 0u) << "an exhausted heap answers 0";
    EXPECT_EQ(heap.alloc(4, 48), 0u) << "alignment must be a power of two";
}

TEST(Crypto, AesCbcKnownAnswer) {
    krnsim::Crypto crypto(1);
    uint32_t h = 0;
    ASSERT_EQ(crypto.createObject(h), 0);
    EXPECT_NE(h, 0u);
    std::array<uint8_t, 16> key, iv;
    auto k = bytesOf("2b7e151628aed2a6abf7158809cf4f3c"), v = bytesOf("000102030405060708090a0b0c0d0e0f");
    std::copy(k.begin(), k.end(), key.begin());
    std::copy(v.begin(), v.end(), iv.begin());
    auto data = bytesOf("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    EXPECT_EQ(crypto.encrypt(h, iv, data), krnsim::KRNC_ERR_NO_KEY);
    ASSERT_EQ(crypto.importSecretKey(h, key), 0);
    ASSERT_EQ(crypto.encrypt(h, iv, data), 0);
    EXPECT_EQ(data, bytesOf("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"));
    std::vector<uint8_t> odd(15);
    EXPECT_EQ(crypto.encrypt(h, iv, odd), krnsim::KRNC_ERR_INVALID);
    EXPECT_EQ(crypto.deleteObject(h), 0);
    EXPECT_EQ(crypto.deleteObject(h), krnsim::KRNC_ERR_NO_OBJECT);
    EXPECT_EQ(crypto.importSecretKey(h, key), krnsim::KRNC_ERR_NO_OBJECT);
}

TEST(Crypto, HashContextAcrossCallsEqualsOneShot) {
    krnsim::Crypto crypto(1);
    std::vector<uint8_t> data(200);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
    std::array<uint8_t, krnsim::kHashContextSize> context;
    context.fill(0xcc);  // the caller does not clear it
    std::array<uint8_t, krnsim::kDigestSize> digest{};
    ASSERT_EQ(crypto.hash(context, {}, 0, digest), 0);
    ASSERT_EQ(crypto.hash(context, std::vector<uint8_t>(data.begin(), data.begin() + 37), 1, digest), 0);
    ASSERT_EQ(crypto.hash(context, std::vector<uint8_t>(data.begin() + 37, data.begin() + 101), 1, digest), 0);
    ASSERT_EQ(crypto.hash(context, std::vector<uint8_t>(data.begin() + 101, data.end()), 2, digest), 0);
    std::array<uint8_t, 20> expected;
    SHA1(data.data(), data.size(), expected.data());
    EXPECT_EQ(digest, expected);

    ASSERT_EQ(crypto.hash(context, {}, 0, digest), 0);
    ASSERT_EQ(crypto.hash(context, bytesOf("616263"), 2, digest), 0);
    EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.end()), bytesOf("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(crypto.hash(context, {}, 3, digest), krnsim::KRNC_ERR_INVALID);
}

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
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.load(vrdtest::imagePath("vrd.elf"), error)) << error;
    }
    int32_t call(const std::string &name, std::vector<uint32_t> args) {
        std::string error;
        auto r = sim.call(name, args, &error);
        EXPECT_TRUE(r) << name << ": " << error;
        return r.value_or(INT32_MIN);
    }
    Simulator sim;
};

TEST_F(KernelThroughStubs, QueueKeepsOrderAndCapacity) {
    uint32_t storage = sim.allocShared(16), cell = sim.allocShared(4);
    int32_t q = call("KRN_CreateMessageQueue", {storage, 4});
    ASSERT_GE(q, 0);
    for (uint32_t m = 1; m <= 4; ++m) EXPECT_EQ(call("KRN_SendMessage", {uint32_t(q), m, 0}), 0);
    EXPECT_LT(call("KRN_SendMessage", {uint32_t(q), 5, 0}), 0) << "a full queue refuses";
    for (uint32_t m = 1; m <= 4; ++m) {
        EXPECT_EQ(call("KRN_ReceiveMessage", {uint32_t(q), cell, 0}), 0);
        uint32_t got = 0;
        sim.memory().readU32(cell, got);
        EXPECT_EQ(got, m);
    }
    EXPECT_LT(call("KRN_CreateMessageQueue", {0, 4}), 0);
    EXPECT_LT(call("KRN_ReceiveMessage", {uint32_t(q), 0, 0}), 0) << "a null cell is refused";
    std::string error;
    EXPECT_FALSE(sim.call("KRN_ReceiveMessage", {uint32_t(q), cell, 0}, &error)) << "an empty queue waits";
}

TEST_F(KernelThroughStubs, TimerPostsAtDelayThenEveryPeriod) {
    uint32_t storage = sim.allocShared(64), cell = sim.allocShared(4);
    int32_t q = call("KRN_CreateMessageQueue", {storage, 16});
    int32_t t = call("KRN_CreateTimer", {250, 1000, uint32_t(q), 0xbeefbeef});
    ASSERT_GE(t, 0);
    std::vector<uint64_t> times;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(call("KRN_ReceiveMessage", {uint32_t(q), cell, 0}), 0);
        times.push_back(sim.now());
    }
    EXPECT_EQ(times, (std::vector<uint64_t>{250, 1250, 2250}));
    EXPECT_EQ(call("KRN_DestroyTimer", {uint32_t(t)}), 0);
    EXPECT_LT(call("KRN_DestroyTimer", {uint32_t(t)}), 0) << "a destroyed timer is gone";
    std::string error;
    EXPECT_FALSE(sim.call("KRN_ReceiveMessage", {uint32_t(q), cell, 0}, &error)) << "no more tokens";
}

TEST_F(KernelThroughStubs, HashContextInGuestMemory) {
    uint32_t ctx = sim.allocShared(96), data = sim.allocShared(64), digest = sim.allocShared(20);
    sim.memory().write(data, "abc", 3);
    EXPECT_EQ(call("KRNC_GenerateHash", {ctx, 0, 0, 0, 0}), 0);
    EXPECT_EQ(call("KRNC_GenerateHash", {ctx, data, 3, 2, digest}), 0);
    std::vector<uint8_t> got;
    sim.memory().readBytes(digest, 20, got);
    EXPECT_EQ(got, bytesOf("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_LT(call("KRNC_GenerateHash", {ctx, 0, 0, 0x7, 0}), 0);
}

TEST_F(KernelThroughStubs, BadGuestPointersAreErrorsNotCrashes) {
    EXPECT_LT(call("KRN_Open", {0, 0}), 0);
    EXPECT_LT(call("KRN_Write", {0, 0x4, 16}), 0);
    EXPECT_LT(call("KRNC_GenerateRand", {0x10, 64}), 0);
    EXPECT_LT(call("KRN_Ioctlv", {0, 1, 1, 0, 0xFFFFFFF0}), 0);
    EXPECT_EQ(call("KRN_Free", {0, 0x10000004}), krnsim::KRN_ERR_INVALID);
    EXPECT_EQ(call("KRN_GetUsage", {0, 0, 0, 0}), krnsim::KRN_ERR_UNSUPPORTED) << "a call never made here";
}

TEST_F(KernelThroughStubs, InjectedFaultsHitTheNthCallOnly) {
    ASSERT_TRUE(sim.injectFault("KRN_GetProcessId", -77, 2));
    EXPECT_EQ(call("KRN_GetProcessId", {}), 19);
    EXPECT_EQ(call("KRN_GetProcessId", {}), -77);
    EXPECT_EQ(call("KRN_GetProcessId", {}), 19);
    ASSERT_TRUE(sim.injectFault("KRN_GetUid", -1));
    EXPECT_EQ(call("KRN_GetUid", {}), -1);
    EXPECT_EQ(call("KRN_GetUid", {}), -1);
    EXPECT_FALSE(sim.injectFault("KRN_Bogus", -1));
}

TEST(Simulator, FaultOfTheProcessIsAReportNotACrash) {
    Simulator sim;
    std::string error;
    ASSERT_TRUE(sim.load(vrdtest::imagePath("vrd.elf"), error)) << error;
    auto r = sim.callAddress(0x4, {}, &error);  // a jump into the unmapped null page
    EXPECT_FALSE(r);
    EXPECT_NE(error.find("0x00000004"), std::string::npos) << error;
}

TEST(Simulator, RefusesWhatIsNotABigEndianArmExecutable) {
    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> damage;
        const char *message;
    } cases[] = {
        {"truncated", [](std::vector<uint8_t> &f) { f.resize(0x1100); }, "past the end"},
        {"little-endian", [](std::vector<uint8_t> &f) { f[5] = 1; }, "big-endian"},
        {"64-bit", [](std::vector<uint8_t> &f) { f[4] = 2; }, "32-bit"},
        {"not ELF", [](std::vector<uint8_t> &f) { f[1] = 'X'; }, "not an ELF"},
        {"other machine", [](std::vector<uint8_t> &f) { f[18] = 0; f[19] = 3; }, "not an ARM"},
    };
    std::vector<uint8_t> original;
    {
        FILE *f = fopen(vrdtest::imagePath("vrd.elf").c_str(), "rb");
        ASSERT_TRUE(f);
        int c;
        while ((c = fgetc(f)) != EOF) original.push_back(uint8_t(c));
        fclose(f);
    }
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes = original;
        c.damage(bytes);
        std::string path = ::testing::TempDir() + "/sim-units-bad.elf";
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        Simulator sim;
        std::string error;
        EXPECT_FALSE(sim.load(path, error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
}

}  // namespace
