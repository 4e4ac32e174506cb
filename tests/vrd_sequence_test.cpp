// Whole runs of start-up's service and test-directory set-up and of the timer-driven test sequence:
// the simulator's own services end to end, then tables of faults (kernel and crypto results, service
// answers, the file system's starting state) with the console lines they must give.
#include <openssl/sha.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "sim/crypto.h"
#include "sim/fs_service.h"
#include "vrd_run.h"

namespace {

using namespace vrdtest;
using krnsim::RunState;

const std::string kAllocLines =
    "VRD-X: Allocated memory for ORVA buffer\n"
    "VRD-X: Allocated memory for ES buffer\n"
    "VRD-X: Allocated memory for data buffers\n";
const std::string kDirLines =
    "VRD-X: Created directory (/vrd/testdir)\n"
    "VRD-X: Created file (/vrd/testdir/test1.log)\n";
const std::string kFileLine = "VRD-X: File: UID:0x12345678, GID:0x2345, attr:0x0, own:0x3, grp:0x0, other:0x0\n";
// This is FakeEs's default deviceId, 0x0403abcd, as the image prints it: the leading zero is
// dropped. It must change together with that default.
const std::string kDeviceIdLine = "VRD-X: Device Id = 0x403abcd\n";

std::string identityLines(uint32_t pid) {
    if (pid == 19) return "\nVRD-X: PID=0x13 UID=0x12345678 GID=0x2345\nVRD-X: Running with correct VRD Process Id (19)\n";
    return "\nVRD-X: PID=0x" + std::to_string(pid) +
           " UID=0x12345678 GID=0x2345\nVRD-X: Running with *** WRONG *** VRD Process Id (" +
           std::to_string(pid) + ")\n";
}

// Computes the digest on the host with OpenSSL, so the key that the image derives through the
// simulated hash calls is compared with a result that does not come from the simulator.
std::vector<uint8_t> sha1(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> digest(SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), digest.data());
    return digest;
}

using Arrange = std::function<void(VrdRun &)>;

// The parameter is the name of an image. Each test hands it to VrdRun, so each expectation below
// has to hold for all the images listed at the end.
class Sequence : public ::testing::TestWithParam<std::string> {};

// ---- the simulator's own services ----

TEST_P(Sequence, DefaultServicesPassEveryStepAndLeaveNoTestFiles) {
    VrdRun r(GetParam(), 19, false);
    auto fs = std::dynamic_pointer_cast<krnsim::FsService>(r.sim.service("/dev/fs"));
    ASSERT_TRUE(fs) << "the simulator's own file system";
    ASSERT_TRUE(r.sim.service("/dev/es")) << "the simulator's own ticket service";
    krnsim::FsEntryInfo vrd;
    ASSERT_TRUE(fs->entry("/vrd", vrd));
    EXPECT_EQ(vrd.uid, kUid) << "\"/vrd\" belongs to the identity the run starts with";
    EXPECT_EQ(vrd.gid, kGid16);
    std::vector<uint8_t> written, inFile;
    r.sim.onCall([&](uint32_t number, uint32_t count) {
        if (number == callNo("KRN_Write") && count == 1) written = r.bytes("_randBuffer", 64);
        if (number == callNo("KRN_DestroyTimer") && count == 1) fs->readFile(kTestFile, inFile);  // before the clean-up
    });
    const auto &result = r.run();
    EXPECT_EQ(result.state, RunState::Idle) << result.message;
    EXPECT_TRUE(inOrder(r.console(), {
        identityLines(19),
        "VRD-X: Created directory (/vrd/testdir)\n",
        "VRD-X: Created file (/vrd/testdir/test1.log)\n",
        kFileLine,
        "VRD-X: Device Id = 0x",
        counter(1), "VRD-X: Generated and saved random value\n",
        counter(2), "VRD-X: Generated secret key\n",
        counter(3), "VRD-X: Imported secret key\n",
        counter(4), "VRD-X: Encrypted data\n",
        counter(5), "VRD-X: Test encryption\n",
        counter(6), "VRD-X: Test VRD stream\n",
        counter(7), "VRD-X: Cleaning up VRD test directory\n", "\nVRD-X: Waiting for request...\n",
    }));
    EXPECT_EQ(r.console().find("Failed"), std::string::npos) << r.console();
    EXPECT_EQ(r.console().find("Incorrect"), std::string::npos);
    ASSERT_EQ(written.size(), 64u);
    EXPECT_EQ(inFile, written) << "the file holds the 64 random bytes";
    EXPECT_FALSE(fs->exists(kTestFile));
    EXPECT_FALSE(fs->exists(kTestDir));
}

// A process that is not the VRD process has no write right on "/vrd": the failures it expects.
TEST_P(Sequence, DefaultServicesUnderAnotherProcessIdShowTheExpectedFailures) {
    VrdRun r(GetParam(), 19, false);
    r.sim.setIdentity(7, 0x2000, 0x0002);  // "/vrd" stays owned by the identity it was made for
    const auto &result = r.run();
    EXPECT_EQ(result.state, RunState::Idle) << result.message;
    // The last three literals have no commas between them, so they form a single string. Nothing
    // may appear between the two expected failures and the device line, while other text may lie
    // between the process-ID line and them.
    EXPECT_TRUE(inOrder(r.startup(), {
        "VRD-X: Running with *** WRONG *** VRD Process Id (7)\n",
        "VRD-X: Failed to create directory (/vrd/testdir), rc=-102 -> OK (expected)\n"
        "VRD-X: Failed to initialize VRD test directory -> OK (expected)\n"
        "VRD-X: Device Id = 0x",
    }));
    EXPECT_EQ(r.token(1), counter(1) + "VRD-X: Test directory is not initialized!\n"
                                       "VRD-X: Failed to generate and save random value, rv=-4 -> OK (expected)\n");
    // No clean-up line is expected, because a directory that was never set up must not be removed.
    // Token 7 goes straight to waiting for requests.
    EXPECT_EQ(r.token(7), counter(7) + "\nVRD-X: Waiting for request...\n");
}

// ---- start-up ----

TEST_P(Sequence, StartUpMovesBothClientsOntoSharedBlocksAndLaysThePattern) {
    VrdRun r(GetParam());
    r.run();
    // The count is asserted first since the three records are indexed below. Their order matters
    // too: the first result must end up in _shFsBuf, the second in _shEsBuf and the third in
    // _shDataBuf.
    auto allocs = r.callsTo("KRN_Alloc");
    ASSERT_EQ(allocs.size(), 3u);
    EXPECT_EQ(allocs[0].args, (std::vector<uint32_t>{0, 256}));
    EXPECT_EQ(allocs[1].args, (std::vector<uint32_t>{0, 256}));
    EXPECT_EQ(allocs[2].args, (std::vector<uint32_t>{0, 1024}));
    EXPECT_EQ(r.word("_shFsBuf"), uint32_t(allocs[0].result));
    EXPECT_EQ(r.word("_shEsBuf"), uint32_t(allocs[1].result));
    EXPECT_EQ(r.word("_shDataBuf"), uint32_t(allocs[2].result));
    // The library's own buffer pointers have to follow the move as well. If one of them kept its
    // old value, requests would still be laid outside the shared blocks.
    EXPECT_EQ(r.word("__orvaBuf"), r.word("_shFsBuf"));
    EXPECT_EQ(r.word("__esBuf"), r.word("_shEsBuf"));
    // The ticket service opens before the areas move; every later request is laid in a moved area.
    const auto &calls = r.sim.calls();
    auto first = [&](const char *name) {
        return std::find_if(calls.begin(), calls.end(), [&](auto &c) { return c.number == callNo(name); });
    };
    ASSERT_NE(first("KRN_Open"), calls.end());
    std::string path;
    // The log keeps only the argument, which is the guest address of the path. The text itself is
    // read from guest memory after the run.
    ASSERT_TRUE(r.sim.memory().readString(first("KRN_Open")->args[0], 64, path));
    EXPECT_EQ(path, "/dev/es");
    // Iterators into the same call log compare by position, so "less than" here means "was called
    // earlier". The Open record was checked against end() above, and the three allocations are
    // already asserted.
    EXPECT_LT(first("KRN_Open"), first("KRN_Alloc"));
    // Tests only the start address, against a half-open range. 256 is the size of the ORVA and ES
    // blocks, so this helper does not suit the 1024-byte data block.
    auto inBlock = [&](uint32_t addr, const char *block) {
        return addr >= r.word(block) && addr < r.word(block) + 256;
    };
    // Plain ioctls are expected in the ORVA block alone. Vectored requests may lie in either
    // block, as both clients send them; for those the address checked is that of the vector array.
    for (auto &ioctl : r.callsTo("KRN_Ioctl")) EXPECT_TRUE(inBlock(ioctl.args[2], "_shFsBuf"));
    for (auto &ioctlv : r.callsTo("KRN_Ioctlv"))
        EXPECT_TRUE(inBlock(ioctlv.args[4], "_shFsBuf") || inBlock(ioctlv.args[4], "_shEsBuf"));
    // The whole buffer is filled with 0x53 except its last four bytes, which hold the marker de ad
    // be ef. With 434176 bytes the marker takes offsets 434172 to 434175, so the comparison also
    // catches a fill that stops early or runs over the marker.
    std::vector<uint8_t> pattern(434176, 0x53);
    pattern[434172] = 0xde;
    pattern[434173] = 0xad;
    pattern[434174] = 0xbe;
    pattern[434175] = 0xef;
    EXPECT_EQ(r.bytes("_buffer3", 434176), pattern);
    EXPECT_EQ(r.word("_devId"), 0x0403abcdu);
    EXPECT_EQ(r.byte("_testDirInitialized"), 1);
}

// Every way start-up quits after the identity lines: lines, status, and the blocks freed. All but
// the test directory quit whatever the process ID.
TEST_P(Sequence, SetUpFailuresQuitWithTheirStatus) {
    struct Case {
        const char *name;
        Arrange arrange;
        std::string lines;
        int32_t status;
        std::vector<const char *> freed;
        bool only19 = false;
    };
    const std::string quitBuffers = "VRD-X: Failed to initialize shared buffers -> QUIT\n";
    // The numbers passed to fail() pick the occurrence of the call, so they rely on start-up's
    // order: the first open is the ticket service, and allocations 1, 2 and 3 are the ORVA, ES and
    // data blocks. An allocation that returns 0 ends in status -5, whereas service errors become
    // the exit status unchanged.
    const Case cases[] = {
        {"ticket service does not open", [](VrdRun &r) { r.fail("KRN_Open", -6, 1); },
         "VRD-X: Failed to initialize ES library, rv=-6\n" + quitBuffers, -6, {}},
        {"ORVA buffer", [](VrdRun &r) { r.fail("KRN_Alloc", 0, 1); },
         "VRD-X: Failed to allocate ORVA buffer 256\n" + quitBuffers, -5, {}},
        {"ES buffer", [](VrdRun &r) { r.fail("KRN_Alloc", 0, 2); },
         "VRD-X: Allocated memory for ORVA buffer\nVRD-X: Failed to allocate ES buffer 256\n" + quitBuffers, -5,
         {"_shFsBuf"}},
        {"data buffer", [](VrdRun &r) { r.fail("KRN_Alloc", 0, 3); },
         "VRD-X: Allocated memory for ORVA buffer\nVRD-X: Allocated memory for ES buffer\n"
         "VRD-X: Failed to allocate memory 1024 for data buffer\n" + quitBuffers,
         -5, {"_shFsBuf", "_shEsBuf"}},
        {"test directory under process ID 19", [](VrdRun &r) { r.fs->forced[kFsCreateDir] = -107; },
         kAllocLines + "VRD-X: Failed to create directory (/vrd/testdir), rc=-107\n"
                       "VRD-X: Failed to initialize VRD test directory -> QUIT\n",
         -107, {"_shFsBuf", "_shEsBuf", "_shDataBuf"}, true},
        {"device identifier", [](VrdRun &r) { r.es->deviceIdResult = -1031; },
         kAllocLines + kDirLines + kFileLine + "VRD-X: Failed to get device Id, rv=-1031 -> QUIT\n", -1031,
         {"_shFsBuf", "_shEsBuf", "_shDataBuf"}},
    };
    for (const Case &c : cases) {
        // The body is a lambda called on the spot, so `return` skips a single combination of case
        // and process ID. The VrdRun is also destroyed at the end of each round, which runs its
        // check for contract breaches there, within the trace message.
        for (uint32_t pid : {19u, 7u}) [&] {
            if (pid != 19 && c.only19) return;
            SCOPED_TRACE(std::string(c.name) + " under " + std::to_string(pid));
            VrdRun r(GetParam(), pid);
            c.arrange(r);
            const auto &result = r.run();
            // Compares the entire console, so any output after the QUIT line fails the case.
            EXPECT_EQ(r.console(), kVersionLine + identityLines(pid) + c.lines);
            EXPECT_EQ(result.state, RunState::Exited);
            EXPECT_EQ(result.status, c.status);
            // The frees must match in number, order and address: only blocks already allocated, in
            // the order of their allocation. If the third allocation fails, for example, that is
            // _shFsBuf and then _shEsBuf. The addresses are read from the image's variables after
            // it has exited.
            std::vector<std::vector<uint32_t>> expected, frees;
            for (const char *block : c.freed) expected.push_back({0, r.word(block)});
            for (auto &f : r.callsTo("KRN_Free")) frees.push_back(f.args);
            EXPECT_EQ(frees, expected);
            // All these exits must come before the timer is created, so that no step of the
            // sequence can start.
            EXPECT_TRUE(r.callsTo("KRN_CreateTimer").empty());
        }();
    }
}

// The test directory's failures under process ID 19 and under another one.
TEST_P(Sequence, TestDirectoryFailuresFollowTheProcessIdRule) {
    struct Case {
        const char *name;
        Arrange arrange;
        std::string lines;       // after the allocation lines, up to the process-ID line
        std::string failure19;   // the last line under process ID 19 ("" when start-up goes on)
        int32_t status19;
    };
    const char *quit = "VRD-X: Failed to initialize VRD test directory -> QUIT\n";
    // The `lines` entries carry no final newline, because the text that follows on the same line
    // depends on the process ID and is added in the loop. Incorrect attributes are the one case
    // with an empty failure19: start-up goes on there under both process IDs, only with the
    // directory marked as not initialised.
    const Case cases[] = {
        {"directory create fails", [](VrdRun &r) { r.fs->forced[kFsCreateDir] = -102; },
         "VRD-X: Failed to create directory (/vrd/testdir), rc=-102", quit, -102},
        {"file create fails", [](VrdRun &r) { r.fs->forced[kFsCreateFile] = -107; },
         "VRD-X: Created directory (/vrd/testdir)\nVRD-X: Failed to create file (/vrd/testdir/test1.log), rc=-107",
         quit, -107},
        {"attribute read fails", [](VrdRun &r) { r.fs->forced[kFsGetAttr] = -106; },
         kDirLines + "VRD-X: Failed to get attributes for file (/vrd/testdir/test1.log), rc=-106", quit, -106},
        {"attributes incorrect", [](VrdRun &r) { r.fs->addFile(kTestFile, 0x2000, 1); },
         kDirLines + "VRD-X: File: UID:0x2000, GID:0x1, attr:0x0, own:0x3, grp:0x0, other:0x0\n"
                     "VRD-X: Incorrect attributes for file (/vrd/testdir/test1.log), rc=0",
         "", 0},
    };
    for (const Case &c : cases) {
        for (uint32_t pid : {19u, 7u}) [&] {
            SCOPED_TRACE(std::string(c.name) + " under " + std::to_string(pid));
            VrdRun r(GetParam(), pid);
            c.arrange(r);
            const auto &result = r.run();
            std::string lines = kVersionLine + identityLines(pid) + kAllocLines + c.lines;
            // Start-up quits only when a real failure meets process ID 19. Under 7 the same
            // failure is reported as expected and start-up continues.
            bool quits = pid == 19 && !c.failure19.empty();
            bool dirFailure = std::string(c.name) == "directory create fails";
            // Only the directory creation failure gets " -> OK (expected)" on its own line. Under
            // process ID 7 "rc=-102" is therefore followed by that suffix, while "rc=-107" of the
            // file creation is followed directly by the newline. In both cases the summary line
            // and the device line come next.
            if (c.failure19.empty())
                lines += "\n" + kDeviceIdLine;
            else if (quits)
                lines += "\n" + c.failure19;
            else
                lines += std::string(dirFailure ? " -> OK (expected)" : "") +
                         "\nVRD-X: Failed to initialize VRD test directory -> OK (expected)\n" + kDeviceIdLine;
            // When start-up quits there is no timer token to cut at. startup() then returns the
            // whole console, so this comparison also shows that nothing follows the QUIT line.
            EXPECT_EQ(r.startup(), lines);
            EXPECT_EQ(r.byte("_testDirInitialized"), 0);
            if (quits) {
                EXPECT_EQ(result.state, RunState::Exited);
                EXPECT_EQ(result.status, c.status19);
            } else {
                EXPECT_EQ(result.state, RunState::Idle);
                EXPECT_NE(r.token(7), "") << "start-up went on";
            }
            if (dirFailure) {
                EXPECT_EQ(std::count(r.fs->commands.begin(), r.fs->commands.end(), kFsCreateFile), 0)
                    << "no file without its directory";
            }
        }();
    }
}

TEST_P(Sequence, TestDirectoryAlreadyThereOrUnreadableOrWithOtherAttributes) {
    struct Case {
        const char *name;
        Arrange arrange;
        std::string fileLine;
        bool initialized;
        std::vector<uint32_t> commands;  // of "/dev/fs", in order
    };
    const std::string incorrect = "VRD-X: Incorrect attributes for file (/vrd/testdir/test1.log), rc=0\n";
    auto file = [](uint32_t uid, uint16_t gid, uint8_t own, uint8_t grp, uint8_t other, uint8_t attr) {
        return [=](VrdRun &r) {
            r.fs->addDir(kTestDir, kUid, kGid16);
            r.fs->addFile(kTestFile, uid, gid, own, grp, other, attr);
        };
    };
    const std::vector<uint32_t> existing = {kFsReadDir, kFsCreateFile, kFsGetAttr};
    // Another user or group differs in one byte only: the top one or the lowest.
    const Case cases[] = {
        {"both there", file(kUid, kGid16, 3, 0, 0, 0), kFileLine, true, existing},
        {"directory listing fails otherwise", [](VrdRun &r) { r.fs->forced[kFsReadDir] = -4; }, kFileLine, true,
         existing},
        {"created", [](VrdRun &) {}, kFileLine, true, {kFsReadDir, kFsCreateDir, kFsCreateFile, kFsGetAttr}},
        {"attr is not compared", file(kUid, kGid16, 3, 0, 0, 5),
         "VRD-X: File: UID:0x12345678, GID:0x2345, attr:0x5, own:0x3, grp:0x0, other:0x0\n", true, existing},
        {"another user, top byte", file(0x02345678, kGid16, 3, 0, 0, 0),
         "VRD-X: File: UID:0x2345678, GID:0x2345, attr:0x0, own:0x3, grp:0x0, other:0x0\n" + incorrect, false, existing},
        {"another user, low byte", file(0x12345679, kGid16, 3, 0, 0, 0),
         "VRD-X: File: UID:0x12345679, GID:0x2345, attr:0x0, own:0x3, grp:0x0, other:0x0\n" + incorrect, false, existing},
        {"another group, high byte", file(kUid, 0x3345, 3, 0, 0, 0),
         "VRD-X: File: UID:0x12345678, GID:0x3345, attr:0x0, own:0x3, grp:0x0, other:0x0\n" + incorrect, false, existing},
        {"another group, low byte", file(kUid, 0x2346, 3, 0, 0, 0),
         "VRD-X: File: UID:0x12345678, GID:0x2346, attr:0x0, own:0x3, grp:0x0, other:0x0\n" + incorrect, false, existing},
        {"other owner rights", file(kUid, kGid16, 1, 0, 0, 0),
         "VRD-X: File: UID:0x12345678, GID:0x2345, attr:0x0, own:0x1, grp:0x0, other:0x0\n" + incorrect, false, existing},
        {"group rights", file(kUid, kGid16, 3, 1, 0, 0),
         "VRD-X: File: UID:0x12345678, GID:0x2345, attr:0x0, own:0x3, grp:0x1, other:0x0\n" + incorrect, false, existing},
        {"rights for others", file(kUid, kGid16, 3, 0, 1, 0),
         "VRD-X: File: UID:0x12345678, GID:0x2345, attr:0x0, own:0x3, grp:0x0, other:0x1\n" + incorrect, false, existing},
    };
    for (const Case &c : cases) [&] {
        SCOPED_TRACE(c.name);
        VrdRun r(GetParam());
        c.arrange(r);
        r.run();
        EXPECT_EQ(r.startup(), kVersionLine + identityLines(19) + kAllocLines + kDirLines + c.fileLine + kDeviceIdLine);
        EXPECT_EQ(r.byte("_testDirInitialized"), c.initialized ? 1 : 0);
        ASSERT_GE(r.fs->commands.size(), c.commands.size());
        EXPECT_EQ(std::vector<uint32_t>(r.fs->commands.begin(), r.fs->commands.begin() + long(c.commands.size())),
                  c.commands);
        if (!c.initialized) {
            EXPECT_EQ(r.token(1), counter(1) + "VRD-X: Test directory is not initialized!\n"
                                               "VRD-X: Failed to generate and save random value, rv=-4\n");
        }
    }();
}

// ---- step 1 ----

TEST_P(Sequence, RandomFileStepReportsEveryFailureOnce) {
    struct Case {
        const char *name;
        uint32_t pid;
        Arrange arrange;
        std::string lines;  // after the counter line; "{fd}" is the file's handle
        size_t writes;      // the second one from the shared data buffer
        size_t closes;      // of the test file
    };
    const std::string opened = "VRD-X: Opened file (/vrd/testdir/test1.log)\nVRD-X: Generated random number\n";
    const std::string wrote = "VRD-X: Wrote 64 bytes to file (/vrd/testdir/test1.log)\n";
    const std::string retry = "VRD-X: Retrying writing to file (/vrd/testdir/test1.log) using shared buffer\n";
    const std::string failed = "VRD-X: Failed to generate and save random value, rv=";
    auto writeFails = [](std::vector<int32_t> results) {
        return [=](VrdRun &r) {
            for (size_t i = 0; i < results.size(); ++i) r.fail("KRN_Write", results[i], uint32_t(i + 1));
        };
    };
    auto otherOwner = [](VrdRun &r) { r.fs->addFile(kTestFile, 0x2000, 1); };
    const Case cases[] = {
        {"saved", 19, [](VrdRun &) {}, opened + wrote + "VRD-X: Generated and saved random value\n", 1, 1},
        {"not initialised", 19, otherOwner, "VRD-X: Test directory is not initialized!\n" + failed + "-4\n", 0, 0},
        {"not initialised, other process", 7, otherOwner,
         "VRD-X: Test directory is not initialized!\n" + failed + "-4 -> OK (expected)\n", 0, 0},
        {"open fails", 19, [](VrdRun &r) { r.fs->fileOpenResult = -102; },
         "VRD-X: Failed to open file (/vrd/testdir/test1.log), rv=-102\n" + failed + "-102\n", 0, 0},
        {"open fails, other process", 7, [](VrdRun &r) { r.fs->fileOpenResult = -102; },
         "VRD-X: Failed to open file (/vrd/testdir/test1.log), rv=-102\n" + failed + "-102 -> OK (expected)\n", 0, 0},
        {"random fails", 19, [](VrdRun &r) { r.fail("KRNC_GenerateRand", -2001, 1); },
         "VRD-X: Opened file (/vrd/testdir/test1.log)\nVRD-X: Failed to generate random, rv=-2001\n" + failed +
             "-2001\n",
         0, 1},
        {"write -1, retried", 19, writeFails({-1}),
         opened + "VRD-X: Failed to write 64 bytes, rv=-1\n" + retry + wrote +
             "VRD-X: Generated and saved random value\n",
         2, 1},
        {"write -1 twice", 19, writeFails({-1, -1}),
         opened + "VRD-X: Failed to write 64 bytes, rv=-1\n" + retry +
             "VRD-X: Failed to write 64 bytes (again), rv=-1\n" + failed + "-1\n",
         2, 1},
        {"write -1 then short", 19, writeFails({-1, 10}),
         opened + "VRD-X: Failed to write 64 bytes, rv=-1\n" + retry +
             "VRD-X: Failed to write 64 bytes (again), rv=10\n" + failed + "10\n",
         2, 1},
        {"write -1, other process", 7, writeFails({-1}),
         opened + "VRD-X: Failed to write 64 bytes, rv=-1\n" + failed + "-1 -> OK (expected)\n", 1, 1},
        {"write -2", 19, writeFails({-2}), opened + "VRD-X: Failed to write 64 bytes, rv=-2\n" + failed + "-2\n", 1, 1},
        {"short write", 19, writeFails({32}), opened + "VRD-X: Failed to write 64 bytes, rv=32\n" + failed + "32\n", 1,
         1},
        {"nothing written", 19, writeFails({0}), opened + "VRD-X: Failed to write 64 bytes, rv=0\n" + failed + "0\n", 1,
         1},
        {"close fails", 19, [](VrdRun &r) { r.fs->fileCloseResults = {-111, -112}; },  // the first close's code
         opened + wrote + "VRD-X: Failed to close file ({fd}), rv=-111\n" + failed + "-111\n", 1, 2},
    };
    for (const Case &c : cases) [&] {
        SCOPED_TRACE(c.name);
        VrdRun r(GetParam(), c.pid);
        c.arrange(r);
        r.run();
        auto step = r.callsOfMessage(1);
        std::string fd = "?";
        for (auto &call : step)
            if (call.number == callNo("KRN_Open")) fd = std::to_string(call.result);
        EXPECT_EQ(r.token(1), counter(1) + replaceAll(c.lines, "{fd}", fd));
        // The test file opened for writing; the random value generated into _randBuffer; every
        // write and close on the opened handle.
        using Opens = std::vector<std::pair<std::string, uint32_t>>;
        const bool opens = c.lines.find("not initialized") == std::string::npos;
        EXPECT_EQ(r.fs->fileOpens, (opens ? Opens{{kTestFile, 2}} : Opens{}));
        for (auto &call : step) {
            if (call.number == callNo("KRNC_GenerateRand")) {
                EXPECT_EQ(call.args, (std::vector<uint32_t>{r.address("_randBuffer"), 64}));
            }
            if (call.number == callNo("KRN_Write") || call.number == callNo("KRN_Close")) {
                EXPECT_EQ(std::to_string(int32_t(call.args[0])), fd) << krnsim::callName(call.number);
            }
        }
        std::vector<krnsim::CallRecord> writes;
        for (auto &call : step)
            if (call.number == callNo("KRN_Write")) writes.push_back(call);
        ASSERT_EQ(writes.size(), c.writes);
        for (size_t i = 0; i < writes.size(); ++i) {
            uint32_t source = i == 0 ? r.address("_randBuffer") : r.word("_shDataBuf");
            EXPECT_EQ(writes[i].args[1], source) << "write " << i;
            EXPECT_EQ(writes[i].args[2], 64u);
        }
        EXPECT_EQ(r.fs->fileCloses.size(), c.closes);
        if (c.lines.find("Generated and saved random value") != std::string::npos) {
            ASSERT_EQ(r.fs->writes.size(), 1u);
            std::vector<uint8_t> random = r.bytes("_randBuffer", 64);  // step 2 has replaced its first word since
            const auto &data = r.fs->writes[0];
            ASSERT_EQ(data.size(), 64u);
            EXPECT_TRUE(std::equal(random.begin() + 4, random.end(), data.begin() + 4)) << "the random value";
        }
    }();
}

// ---- steps 2 to 5 ----

TEST_P(Sequence, KeyIsTheDigestOfTheDeviceIdAndTheRandomTail) {
    // The second round gives the file another owner. Step 1 then refuses to run, and step 2 has to
    // build its key without any random bytes.
    for (bool initialized : {true, false}) [&] {
        SCOPED_TRACE(initialized ? "random value written" : "no test directory");
        VrdRun r(GetParam());
        if (!initialized) r.fs->addFile(kTestFile, 0x2000, 1);
        std::vector<uint8_t> random;
        // Takes the buffer at the first hash call, when step 2 has already put the device
        // identifier into it. This is the exact input of the digest.
        r.sim.onCall([&](uint32_t number, uint32_t count) {
            if (number == callNo("KRNC_GenerateHash") && count == 1) random = r.bytes("_randBuffer", 64);
        });
        r.run();
        ASSERT_EQ(random.size(), 64u);
        // The first word is the device identifier in big-endian order, bytes 04 03 ab cd. The
        // other 60 bytes come from the value written to the file, or stay zero when step 1 did not
        // generate one, which makes 64 bytes in both rounds.
        std::vector<uint8_t> expected(4);
        krnsim::storeBe32(expected.data(), 0x0403abcd);
        if (initialized) {
            ASSERT_EQ(r.fs->writes.size(), 1u);
            ASSERT_EQ(r.fs->writes[0].size(), 64u);
            expected.insert(expected.end(), r.fs->writes[0].begin() + 4, r.fs->writes[0].end());
        } else {
            expected.resize(64, 0);
        }
        EXPECT_EQ(random, expected) << "what step 2 hashes";
        EXPECT_EQ(r.bytes("_keyBuffer", 20), sha1(expected));
        auto hashes = r.callsOfMessage(2);
        ASSERT_EQ(hashes.size(), 2u);
        // The first argument is compared with itself, so its address is left open here. The next
        // expectation then requires the second call to pass the same address, tying the two calls
        // together.
        EXPECT_EQ(hashes[0].args, (std::vector<uint32_t>{hashes[0].args[0], 0, 0, 0, 0})) << "the first call";
        EXPECT_EQ(hashes[1].args, (std::vector<uint32_t>{hashes[0].args[0], r.address("_randBuffer"), 64, 2,
                                                         r.address("_keyBuffer")}));
        auto key = r.sim.kernel().crypto().keyOf(r.word("_keyHandle"));
        ASSERT_TRUE(key) << "step 3 imported the key";
        // The digest has 20 bytes but only its first 16 can be part of the key, so the imported
        // key is compared with that prefix.
        EXPECT_TRUE(std::equal(key->begin(), key->end(), r.bytes("_keyBuffer", 16).begin()));
    }();
}

// The self-test request overwrites _buffer1 before step 4 reads it. Step 4 does not restore its
// input, and this test holds it to that: the arguments stay the same while the result differs.
TEST_P(Sequence, StepFourEncryptsBufferOneIntoBufferTwoWhateverTheSelfTestLeftThere) {
    std::vector<uint8_t> outputs[2];
    for (bool ioctlFirst : {false, true}) [&] {
        VrdRun r(GetParam());
        if (ioctlFirst) r.sim.sendRequest(vrdRequest(6, 1));  // answered after step 1
        r.run();
        // The queued request is handled as message 2, between steps 1 and 2. Every later step
        // moves back by one message, so step 4 is message 5 instead of 4.
        auto step4 = r.callsOfMessage(ioctlFirst ? 5 : 4);
        ASSERT_EQ(step4.size(), 1u);
        // The second argument is compared with itself and so is not checked. Key handle, source,
        // length and destination are.
        EXPECT_EQ(step4[0].args, (std::vector<uint32_t>{r.word("_keyHandle"), step4[0].args[1], r.address("_buffer1"),
                                                        65536, r.address("_buffer2")}));
        outputs[ioctlFirst] = r.bytes("_buffer2", 65536);
    }();
    EXPECT_NE(outputs[0], outputs[1]) << "the self-test's cipher text in _buffer1 is step 4's input";
}

TEST_P(Sequence, KeyStepFailuresPrintTheCallAndTheReport) {
    struct Expect {
        uint32_t token;
        std::string lines;
    };
    struct Case {
        const char *name;
        Arrange arrange;
        std::vector<Expect> tokens;
        std::function<void(VrdRun &)> check;
    };
    // A failing step 4 prints two lines with the same code, one from the step itself and one from
    // its caller.
    auto encryptFails = [](int32_t rv) {
        return "VRD-X: KRNC_Encrypt failed, rv=" + std::to_string(rv) + "\nVRD-X: Failed to encrypt data, rv=" +
               std::to_string(rv) + "\n";
    };
    // Steps do not depend on the success of earlier ones. A key that is never created or imported
    // makes step 4 fail too, with a different code for each: no object in the first case, no key
    // in the second. Without a queued self-test request, the first KRNC_Encrypt call belongs to
    // step 4 and the second to step 5, which is how the last two faults find their step.
    const Case cases[] = {
        {"first hash call", [](VrdRun &r) { r.fail("KRNC_GenerateHash", -2001, 1); },
         {{2, "VRD-X: Failed to generate hash (first), rv=-2001\nVRD-X: Failed to generate secret key, rv=-2001\n"}},
         [](VrdRun &r) { EXPECT_EQ(r.callsTo("KRNC_GenerateHash").size(), 1u) << "no second call"; }},
        {"last hash call", [](VrdRun &r) { r.fail("KRNC_GenerateHash", -2001, 2); },
         {{2, "VRD-X: Failed to generate hash (last), rv=-2001\nVRD-X: Failed to generate secret key, rv=-2001\n"}},
         nullptr},
        {"key object creation", [](VrdRun &r) { r.fail("KRNC_CreateObject", -2004, 1); },
         {{3, "VRD-X: Failed to create key object, rv=-2004\nVRD-X: Failed to import secret key, rv=-2004\n"},
          {4, encryptFails(krnsim::KRNC_ERR_NO_OBJECT)}},
         [](VrdRun &r) {
             EXPECT_EQ(VrdRun::count(r.callsOfMessage(3), "KRNC_ImportSecretKey"), 0u);
             EXPECT_EQ(r.callsOfMessage(4)[0].args[0], 0u) << "step 4 runs on whatever _keyHandle holds";
         }},
        {"key import", [](VrdRun &r) { r.fail("KRNC_ImportSecretKey", -2003, 1); },
         {{3, "VRD-X: Failed to import secret key, rv=-2003\nVRD-X: Failed to import secret key, rv=-2003\n"},
          {4, encryptFails(krnsim::KRNC_ERR_NO_KEY)}},
         [](VrdRun &r) {
             // The object was created before its import failed, so the handle is not zero although
             // the valid flag stays clear. Step 4 passes that handle on, and the error comes from
             // the crypto call.
             EXPECT_EQ(r.byte("_keyHandleValid"), 0);
             EXPECT_NE(r.word("_keyHandle"), 0u);
             EXPECT_EQ(r.callsOfMessage(4)[0].args[0], r.word("_keyHandle")) << "step 4 does not look at the flag";
         }},
        {"step 4 encryption", [](VrdRun &r) { r.fail("KRNC_Encrypt", -2005, 1); }, {{4, encryptFails(-2005)}},
         nullptr},
        {"step 5 encryption", [](VrdRun &r) { r.fail("KRNC_Encrypt", -2005, 2); },
         {{5, "VRD-X: Error: KRNC_Encrypt() failed, rv=-2005\nVRD-X: Failed to run encryption test, rv=-2005\n"}},
         nullptr},
    };
    for (const Case &c : cases) [&] {
        SCOPED_TRACE(c.name);
        VrdRun r(GetParam());
        c.arrange(r);
        const auto &result = r.run();
        for (const Expect &e : c.tokens) EXPECT_EQ(r.token(e.token), counter(e.token) + e.lines);
        EXPECT_EQ(result.state, RunState::Idle) << "the sequence goes on";
        EXPECT_NE(r.token(7), "");
        // Cases without further checks pass nullptr, which leaves the std::function empty; calling
        // it in that state would throw.
        if (c.check) c.check(r);
    }();
}

// ---- the end path ----

TEST_P(Sequence, GoldenStepTranscript) {
    VrdRun r(GetParam());
    r.run();
    std::string steps;
    // Token 6 is left out of the exact transcript and checked on its own below with inOrder, which
    // allows other output between its counter line and its report.
    for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 7u}) steps += r.token(n);
    EXPECT_EQ(steps,
              "VRD-X: Got timer message #1\n"
              "VRD-X: Opened file (/vrd/testdir/test1.log)\n"
              "VRD-X: Generated random number\n"
              "VRD-X: Wrote 64 bytes to file (/vrd/testdir/test1.log)\n"
              "VRD-X: Generated and saved random value\n"
              "VRD-X: Got timer message #2\n"
              "VRD-X: Generated secret key\n"
              "VRD-X: Got timer message #3\n"
              "VRD-X: Imported secret key\n"
              "VRD-X: Got timer message #4\n"
              "VRD-X: Encrypted data\n"
              "VRD-X: Got timer message #5\n"
              "VRD-X: Test encryption\n"
              "VRD-X: Got timer message #7\n"
              "VRD-X: Cleaning up VRD test directory\n"
              "\n"
              "VRD-X: Waiting for request...\n");
    EXPECT_TRUE(inOrder(r.token(6), {counter(6), "VRD-X: Test VRD stream\n"}));
}

TEST_P(Sequence, EndPathRemovesTheTestDirectoryOnceAndOnlyWhenItWasSetUp) {
    struct Case {
        const char *name;
        Arrange arrange;
        std::string token7;        // after the counter line
        std::string token8;        // "" when there is no eighth token
        bool removed;
        std::vector<std::string> left;  // test entries still in the file system
    };
    const std::string cleaning = "VRD-X: Cleaning up VRD test directory\n";
    const std::string waiting = "\nVRD-X: Waiting for request...\n";
    const std::string fileFails = "VRD-X: Failed to delete file (/vrd/testdir/test1.log), rc=-111\n";
    const std::string dirFails = "VRD-X: Failed to delete directory (/vrd/testdir), rc=-104\n";
    // The clean-up is attempted once and then counts as done, even if both deletions fail. In the
    // last case the first attempt to destroy the timer fails, so an eighth token arrives. It must
    // print only the waiting line, and its own destroy call succeeds, so there is no ninth.
    const Case cases[] = {
        {"removed", [](VrdRun &) {}, cleaning + waiting, "", true, {}},
        {"file deletion fails, directory still removed", [](VrdRun &r) { r.fs->deleteResult[kTestFile] = -111; },
         cleaning + fileFails + waiting, "", true, {kTestFile}},
        {"both deletions fail",
         [](VrdRun &r) {
             r.fs->deleteResult[kTestFile] = -111;
             r.fs->deleteResult[kTestDir] = -104;
         },
         cleaning + fileFails + dirFails + waiting, "", true, {kTestDir, kTestFile}},
        {"not set up", [](VrdRun &r) { r.fs->addFile(kTestFile, 0x2000, 1); }, waiting, "", false, {kTestDir, kTestFile}},
        {"an eighth token", [](VrdRun &r) { r.fail("KRN_DestroyTimer", -4, 1); }, cleaning + waiting, waiting, true, {}},
    };
    for (const Case &c : cases) [&] {
        SCOPED_TRACE(c.name);
        VrdRun r(GetParam());
        c.arrange(r);
        const auto &result = r.run();
        EXPECT_EQ(r.token(7), counter(7) + c.token7);
        EXPECT_EQ(r.token(8), c.token8.empty() ? "" : counter(8) + c.token8);
        EXPECT_EQ(r.token(9), "");
        EXPECT_EQ(r.byte("_testDirRemoved"), c.removed ? 1 : 0);
        std::vector<std::string> left;
        for (const char *path : {kTestDir, kTestFile})
            if (r.fs->exists(path)) left.push_back(path);
        EXPECT_EQ(left, c.left);
        // FakeFs records a command before it decides on the answer, so refused deletions are
        // counted too. The total stays at 2, one for the file and one for the directory, even when
        // an eighth token arrives.
        EXPECT_EQ(std::count(r.fs->commands.begin(), r.fs->commands.end(), kFsDelete), c.removed ? 2 : 0);
        auto destroys = r.callsTo("KRN_DestroyTimer");
        ASSERT_EQ(destroys.size(), c.token8.empty() ? 1u : 2u) << "once per token after the sixth";
        // Each attempt must name the timer made at start-up, including the second one after the
        // first has failed.
        for (auto &d : destroys) EXPECT_EQ(d.args[0], uint32_t(r.callsTo("KRN_CreateTimer")[0].result));
        EXPECT_EQ(result.state, RunState::Idle);
    }();
}

TEST_P(Sequence, QueueRegistrationAndTimerArguments) {
    VrdRun r(GetParam());
    r.run();
    auto timers = r.callsTo("KRN_CreateTimer");
    ASSERT_EQ(timers.size(), 1u);
    // The queue identifier returned here has to appear both in the timer's arguments and in the
    // registration, so that timer tokens and client requests arrive in a single queue.
    uint32_t queue = uint32_t(r.callsTo("KRN_CreateMessageQueue")[0].result);
    EXPECT_EQ(timers[0].args, (std::vector<uint32_t>{0, 700000, queue, 0xbeefbeef}));
    auto creates = r.callsTo("KRN_CreateMessageQueue");
    EXPECT_EQ(creates[0].args, (std::vector<uint32_t>{r.address("_vrdMsgQ"), 256}));
    auto registration = r.callsTo("KRN_RegisterResourceManager");
    ASSERT_EQ(registration.size(), 1u);
    EXPECT_EQ(registration[0].args[1], queue);
}

// Creates each test once per image name. imageLabel turns characters other than letters and digits
// into underscores, because GoogleTest does not accept them in a test name; a dash or a dot would
// otherwise be rejected.
INSTANTIATE_TEST_SUITE_P(BothImages, Sequence, ::testing::ValuesIn(vrdtest::imageNames()), vrdtest::imageLabel);

}  // namespace
