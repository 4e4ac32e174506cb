// Whole runs of the resource manager's spine: the entry, the start-up lines, the quit rows of main's
// result, the "/dev/vrd" requests and the encryption self-test behind ioctl 1.
#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <optional>

#include "vrd_run.h"

namespace {

using namespace vrdtest;
using krnsim::CallRecord;
using krnsim::RunState;

// Expected verbatim and in this order between the process identity lines and the file attribute
// line, so a missing, extra or reordered set-up step fails the start-up comparison.
const std::string kSetUpLines =
    "VRD-X: Allocated memory for ORVA buffer\n"
    "VRD-X: Allocated memory for ES buffer\n"
    "VRD-X: Allocated memory for data buffers\n"
    "VRD-X: Created directory (/vrd/testdir)\n"
    "VRD-X: Created file (/vrd/testdir/test1.log)\n";

// Length in bytes of the self-test's data: it is both the size argument expected in the
// KRNC_Encrypt call and the amount read back from the window for comparison.
constexpr uint32_t kCryptSize = 65536;

// Keeps call order and repeats, so comparing the result with a list checks the exact sequence, and
// a mismatch prints names instead of numbers.
std::vector<std::string> names(const std::vector<CallRecord> &calls) {
    std::vector<std::string> out;
    for (auto &c : calls) out.push_back(krnsim::callName(c.number));
    return out;
}

// Rounds the start of _buffer1 up to a multiple of 64: 0x1008 + 63 = 0x1047, masked to 0x1040,
// while an address that is already aligned stays as it is.
uint32_t cryptWindow(VrdRun &r) { return (r.address("_buffer1") + 63) & ~63u; }

// The calls after the last injected result: what main did once the fault had struck.
std::vector<CallRecord> afterFault(const VrdRun &r) {
    const auto &calls = r.sim.calls();
    // Holds one past the index of the latest injected call. With injected results at indexes 4 and
    // 9 it ends as 10, so the slice starts at call 10; with none it stays 0 and the whole list is
    // returned.
    size_t last = 0;
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].injected) last = i + 1;
    return {calls.begin() + long(last), calls.end()};
}

// Inserts ahead of the first occurrence of the marker only. A missing marker is recorded as a test
// failure and the text comes back unchanged, so the caller's comparison still runs and shows both
// texts.
std::string insertBefore(std::string text, const std::string &marker, const std::string &lines) {
    size_t at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    if (at != std::string::npos) text.insert(at, lines);
    return text;
}

// The parameter is an image name, which each test hands to VrdRun, so every test in the suite runs
// once per image.
class Spine : public ::testing::TestWithParam<std::string> {
protected:
    // Makes a separate run of the same image with no faults and no requests. Tests build their
    // expected console from it, so they state only the lines that their own request adds.
    std::string baselineConsole() {
        VrdRun base(GetParam());
        base.run();
        return base.console();
    }
};

TEST_P(Spine, EntrySetsPriorityAndStackThenJumpsToThumbMain) {
    VrdRun r(GetParam());
    // The entry reads both words: other values than the image's own take effect.
    ASSERT_TRUE(r.sim.memory().writeU32(r.address("_initStackSize"), 4096));
    // Both words must be changed before run(), because the entry reads them while it executes.
    ASSERT_TRUE(r.sim.memory().writeU32(r.address("_initPriority"), 17));
    r.expectedBreaches = 1;  // the priority call's fixed argument is 9
    const uint32_t stackEnd = r.address("_initStack") + 4096;
    struct Trap {
        uint32_t number, sp, lr;
    };
    std::vector<Trap> traps;
    // The registers are copied at the moment of the call, since sp and lr change as soon as
    // execution goes on. Only the first two calls are kept: the entry's own and main's first.
    r.sim.onCall([&](uint32_t number, uint32_t) {
        if (traps.size() < 2) traps.push_back({number, r.sim.cpu().reg(13), r.sim.cpu().reg(14)});
    });
    // Failing the very first queue creation makes main return at once, which keeps the run short
    // and lets the return path to the exit point be checked too.
    r.fail("KRN_CreateMessageQueue", -8, 1);
    const auto &result = r.run();

    ASSERT_EQ(traps.size(), 2u);
    EXPECT_EQ(traps[0].number, callNo("KRN_SetThreadPriority")) << "the priority is set first";
    EXPECT_EQ(r.sim.calls()[0].args, (std::vector<uint32_t>{0, 17}));
    EXPECT_EQ(r.sim.kernel().threadPriority(), 17u);
    EXPECT_EQ(traps[0].sp, stackEnd) << "the stack starts one past the end of _initStack";
    // Bit 0 of a return address tells the processor which state to resume in: clear for ARM, set
    // for Thumb. The same bit is tested with the opposite expectation for main's call below.
    EXPECT_EQ(traps[0].lr & 1, 0u) << "_start calls from ARM state";
    EXPECT_EQ(traps[1].number, callNo("KRN_CreateMessageQueue"));
    EXPECT_EQ(traps[1].lr & 1, 1u) << "main calls its stubs from Thumb state";
    // The stub returned into Thumb code: main went on to print its line and return.
    EXPECT_EQ(r.console(), "VRD-X: Error: KRN_CreateMessageQueue failed: -8 \n");
    EXPECT_EQ(result.state, RunState::Exited) << result.message;
    EXPECT_EQ(result.status, -8) << "main's return reaches the entrant";
    uint32_t lastWord = 0;
    // The stack grows downwards and a push stores lr at the highest address of its block, so
    // main's saved return address lands in the four bytes just below stackEnd.
    ASSERT_TRUE(r.sim.memory().readU32(stackEnd - 4, lastWord));
    EXPECT_EQ(lastWord, krnsim::kExitAddress) << "main's first push (the entrant's return) is the last word";
}

// The entry argument reaches main in r0: with main's address in the entry's literal pool replaced
// by the simulator's exit point, the run ends at the jump with r0 as its status.
TEST_P(Spine, EntryPassesItsArgumentToMainInR0) {
    VrdRun r(GetParam());
    r.sim.config().entryArgument = 0x13572468;
    // Bit 0 of a Thumb function's address is only a state mark. It is cleared here and in the
    // scanned words, so the match works whether or not the literal carries it.
    const uint32_t start = r.address("_start"), main = r.address("main") & ~1u;
    uint32_t pool = 0;
    // Looks at up to 32 words from _start and stops at the first match; pool staying 0 means that
    // nothing was found.
    for (uint32_t at = start; at < start + 0x80 && pool == 0; at += 4) {
        uint32_t w = 0;
        if (r.sim.memory().readU32(at, w) && (w & ~1u) == main) pool = at;
    }
    ASSERT_NE(pool, 0u) << "main's address after _start";
    ASSERT_TRUE(r.sim.memory().writeU32(pool, krnsim::kExitAddress));
    const auto &result = r.run();
    EXPECT_EQ(result.state, RunState::Exited) << result.message;
    EXPECT_EQ(uint32_t(result.status), 0x13572468u);
    // The priority call standing alone shows that main never ran, so the status checked above is
    // r0 as the entry left it.
    EXPECT_EQ(names(r.sim.calls()), (std::vector<std::string>{"KRN_SetThreadPriority"}));
}

// One start-up identity with the text expected right after the version line; that text begins with
// a newline of its own.
struct Identity {
    uint32_t pid, uid, gid;
    std::string lines;
};

TEST_P(Spine, StartUpLinesUnderEitherProcessId) {
    // A distinct non-zero value in every byte; only the low 16 bits of the group ID count.
    const Identity cases[] = {
        {19, 0x12345678, 0x12345,
         "\nVRD-X: PID=0x13 UID=0x12345678 GID=0x2345\nVRD-X: Running with correct VRD Process Id (19)\n"},
        {7, 0x87654321, 0x9abcd,
         "\nVRD-X: PID=0x7 UID=0x87654321 GID=0xabcd\nVRD-X: Running with *** WRONG *** VRD Process Id (7)\n"},
    };
    for (const Identity &id : cases) [&] {
        SCOPED_TRACE(id.pid);
        VrdRun r(GetParam(), id.pid, true, id.uid, id.gid);
        const auto &result = r.run();
        char attrs[128];
        std::snprintf(attrs, sizeof attrs,
                      "VRD-X: File: UID:0x%x, GID:0x%x, attr:0x0, own:0x3, grp:0x0, other:0x0\n", id.uid,
                      id.gid & 0xffff);
        EXPECT_EQ(r.startup(), kVersionLine + id.lines + kSetUpLines + attrs + "VRD-X: Device Id = 0x403abcd\n");
        EXPECT_EQ(r.byte("_realVrdPid"), id.pid == 19 ? 1 : 0);
        EXPECT_EQ(r.word("_mainPid"), id.pid);
        EXPECT_EQ(r.word("_mainUid"), id.uid);
        EXPECT_EQ(r.byte("_testDirInitialized"), 1) << "the test file's attributes were found correct";
        EXPECT_NE(r.token(7), "") << "start-up went on to the timer sequence";
        EXPECT_EQ(result.state, RunState::Idle) << "the process is left serving requests";
    }();
}

TEST_P(Spine, QueueCreationFailureReturnsItsCodeAndPrintsNothingElse) {
    VrdRun r(GetParam());
    r.fail("KRN_CreateMessageQueue", -22, 1);
    const auto &result = r.run();
    EXPECT_EQ(r.console(), "VRD-X: Error: KRN_CreateMessageQueue failed: -22 \n");
    EXPECT_EQ(result.state, RunState::Exited);
    EXPECT_EQ(result.status, -22);
    EXPECT_EQ(names(r.sim.calls()),
              (std::vector<std::string>{"KRN_SetThreadPriority", "KRN_CreateMessageQueue"}))
        << "nothing registered, nothing freed";
}

// Quitting from the timer creation or from a failed receive: the line (if any), main's status, and
// what the quit path released.
struct QuitCase {
    const char *name;
    std::vector<std::pair<const char *, std::pair<int32_t, uint32_t>>> faults;  // call, (result, nth)
    const char *consoleEnd;
    int32_t status;
    // True only for the row in which the key import succeeded before the quit. The first two rows
    // end before any import, and in the last one the import failed.
    bool deletesKey;
};

TEST_P(Spine, QuitPathReturnsTheFailingCallsResultAndReleasesWhatItHolds) {
    // A receive failing on its fourth call has delivered three messages, so the key import of step
    // 3 has already been tried. The result 1 in the third row shows that a positive value also
    // ends the loop and becomes main's status.
    const QuitCase cases[] = {
        {"timer creation fails", {{"KRN_CreateTimer", {-22, 1}}},
         "VRD-X: Device Id = 0x403abcd\nVRD-X: Failed to create timer, rv=-22 -> QUIT\n", -22, false},
        {"first receive fails", {{"KRN_ReceiveMessage", {-3, 1}}}, "VRD-X: Device Id = 0x403abcd\n", -3, false},
        {"receive fails after the key import", {{"KRN_ReceiveMessage", {1, 4}}},
         "VRD-X: Got timer message #3\nVRD-X: Imported secret key\n", 1, true},
        {"receive fails after a failed import",
         {{"KRNC_ImportSecretKey", {-2003, 1}}, {"KRN_ReceiveMessage", {-7, 4}}},
         "VRD-X: Failed to import secret key, rv=-2003\nVRD-X: Failed to import secret key, rv=-2003\n", -7, false},
    };
    // Each case runs in a lambda called on the spot, so a failed ASSERT leaves only that case and
    // the remaining rows still run.
    for (const QuitCase &c : cases) [&] {
        SCOPED_TRACE(c.name);
        VrdRun r(GetParam());
        for (auto &f : c.faults) r.fail(f.first, f.second.first, f.second.second);
        const auto &result = r.run();
        const std::string end = c.consoleEnd;
        // Guards the subtraction below: with a console shorter than the expected end, the unsigned
        // difference would wrap and substr would throw.
        ASSERT_GE(r.console().size(), end.size());
        EXPECT_EQ(r.console().substr(r.console().size() - end.size()), end) << r.console();
        EXPECT_EQ(result.state, RunState::Exited);
        EXPECT_EQ(result.status, c.status);

        std::vector<std::pair<std::string, std::vector<uint32_t>>> expected;
        // The vectors are compared in order, so the key object must go before the three blocks,
        // and the blocks in the order listed here.
        if (c.deletesKey) expected.push_back({"KRNC_DeleteObject", {r.word("_keyHandle")}});
        for (const char *block : {"_shFsBuf", "_shEsBuf", "_shDataBuf"}) {
            uint32_t address = r.word(block);
            EXPECT_NE(address, 0u) << block << " is kept after the free";
            expected.push_back({"KRN_Free", {0, address}});
        }
        std::vector<std::pair<std::string, std::vector<uint32_t>>> quit;
        // In the row with two faults the slice begins after the failed receive, not after the
        // failed import, so only the quit path's calls are compared.
        for (auto &call : afterFault(r)) quit.push_back({krnsim::callName(call.number), call.args});
        EXPECT_EQ(quit, expected) << "the quit path does only this";
    }();
}

TEST_P(Spine, RequestsAreAnsweredByTypeAndIoctlNumber) {
    struct RequestCase {
        uint32_t type, ioctl;
        int32_t reply;
        const char *line;
    };
    // The ioctl number counts only for type 6: {3, 1} is refused as an unknown command, while {6,
    // 1} runs the self-test and replies 0 without printing a line.
    const RequestCase cases[] = {
        {0, 0, -4, "VRD-X: Error: unknown command 0\n"},
        {1, 0, 0, ""},
        {2, 0, 0, ""},
        {3, 0, -4, "VRD-X: Error: unknown command 3\n"},
        {3, 1, -4, "VRD-X: Error: unknown command 3\n"},   // an ioctl number outside an ioctl runs nothing
        {6, 0, -4, "VRD-X: unknown IOCTL command 0\n"},
        {6, 1, 0, ""},
        {6, 2, -4, "VRD-X: unknown IOCTL command 2\n"},
    };
    VrdRun r(GetParam());
    std::string lines;
    for (const RequestCase &c : cases) {
        r.sim.sendRequest(vrdRequest(c.type, c.ioctl));
        lines += c.line;
    }
    r.run();
    // Must stop the test on a mismatch, because the loop below indexes replies by case number.
    ASSERT_EQ(r.sim.replies().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(r.sim.replies()[i].request.type, cases[i].type);
        EXPECT_EQ(r.sim.replies()[i].result, cases[i].reply) << "request " << i;
    }
    EXPECT_EQ(r.callsTo("KRN_ResourceReply").size(), std::size(cases)) << "one reply per request";
    // The requests wait behind the first token; their lines, and only those, follow its step.
    EXPECT_EQ(r.console(), insertBefore(baselineConsole(), "VRD-X: Got timer message #2\n", lines));
}

TEST_P(Spine, RequestArrivingDuringAStepIsAnsweredAfterIt) {
    VrdRun r(GetParam());
    std::string atSend, atReply;
    r.sim.onCall([&](uint32_t number, uint32_t count) {
        // No request has been sent yet, so the first encryption of the run belongs to step 4. The
        // console is saved before sending, to fix the point at which the request arrived.
        if (number == callNo("KRNC_Encrypt") && count == 1) {  // step 4 is under way
            atSend = r.console();
            r.sim.sendRequest(vrdRequest(6, 1));
        }
        if (number == callNo("KRN_ResourceReply")) atReply = r.console();
    });
    r.run();
    // Checked before the substrings: had the hook not fired, both saved texts would be empty,
    // rfind would give npos and substr would throw.
    ASSERT_EQ(r.sim.replies().size(), 1u);
    EXPECT_EQ(r.sim.replies()[0].result, 0);
    EXPECT_EQ(atSend.substr(atSend.rfind("VRD-X: Got")), "VRD-X: Got timer message #4\n");
    EXPECT_EQ(atReply.substr(atReply.rfind("VRD-X: Got")), "VRD-X: Got timer message #4\nVRD-X: Encrypted data\n")
        << "answered once step 4 had finished, before token 5";
}

TEST_P(Spine, TwoEncryptionTestsEncryptTheSameInputToTheSameOutputEachWithItsOwnObject) {
    VrdRun r(GetParam());
    r.sim.sendRequest(vrdRequest(6, 1));
    r.sim.sendRequest(vrdRequest(6, 1));
    const uint32_t window = cryptWindow(r);
    struct Seen {
        std::vector<uint8_t> input, output, iv;
        std::optional<std::array<uint8_t, 16>> key;
    };
    std::vector<Seen> runs;
    r.sim.onCall([&](uint32_t number, uint32_t count) {
        if (number == callNo("KRNC_Encrypt") && count <= 2) {  // both requests come before step 4
            Seen s;
            // The encryption works in place, so the input has to be copied at the call and the
            // output later, at the reply. The key is also read now, because its object is deleted
            // before the reply.
            s.input = r.bytes(window, kCryptSize);
            s.iv = r.bytes(r.sim.cpu().reg(1), 16);
            s.key = r.sim.kernel().crypto().keyOf(r.sim.cpu().reg(0));
            runs.push_back(std::move(s));
        }
        // A request's reply comes after its own encryption and before the next request starts, so
        // the last entry is the one this reply belongs to.
        if (number == callNo("KRN_ResourceReply") && count <= 2) runs.back().output = r.bytes(window, kCryptSize);
    });
    r.run();
    ASSERT_EQ(runs.size(), 2u);
    ASSERT_EQ(r.sim.replies().size(), 2u);
    std::vector<uint32_t> handles;
    for (uint32_t message : {2u, 3u}) [&] {  // message 1 is the first token
        SCOPED_TRACE(message);
        auto calls = r.callsOfMessage(message);
        ASSERT_EQ(names(calls), (std::vector<std::string>{"KRNC_CreateObject", "KRNC_ImportSecretKey", "KRNC_Encrypt",
                                                          "KRNC_DeleteObject", "KRN_ResourceReply"}));
        uint32_t handle = calls[1].args[0];
        // The second argument, the address of the IV, is compared with itself and so left open;
        // the IV's contents are compared between the runs further down.
        EXPECT_EQ(calls[2].args, (std::vector<uint32_t>{handle, calls[2].args[1], window, kCryptSize, window}))
            << "in place on the aligned window";
        EXPECT_EQ(calls[3].args[0], handle);
        EXPECT_FALSE(r.sim.kernel().crypto().exists(handle));
        EXPECT_EQ(r.sim.replies()[message - 2].result, 0);
        handles.push_back(handle);
    }();
    EXPECT_NE(handles[0], handles[1]) << "each run has a key object of its own";
    EXPECT_EQ(runs[0].input, std::vector<uint8_t>(kCryptSize, 0xab));
    // The first run overwrote the window with its output, so equal inputs show that the self-test
    // fills the buffer afresh each time.
    EXPECT_EQ(runs[1].input, runs[0].input);
    // Two empty optionals would compare equal, so the key must be shown to exist before the two
    // are compared.
    ASSERT_TRUE(runs[0].key);
    EXPECT_EQ(runs[1].key, runs[0].key);
    EXPECT_EQ(runs[1].iv, runs[0].iv);
    EXPECT_NE(runs[0].output, runs[0].input);
    EXPECT_EQ(runs[1].output, runs[0].output);
}

TEST_P(Spine, FailedEncryptionPrintsOneLineIsTheReplyAndStillDeletesTheObject) {
    VrdRun r(GetParam());
    r.sim.sendRequest(vrdRequest(6, 1));
    r.fail("KRNC_Encrypt", -2005, 1);  // the request's, before step 4
    r.run();
    ASSERT_EQ(r.sim.replies().size(), 1u);
    EXPECT_EQ(r.sim.replies()[0].result, -2005);
    // Apart from the one error line the console must equal a run without faults, so the failed
    // request leaves step 4 and all later steps unaffected.
    EXPECT_EQ(r.console(), insertBefore(baselineConsole(), "VRD-X: Got timer message #2\n",
                                        "VRD-X: Error: KRNC_Encrypt() failed, rv=-2005\n"));
    auto calls = r.callsOfMessage(2);
    ASSERT_EQ(names(calls), (std::vector<std::string>{"KRNC_CreateObject", "KRNC_ImportSecretKey", "KRNC_Encrypt",
                                                      "KRNC_DeleteObject", "KRN_ResourceReply"}));
    // The object deleted is the one the key was imported into, so the failure path releases the
    // self-test's own object.
    EXPECT_EQ(calls[3].args[0], calls[1].args[0]);
    EXPECT_FALSE(r.sim.kernel().crypto().exists(calls[1].args[0]));
}

// When the self-test gets no key object of its own it touches none: not step 3's, not any other.
TEST_P(Spine, EncryptionTestWithoutAnObjectOfItsOwnTouchesNoOther) {
    struct Case {
        const char *name;
        bool viaRequest;   // ioctl 1 right after step 3; otherwise step 5 itself
        // A request sent during step 3 is handled as message 4, ahead of the fourth token. Without
        // a request, message and token numbers agree and step 5 is message 5.
        uint32_t message;  // the message that runs the self-test
    };
    for (const Case &c : {Case{"ioctl 1", true, 4}, Case{"step 5", false, 5}}) [&] {
        SCOPED_TRACE(c.name);
        VrdRun r(GetParam());
        r.fail("KRNC_CreateObject", -2004, 2);  // step 3 has its object; the self-test's create fails
        if (c.viaRequest)
            r.sim.onCall([&](uint32_t number, uint32_t count) {
                // The first import of the run is step 3's, so the request is queued while that
                // step is still running.
                if (number == callNo("KRNC_ImportSecretKey") && count == 1) r.sim.sendRequest(vrdRequest(6, 1));
            });
        r.run();
        auto calls = r.callsOfMessage(c.message);
        for (const char *touch : {"KRNC_ImportSecretKey", "KRNC_Encrypt", "KRNC_DeleteObject"})
            EXPECT_EQ(VrdRun::count(calls, touch), 0u) << touch;
        ASSERT_EQ(VrdRun::count(calls, "KRNC_CreateObject"), 1u);
        // Step 3's handle must still be marked valid and its object must still exist, which is
        // what lets step 4 encrypt after the failed self-test.
        EXPECT_EQ(r.byte("_keyHandleValid"), 1);
        EXPECT_TRUE(r.sim.kernel().crypto().exists(r.word("_keyHandle"))) << "step 3's object is untouched";
        EXPECT_EQ(r.console().find("KRNC_Encrypt() failed"), std::string::npos);
        // The same result surfaces in two ways: as the reply to the ioctl, or in the line that
        // step 5 prints.
        if (c.viaRequest) {
            ASSERT_EQ(r.sim.replies().size(), 1u);
            EXPECT_EQ(r.sim.replies()[0].result, -2004);
            EXPECT_EQ(r.token(4), "VRD-X: Got timer message #4\nVRD-X: Encrypted data\n");
        } else {
            EXPECT_EQ(r.token(5), "VRD-X: Got timer message #5\nVRD-X: Failed to run encryption test, rv=-2004\n");
        }
    }();
}

INSTANTIATE_TEST_SUITE_P(BothImages, Spine, ::testing::ValuesIn(vrdtest::imageNames()), vrdtest::imageLabel);

}  // namespace
