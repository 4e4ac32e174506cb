// The stream test of the sixth timer step, against the simulator's "/dev/es": the whole run's
// transcript, a table of service answers and what each makes of the run, and the set-up's
// allocation failures with the later runs that recover from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/es_service.h"
#include "vrd_run.h"

namespace {

using namespace vrdtest;

// Command numbers of the ticket service, used both as the first half of a rule's key and in the
// expected request sequences. A wrong value here would leave a rule unmatched, and the request
// would then reach the real service.
constexpr uint32_t kImportTicket = 1, kTitleInit = 2, kTitleDone = 6, kCountViews = 18, kGetViews = 19,
                   kDeleteTitle = 23, kDeleteTicket = 24, kEncrypt = 44, kDecrypt = 45, kTmdSize = 52,
                   kGetTmd = 53, kSetupKey = 60, kDeleteKey = 61;
// Size of one ticket view in the list that kGetViews fills, so view n starts at n x 216. The word
// at 2 x 216 + 4 = 436 is the high half of view 2's ticket ID and the word at 440 its low half.
// Four views take 864 bytes, the size refused in the "ViewList" case.
constexpr uint32_t kViewSize = 216;
// The blocks are made in a fixed order that the allocation-failure tables count on: 216, 18916,
// 66560, 4, 16 and 16 bytes, then the 3136-byte chain. They outlive the run, so the heap checks
// expect them even after a failure.
constexpr uint32_t kOneTimeBlocks = 7;  // six working buffers and the certificate chain
constexpr uint32_t kMainBlocks = 3;     // the resource manager's request areas and data buffer

// ---- a ticket service whose answers a test can change ----

// Passes every request to the real service, except where a rule for the nth request of a command
// (counted from the first) decides the answer; a rule may forward and then change the outputs.
class ScriptedEs : public krnsim::Service {
public:
    struct Request {
        krnsim::RequestContext &ctx;
        const std::vector<krnsim::IoVec> &vectors;
        // Calls the real service with the original arguments and returns its result. A rule that
        // does not call it leaves the service's state as it was.
        std::function<int32_t()> forward;
    };
    using Rule = std::function<int32_t(Request &)>;

    explicit ScriptedEs(std::shared_ptr<krnsim::EsService> real) : real(std::move(real)) {}

    std::shared_ptr<krnsim::EsService> real;
    // The count starts at 1, because the counter goes up before the lookup. A rule whose request
    // does not come stays unused without any failure, so the number must match the stage meant:
    // decryptions 1 and 2 are the stream chunks, 3 is content 0 and 4 is the round trip.
    std::map<std::pair<uint32_t, uint32_t>, Rule> rules;  // (command, nth) -> rule
    // Holds refused requests too, because the command is recorded before any rule is looked up.
    std::vector<uint32_t> commands;                       // every command, in order
    // Runs before the answer, so input buffers still hold what the program sent and output buffers
    // what they held beforehand.
    std::function<void(uint32_t, Request &)> observe;     // sees every request before it is answered

    int32_t open(krnsim::RequestContext &ctx, const std::string &path, uint32_t mode) override {
        return real->open(ctx, path, mode);
    }
    int32_t close(krnsim::RequestContext &ctx, int32_t handle) override { return real->close(ctx, handle); }
    // Records and counts the request, shows it to the observer, then lets a matching rule answer
    // or forwards it. With a rule at {kDecrypt, 4}, the first three decryptions go straight
    // through and the fourth gets the rule's result.
    int32_t ioctlv(krnsim::RequestContext &ctx, int32_t handle, uint32_t command, uint32_t inputs, uint32_t outputs,
                   const std::vector<krnsim::IoVec> &v) override {
        commands.push_back(command);
        uint32_t nth = ++seen_[command];
        // The lambda captures this call's arguments by reference, and the request refers to the
        // context and vectors in the same way. None of it may be kept after the call returns; an
        // observer that needs the vectors later has to copy them.
        Request r{ctx, v, [&] { return real->ioctlv(ctx, handle, command, inputs, outputs, v); }};
        if (observe) observe(command, r);
        auto rule = rules.find({command, nth});
        return rule == rules.end() ? r.forward() : rule->second(r);
    }

private:
    std::map<uint32_t, uint32_t> seen_;
};

// Returns the result without forwarding, so the real service does not see the request. With -1040
// for the third ticket import, it holds just the first two tickets when the run stops.
ScriptedEs::Rule answer(int32_t result) {
    return [result](ScriptedEs::Request &) { return result; };
}

// Forwards, then writes `word` at `offset` of vector `vector`.
ScriptedEs::Rule forwardThenWord(size_t vector, uint32_t offset, uint32_t word) {
    // Captures by value, since the rule runs long after this function has returned. The caller
    // gets the real result, so a successful request looks successful and differs in the one
    // overwritten word.
    return [=](ScriptedEs::Request &r) {
        int32_t rv = r.forward();
        EXPECT_TRUE(r.ctx.memory.writeU32(r.vectors.at(vector).addr + offset, word));
        return rv;
    };
}

// Hands the service's own output byte to `change` and stores what comes back. The write has to
// follow the forward, or the service would overwrite it. A change such as b ^ 0x5a is sure to
// differ from the right value, whatever that is.
ScriptedEs::Rule forwardThenByte(size_t vector, uint32_t offset, std::function<uint8_t(uint8_t)> change) {
    return [=](ScriptedEs::Request &r) {
        int32_t rv = r.forward();
        uint32_t at = r.vectors.at(vector).addr + offset;
        uint8_t b = 0;
        EXPECT_TRUE(r.ctx.memory.readU8(at, b));
        EXPECT_TRUE(r.ctx.memory.writeU8(at, change(b)));
        return rv;
    };
}

// Forwards, then moves the stream test's IV pointer off its 32-byte boundary: the next
// ES_SetupStreamIv refuses it.
ScriptedEs::Rule forwardThenMisalignIv(uint32_t ivCell) {
    // `ivCell` is the address of the pointer variable, not of the IV. The pointer is read when the
    // rule runs, because the IV block is allocated during the run and has no address yet when the
    // case is arranged. Adding 4 to a multiple of 32 breaks the alignment, while the request that
    // carries the rule has already been answered normally.
    return [ivCell](ScriptedEs::Request &r) {
        int32_t rv = r.forward();
        uint32_t iv = 0;
        EXPECT_TRUE(r.ctx.memory.readU32(ivCell, iv));
        EXPECT_TRUE(r.ctx.memory.writeU32(ivCell, iv + 4));
        return rv;
    };
}

// A stream key granted without the service: the handle goes into the output slot.
ScriptedEs::Rule grant(uint32_t handle) {
    // The real service knows nothing of this handle, so the cases that use it also script the
    // deletion of the key. Its own numbering is untouched as well: the next key it grants is still
    // handle 1.
    return [handle](ScriptedEs::Request &r) {
        EXPECT_TRUE(r.ctx.memory.writeU32(r.vectors.at(2).addr, handle));
        return 0;
    };
}

// ---- the stream test's lines ----

std::string str(int32_t v) { return std::to_string(v); }

// Printed by the run that completes the one-time set-up. A later run in the same simulator starts
// directly with kHead, which the set-up failure tests check.
const std::string kSetUpLines =
    "Total size of cert: 3136\n"
    "Total size of es_stream_data: 284537\n"
    "Total size of es_stream_vrd_data: 415645\n"
    "Allocated memory for data buffers\n";
// The opening removal tries to delete the title even when none is installed. In that case nothing
// follows these lines, and no ticket views are asked for before the import.
const std::string kHead =
    "\n"
    "*** Testing VRD title = 00010000/21234567\n"
    "Deleting title = 00010000/21234567\n";
// Lines for the first `tickets` imports. A failure at the third import therefore uses imported(2),
// followed by the error line for ticket2_3.
std::string imported(int tickets) {
    std::string s;
    for (int i = 1; i <= tickets; ++i) s += "Imported ticket2_" + str(i) + "\n";
    return s;
}
// The tmd line follows both title requests, so a failure of either the title init or the title
// done leaves it out and the expected text uses imported(4) alone.
const std::string kImported = imported(4) + "Imported tmd\n";
std::string found(int n) { return "Found " + str(n) + " ticket(s) for title ID 0x00010000/0x21234567\n"; }
std::string deleting(int n) { return "Deleting " + str(n) + " tickets for title = 00010000/21234567\n"; }
const std::string kVerified = "\nVerified ticket ID in 4 ticket views\n";
const std::string kTicket4 = "Setting up stream key using ticket 4 -> should fail\n";
const std::string kTicket4Refused =
    kTicket4 + "SetupStreamKey failed for empty access title info, rv=-1026 -> OK (as expected)\n";
const std::string kTicket1 = "Setting up stream key using ticket 1 -> should pass\n";
std::string handleLine(uint32_t h) { return "Setup stream key successfully, got handle " + std::to_string(h) + "\n"; }
std::string deletedKey(uint32_t h) { return "Deleted stream key handle " + std::to_string(h) + "\n"; }
const std::string kIv1 = "Setup stream iv for content index 1\n";
const std::string kIv0 = "Setup stream iv for content index 0\n";
const std::string kChunk0 = "Decrypting stream data...\n[  0] Decrypting 64K chunk of data...\n";
const std::string kChunk1 = "[  1] Decrypting 64K chunk of data...\n";
const std::string kStream = kIv1 + kChunk0 + kChunk1 + "Decrypted stream data successfully\n";
const std::string kData1Decrypted =
    kIv0 + "Decrypted data1 successfully\nCompared decrypted data1 successfully\n";
const std::string kData1Encrypted =
    kIv0 + "Encrypted data1 successfully\nCompared encrypted data1 successfully\n";
const std::string kEncrypted64K = "Encrypted 64K successfully\n";
const std::string kRoundTrip = kEncrypted64K + "Decrypted 64K successfully\nCompared 64K successfully\n";
const std::string kRemoving = "Removing title = 00010000/21234567\n";
// The removal when the title could be deleted: the tickets are then counted and deleted. Where the
// import stops before the title is complete, the expected text has kRemoving alone, with no count
// and no ticket deletions.
std::string removing(int tickets) { return kRemoving + found(tickets) + deleting(tickets); }
std::string initFailed(int32_t rv) { return "Test initialization failed, rv=" + str(rv) + "\n"; }

// Everything from the ticket-1 check to the round trip, with handle 1 from the real service.
const std::string kStages = kTicket1 + handleLine(1) + kStream + kData1Decrypted + kData1Encrypted + kRoundTrip;

// The step's own status line, which ends the transcript. The tables hold just the status, and the
// tests add this line from it.
std::string statusLine(int32_t status) {
    return status == 0 ? "VRD-X: Test VRD stream\n" : "VRD-X: Failed to run VRD stream test, rv=" + str(status) + "\n";
}

// Byte `offset` of content 1's plain form: word k holds 4 x k, big-endian.
uint8_t plainStreamByte(uint32_t offset) { return uint8_t((offset & ~3u) >> (8 * (3 - offset % 4))); }

// "<what> byte <at>: 0x<actual>:0x<expected>"
std::string mismatch(const char *what, uint32_t at, unsigned actual, unsigned expected) {
    char b[128];
    // Hexadecimal digits are not padded: byte 1234 with actual 0x5e and expected 0x04 gives "byte
    // 1234: 0x5e:0x4".
    std::snprintf(b, sizeof b, "%s byte %u: 0x%x:0x%x\n", what, at, actual, expected);
    return b;
}

// ---- a whole run with the scripted service ----

struct StreamRun {
    VrdRun run;
    std::shared_ptr<krnsim::EsService> real;
    std::shared_ptr<ScriptedEs> es;

    // Puts the scripted service between the program and the real one. This has to happen before
    // run(), so that the counting of requests starts with the first one the program sends. `real`
    // stays reachable for arranging state beforehand and checking it afterwards.
    explicit StreamRun(const std::string &image = "vrd.elf") : run(image, 19) {
        real = std::dynamic_pointer_cast<krnsim::EsService>(run.es->inner);
        EXPECT_TRUE(real) << "the simulator's own ticket service";
        es = std::make_shared<ScriptedEs>(real);
        run.es->inner = es;
    }

    std::vector<uint8_t> vector(const char *name, uint32_t size) { return run.bytes(name, size); }
    // The test title and its tickets, as an interrupted earlier run leaves them.
    void leaveTitle(bool withTickets) {
        // Goes straight to the real service, past the script, so these additions are neither
        // recorded in `commands` nor counted for the rules. An ASSERT that fails here leaves this
        // helper, not the test that called it.
        ASSERT_EQ(real->addTitle(vector("vrd_tmd", 556)), 0);
        if (!withTickets) return;
        for (const char *t : {"ticket2_1", "ticket2_2", "ticket2_3", "ticket2_4"})
            ASSERT_EQ(real->addTicket(vector(t, 676)), 0) << t;
    }
    void addExtraTicket(uint32_t ticketId) {
        auto t = vector("ticket2_1", 676);
        // Reuses ticket2_1 with a different ID word, so the service takes it as a further ticket.
        // The imported tickets have IDs 0x5010 to 0x5013; adding 0x5014 gives five views where the
        // program expects four.
        krnsim::storeBe32(&t[468], ticketId);
        ASSERT_EQ(real->addTicket(t), 0);
    }

    // The stream test's console: between the step's counter line and the step's own status line.
    std::string transcript() const {
        std::string step = run.token(6);
        const std::string head = counter(6);
        EXPECT_EQ(step.compare(0, head.size(), head), 0) << step;
        // The min keeps substr within range when the step printed less than the counter line. The
        // test then fails on the comparison above instead of ending in an exception.
        return step.substr(std::min(step.size(), head.size()));
    }
    // Counts the whole heap, so the resource manager's blocks are included. After a complete run
    // that is 3 + 7 = 10; any more means that a vector copy or view list was not freed.
    uint32_t liveBlocks() { return uint32_t(run.sim.kernel().heap().liveBlocks()); }
};

// ---- the whole run ----

class StreamWholeRun : public ::testing::TestWithParam<std::string> {};

// The expected text is written out here instead of being built from the shared strings, so a
// mistake in one of those cannot cancel itself out in this test. It runs once for each image that
// imageNames() gives.
TEST_P(StreamWholeRun, PassesWithTheFullTranscriptAndLeavesNothingBehind) {
    StreamRun s(GetParam());
    s.run.run();
    EXPECT_EQ(s.transcript(),
              "Total size of cert: 3136\n"
              "Total size of es_stream_data: 284537\n"
              "Total size of es_stream_vrd_data: 415645\n"
              "Allocated memory for data buffers\n"
              "\n"
              "*** Testing VRD title = 00010000/21234567\n"
              "Deleting title = 00010000/21234567\n"
              "Imported ticket2_1\n"
              "Imported ticket2_2\n"
              "Imported ticket2_3\n"
              "Imported ticket2_4\n"
              "Imported tmd\n"
              "Found 4 ticket(s) for title ID 0x00010000/0x21234567\n"
              "\n"
              "Verified ticket ID in 4 ticket views\n"
              "Setting up stream key using ticket 4 -> should fail\n"
              "SetupStreamKey failed for empty access title info, rv=-1026 -> OK (as expected)\n"
              "Setting up stream key using ticket 1 -> should pass\n"
              "Setup stream key successfully, got handle 1\n"
              "Setup stream iv for content index 1\n"
              "Decrypting stream data...\n"
              "[  0] Decrypting 64K chunk of data...\n"
              "[  1] Decrypting 64K chunk of data...\n"
              "Decrypted stream data successfully\n"
              "Setup stream iv for content index 0\n"
              "Decrypted data1 successfully\n"
              "Compared decrypted data1 successfully\n"
              "Setup stream iv for content index 0\n"
              "Encrypted data1 successfully\n"
              "Compared encrypted data1 successfully\n"
              "Encrypted 64K successfully\n"
              "Decrypted 64K successfully\n"
              "Compared 64K successfully\n"
              "Removing title = 00010000/21234567\n"
              "Found 4 ticket(s) for title ID 0x00010000/0x21234567\n"
              "Deleting 4 tickets for title = 00010000/21234567\n"
              "Deleted stream key handle 1\n"
              "VRD-X: Test VRD stream\n");

    // One request per stage, in order, and nothing else.
    EXPECT_EQ(s.es->commands,
              (std::vector<uint32_t>{kDeleteTitle, kImportTicket, kImportTicket, kImportTicket, kImportTicket,
                                     kTitleInit, kTitleDone, kCountViews, kGetViews, kTmdSize, kGetTmd, kSetupKey,
                                     kSetupKey, kDecrypt, kDecrypt, kDecrypt, kEncrypt, kEncrypt, kDecrypt,
                                     kDeleteTitle, kCountViews, kGetViews, kDeleteTicket, kDeleteTicket,
                                     kDeleteTicket, kDeleteTicket, kDeleteKey}));
    // These three checks ask the service itself. The transcript shows what the program reported,
    // which alone would not prove that the title, tickets and key are gone.
    EXPECT_TRUE(s.real->titles().empty());
    EXPECT_TRUE(s.real->tickets().empty());
    EXPECT_TRUE(s.real->streamKeyHandles().empty());
    EXPECT_EQ(s.liveBlocks(), kMainBlocks + kOneTimeBlocks) << "only the one-time blocks stay";
    // The variable holds the address of a 4-byte heap cell, and the cell holds the handle. So the
    // pointer is read first, checked against null, and then followed. Zero in the cell tells the
    // clean-up that there is no key to delete.
    uint32_t keyCell = s.run.word("hStreamKey");
    ASSERT_NE(keyCell, 0u);
    EXPECT_EQ(s.run.bytes(keyCell, 4), (std::vector<uint8_t>{0, 0, 0, 0})) << "no stream key held";
}

INSTANTIATE_TEST_SUITE_P(Images, StreamWholeRun, ::testing::ValuesIn(imageNames()), imageLabel);

// ---- the table of service answers ----

struct StreamCase {
    // Becomes part of the gtest test name, so it may hold just letters, digits and underscores and
    // has to be unique within the table.
    const char *name;
    // Runs on a fresh StreamRun before the program starts; it sets rules or puts titles and
    // tickets into the service.
    std::function<void(StreamRun &)> arrange;
    // The expected console text without the final status line, which the test derives from
    // `status`.
    std::string transcript;
    int32_t status;
};

// gtest prints the parameter of a failing test with this operator. Without it, the output would be
// a dump of the struct's bytes.
std::ostream &operator<<(std::ostream &os, const StreamCase &c) { return os << c.name; }

// Builds each expected transcript from prefixes that end where a stage can fail, followed by that
// stage's error line and the clean-up. An entry adds the lines that set it apart, so a changed
// program line is mostly corrected in the shared strings.
std::vector<StreamCase> streamCases() {
    // Ends before kVerified, because the TMD is read back between fetching the views and checking
    // their ticket IDs. The TMD failures and the wrong-ID cases therefore both continue from here.
    const std::string upToViews = kSetUpLines + kHead + kImported + found(4);
    const std::string upToStages = upToViews + kVerified + kTicket4Refused;
    // The clean-up removes the title and its tickets first and the stream key last. Cases that
    // fail before a key is granted use removing() alone.
    const std::string cleanUp = removing(4) + deletedKey(1);
    // Includes the line of chunk 0, which is printed before that chunk's request. A failure in
    // chunk 1 adds kChunk1 itself.
    const std::string toChunks = upToStages + kTicket1 + handleLine(1) + kIv1 + kChunk0;
    const std::string toData1 = upToStages + kTicket1 + handleLine(1) + kStream;
    const std::string toRoundTrip = toData1 + kData1Decrypted + kData1Encrypted;
    const std::string ticket4Granted =
        upToViews + kVerified + kTicket4 +
        "ERROR: SetupStreamKey succeeded, should fail due to empty accessed title info -> FAIL\n";
    // The IV pointer moved off its boundary once the given request is answered.
    auto ivMisalignedAfter = [](uint32_t command, uint32_t nth) {
        // The address of `iv` is looked up when the case is arranged, because that needs the
        // loaded image in the StreamRun.
        return [=](StreamRun &s) { s.es->rules[{command, nth}] = forwardThenMisalignIv(s.run.address("iv")); };
    };
    // The decrypted 64 KiB with 0x12 at byte `at`.
    auto roundTripMismatch = [&](const char *name, uint32_t at) {
        // `at` is captured by value, as the returned case outlives this call. Decryption 4 is the
        // round trip's, and its expected bytes are all 0xff, so 0x12 is a mismatch at any
        // position. This comparison reports the actual byte alone and ends with -1017, while the
        // content comparisons end with -1.
        return StreamCase{name, [at](StreamRun &s) {
                              s.es->rules[{kDecrypt, 4}] = forwardThenByte(4, at, [](uint8_t) { return 0x12; });
                          },
                          toRoundTrip + kEncrypted64K + "Decrypted 64K successfully\nERROR: 64K Encrypt/Decrypt data mismatch byte " +
                              std::to_string(at) + ": 0x12\n" + cleanUp,
                          -1017};
    };
    // One byte of a decryption's or encryption's output (vector 4) flipped by the service.
    auto flipped = [](uint32_t command, uint32_t nth, uint32_t at) {
        return [=](StreamRun &s) {
            // Vector 4 is the crypt request's output. The request still succeeds, so it is the
            // program's own comparison that has to notice the changed byte.
            s.es->rules[{command, nth}] = forwardThenByte(4, at, [](uint8_t b) { return uint8_t(b ^ 0x5a); });
        };
    };
    auto streamMismatch = [&](uint32_t at) {
        // For byte 66770, which is 1234 in chunk 1, the word starts at 66768 = 0x104d0. The
        // remainder is 2, so the shift is 8, which leaves 0x04 after the cut to one byte. Flipped
        // by 0x5a it reads 0x5e. The printed position is 66770 % 65536 = 1234, since the program
        // counts within the chunk.
        const uint8_t plain = plainStreamByte(at);
        return mismatch("ERROR: Decrypt of data mismatch", at % 65536, plain ^ 0x5a, plain) + cleanUp;
    };
    // Content 0's plain and cipher forms, for the expected bytes of its mismatch lines.
    VrdRun image("vrd.elf", 19, false);
    // Read from the image while the table is built. The lambdas below use them at once and store
    // just the finished strings, so the cases do not refer to these vectors later.
    const std::vector<uint8_t> plain0 = image.bytes("vrd_data1_raw", 5984), cipher0 = image.bytes("vrd_data1", 5984);
    // The decrypted content is compared with the plain form, so the actual byte is the plain byte
    // flipped. The cases use 0 and 5983, the two ends of the 5984 bytes, to catch a comparison
    // that starts late or stops early.
    auto decrypt0Mismatch = [&](uint32_t at) {
        return toData1 + kIv0 + "Decrypted data1 successfully\n" +
               mismatch("ERROR: Decrypt of data1 mismatch", at, plain0[at] ^ 0x5a, plain0[at]) + cleanUp;
    };
    // Here the expected side is the cipher form, since the program encrypts the plain content and
    // compares the result with the stored cipher.
    auto encrypt0Mismatch = [&](uint32_t at) {
        return toData1 + kData1Decrypted + kIv0 + "Encrypted data1 successfully\n" +
               mismatch("ERROR: Encrypt of data1 mismatch", at, cipher0[at] ^ 0x5a, cipher0[at]) + cleanUp;
    };
    return {
        {"Ticket4Granted",
         [](StreamRun &s) {
             // The first key request is for ticket 4, which ought to be refused. The program
             // reports the failure, deletes key 77 and still goes through the remaining stages.
             // Ticket 1 then gets handle 1, and the final status stays at the recorded -1017.
             s.es->rules[{kSetupKey, 1}] = grant(77);
             s.es->rules[{kDeleteKey, 1}] = answer(0);
         },
         ticket4Granted + handleLine(77) + deletedKey(77) + kStages + cleanUp,
         -1017},
        {"Ticket4GrantedAndItsDeletionFails",
         [](StreamRun &s) {
             s.es->rules[{kSetupKey, 1}] = grant(77);
             // The failed deletion ends the stages at once and its code replaces -1017. The handle
             // stays in the cell, so the clean-up tries again; the second rule answers that
             // attempt, since the real service did not grant key 77.
             s.es->rules[{kDeleteKey, 1}] = answer(-1070);
             s.es->rules[{kDeleteKey, 2}] = answer(0);
         },
         ticket4Granted + handleLine(77) + "ERROR: DeleteStreamKey failed, rv=-1070\n" + removing(4) + deletedKey(77),
         -1070},
        // The deleted key's handle leaves the cell: the final clean-up finds no key to delete.
        {"Ticket4GrantedAndDeletedThenTicket1Refused",
         [](StreamRun &s) {
             s.es->rules[{kSetupKey, 1}] = grant(77);
             s.es->rules[{kDeleteKey, 1}] = answer(0);
             // The refusal of ticket 1 also replaces the earlier -1017 as the final status.
             s.es->rules[{kSetupKey, 2}] = answer(-1031);
         },
         ticket4Granted + handleLine(77) + deletedKey(77) + kTicket1 +
             "ERROR: SetupStreamKey failed for ticket 1, rv=-1031 -> FAIL\n" + removing(4),
         -1031},
        {"Ticket4RefusedWithAnotherCode", [](StreamRun &s) { s.es->rules[{kSetupKey, 1}] = answer(-1030); },
         upToViews + kVerified + kTicket4 +
             "ERROR: SetupStreamKey failed for empty access title info, rv=-1030 -> FAIL\n" + kStages + cleanUp,
         -1030},
        {"Ticket1Refused", [](StreamRun &s) { s.es->rules[{kSetupKey, 2}] = answer(-1031); },
         upToStages + kTicket1 + "ERROR: SetupStreamKey failed for ticket 1, rv=-1031 -> FAIL\n" + removing(4), -1031},
        {"TitleAndTicketsLeftOver", [](StreamRun &s) { s.leaveTitle(true); },
         kSetUpLines + kHead + found(4) + deleting(4) + kImported + found(4) + kVerified + kTicket4Refused + kStages +
             cleanUp,
         0},
        {"TitleLeftOverWithoutTickets", [](StreamRun &s) { s.leaveTitle(false); },
         kSetUpLines + kHead + found(0) + "ERROR: GetTicketViews failed, rv=-1017 \n" + kImported + found(4) +
             kVerified + kTicket4Refused + kStages + cleanUp,
         0},
        {"TitleDeletionFails", [](StreamRun &s) { s.es->rules[{kDeleteTitle, 1}] = answer(-1090); },
         kSetUpLines + kHead + "ERROR: Failed to delete title, rv=-1090\n" + kImported + found(4) + kVerified +
             kTicket4Refused + kStages + cleanUp,
         0},
        {"ThirdTicketImportFails", [](StreamRun &s) { s.es->rules[{kImportTicket, 3}] = answer(-1040); },
         kSetUpLines + kHead + imported(2) + "ERROR: Failed to import vrd ticket2_3, rv=-1040\n" + initFailed(-1040) +
             kRemoving,
         -1040},
        {"FourthTicketImportFails", [](StreamRun &s) { s.es->rules[{kImportTicket, 4}] = answer(-1044); },
         kSetUpLines + kHead + imported(3) + "ERROR: Failed to import vrd ticket2_4, rv=-1044\n" + initFailed(-1044) +
             kRemoving,
         -1044},
        {"TitleInitFails", [](StreamRun &s) { s.es->rules[{kTitleInit, 1}] = answer(-1042); },
         kSetUpLines + kHead + imported(4) + "ERROR: Failed to import title init, rv=-1042\n" + initFailed(-1042) +
             kRemoving,
         -1042},
        {"TitleDoneFails", [](StreamRun &s) { s.es->rules[{kTitleDone, 1}] = answer(-1041); },
         kSetUpLines + kHead + imported(4) + "ERROR: Failed to import title done, rv=-1041\n" + initFailed(-1041) +
             kRemoving,
         -1041},
        {"TicketIdOfView2DiffersInItsHighWord",
         [](StreamRun &s) { s.es->rules[{kGetViews, 1}] = forwardThenWord(2, 2 * kViewSize + 4, 1); },
         upToViews + "\nERROR: Incorrect ticket ID 2: exp=0x5012 actual=0x100005012\n" + initFailed(-1017) +
             removing(4),
         -1017},
        {"WrongTicketIdInView2", [](StreamRun &s) { s.es->rules[{kGetViews, 1}] = forwardThenWord(2, 2 * kViewSize + 8, 0x9999); },
         upToViews + "\nERROR: Incorrect ticket ID 2: exp=0x5012 actual=0x9999\n" + initFailed(-1017) + removing(4),
         -1017},
        {"WrongTicketIdInView3", [](StreamRun &s) { s.es->rules[{kGetViews, 1}] = forwardThenWord(2, 3 * kViewSize + 8, 0x9999); },
         upToViews + "\nERROR: Incorrect ticket ID 3: exp=0x5013 actual=0x9999\n" + initFailed(-1017) + removing(4),
         -1017},
        {"ThreeViews", [](StreamRun &s) { s.es->rules[{kCountViews, 1}] = forwardThenWord(1, 0, 3); },
         kSetUpLines + kHead + kImported + found(3) + "\nERROR: Expected 4 ticket views, found 3\n" + initFailed(-1017) +
             removing(4),
         -1017},
        {"FiveViews", [](StreamRun &s) { s.addExtraTicket(0x5014); },
         kSetUpLines + kHead + kImported + found(5) + "\nERROR: Expected 4 ticket views, found 5\n" + initFailed(-1017) +
             removing(5),
         -1017},
        {"NoViewsAfterTheImport", [](StreamRun &s) { s.es->rules[{kCountViews, 1}] = forwardThenWord(1, 0, 0); },
         kSetUpLines + kHead + kImported + found(0) + "ERROR: GetTicketViews failed, rv=-1017\n" + initFailed(-1017) +
             removing(4),
         -1017},
        {"CountingCallFails", [](StreamRun &s) { s.es->rules[{kCountViews, 1}] = answer(-1060); },
         kSetUpLines + kHead + kImported + "ERROR: GetTicketViews failed, rv=-1060 \n" + initFailed(-1060) + removing(4),
         -1060},
        {"FillingCallFails", [](StreamRun &s) { s.es->rules[{kGetViews, 1}] = answer(-1061); },
         kSetUpLines + kHead + kImported + found(4) + "ERROR: GetTicketViews failed, rv=-1061\n" + initFailed(-1061) +
             removing(4),
         -1061},
        {"TmdSize20000", [](StreamRun &s) { s.es->rules[{kTmdSize, 1}] = forwardThenWord(1, 0, 20000); },
         upToViews + "ERROR: GetTmd reported 20000 bytes, TMD buffer holds 18916\n" + initFailed(-1017) + removing(4),
         -1017},
        {"TmdSize0", [](StreamRun &s) { s.es->rules[{kTmdSize, 1}] = forwardThenWord(1, 0, 0); },
         upToViews + "ERROR: GetTmd failed, rv=-1017\n" + initFailed(-1017) + removing(4), -1017},
        {"TmdSizeCallFails", [](StreamRun &s) { s.es->rules[{kTmdSize, 1}] = answer(-1084); },
         upToViews + "ERROR: GetTmd failed, rv=-1084\n" + initFailed(-1084) + removing(4), -1084},
        {"TmdFillFails", [](StreamRun &s) { s.es->rules[{kGetTmd, 1}] = answer(-1085); },
         upToViews + "ERROR: GetTmd failed, rv=-1085\n" + initFailed(-1085) + removing(4), -1085},
        // ES_SetupStreamIv refuses only a null or misaligned IV.
        {"ContentIndex1IvRefused", ivMisalignedAfter(kSetupKey, 2),
         upToStages + kTicket1 + handleLine(1) + "ERROR: SetupStreamIv for content index 1 failed, rv=-1017\n" + cleanUp,
         -1017},
        {"Chunk1DecryptFails", [](StreamRun &s) { s.es->rules[{kDecrypt, 2}] = answer(-1071); },
         toChunks + kChunk1 + "ERROR: Decrypt of stream data failed, rv=-1071\n" + cleanUp, -1071},
        {"DecryptMismatchInChunk1", flipped(kDecrypt, 2, 1234), toChunks + kChunk1 + streamMismatch(65536 + 1234), -1},
        {"DecryptMismatchAtTheLastByteOfChunk0", flipped(kDecrypt, 1, 65535),
         toChunks + streamMismatch(65535), -1},
        {"DecryptMismatchAtTheLastByteOfChunk1", flipped(kDecrypt, 2, 65535),
         toChunks + kChunk1 + streamMismatch(131071), -1},
        {"Data1DecryptMismatchAtByte0", flipped(kDecrypt, 3, 0), decrypt0Mismatch(0), -1},
        {"Data1DecryptMismatchAtTheLastPaddingByte", flipped(kDecrypt, 3, 5983), decrypt0Mismatch(5983), -1},
        {"Data1EncryptMismatchAtByte0", flipped(kEncrypt, 1, 0), encrypt0Mismatch(0), -1},
        {"Data1EncryptMismatchAtTheLastByte", flipped(kEncrypt, 1, 5983), encrypt0Mismatch(5983), -1},
        {"Data1DecryptFails", [](StreamRun &s) { s.es->rules[{kDecrypt, 3}] = answer(-1080); },
         toData1 + kIv0 + "ERROR: Decrypt of data1 failed, rv=-1080\n" + cleanUp,
         -1080},
        {"Data1IvRefused", ivMisalignedAfter(kDecrypt, 2),
         toData1 + "ERROR: SetupStreamIv for content index 0 failed, rv=-1017\n" + cleanUp, -1017},
        {"Data1EncryptIvRefused", ivMisalignedAfter(kDecrypt, 3),
         toData1 + kData1Decrypted + "ERROR: SetupStreamIv for content index 0 failed, rv=-1017\n" + cleanUp, -1017},
        {"Data1EncryptFails", [](StreamRun &s) { s.es->rules[{kEncrypt, 1}] = answer(-1081); },
         toData1 + kData1Decrypted + kIv0 + "ERROR: Encrypt of data1 failed, rv=-1081\n" + cleanUp, -1081},
        {"RoundTripEncryptFails", [](StreamRun &s) { s.es->rules[{kEncrypt, 2}] = answer(-1082); },
         toRoundTrip + "ERROR: Encrypt of 64K failed, rv=-1082\n" + cleanUp, -1082},
        {"FFAtTheFirstCipherByte",
         [](StreamRun &s) { s.es->rules[{kEncrypt, 2}] = forwardThenByte(4, 0, [](uint8_t) { return 0xff; }); },
         toRoundTrip + kEncrypted64K + "ERROR: 64K Encrypt incorrect byte 0\n" + cleanUp, -1},
        {"FFAmongTheFirstTenCipherBytes",
         [](StreamRun &s) { s.es->rules[{kEncrypt, 2}] = forwardThenByte(4, 7, [](uint8_t) { return 0xff; }); },
         toData1 + kData1Decrypted + kData1Encrypted + kEncrypted64K +
             "ERROR: 64K Encrypt incorrect byte 7\n" + cleanUp,
         -1},
        {"FFAtTheTenthCipherByte",
         [](StreamRun &s) { s.es->rules[{kEncrypt, 2}] = forwardThenByte(4, 9, [](uint8_t) { return 0xff; }); },
         toData1 + kData1Decrypted + kData1Encrypted + kEncrypted64K + "ERROR: 64K Encrypt incorrect byte 9\n" +
             cleanUp,
         -1},
        // Byte 10 lies past the checked bytes: made 0xff, and put back before the decryption, it passes.
        {"FFAtTheEleventhCipherByte",
         [](StreamRun &s) {
             // Both rules share this byte, and both run after this lambda has returned. A local
             // variable captured by reference would be gone by then.
             auto original = std::make_shared<uint8_t>();
             s.es->rules[{kEncrypt, 2}] = forwardThenByte(4, 10, [original](uint8_t b) {
                 *original = b;
                 return uint8_t(0xff);
             });
             // Restores the input, vector 2, before forwarding. The decryption works in place, so
             // a restore afterwards would hit decrypted data, and leaving 0xff in the cipher would
             // spoil the plain text that the program compares.
             s.es->rules[{kDecrypt, 4}] = [original](ScriptedEs::Request &r) {
                 EXPECT_TRUE(r.ctx.memory.writeU8(r.vectors.at(2).addr + 10, *original));
                 return r.forward();
             };
         },
         upToStages + kStages + cleanUp, 0},
        {"RoundTripDecryptMismatch",
         [](StreamRun &s) { s.es->rules[{kDecrypt, 4}] = forwardThenByte(4, 300, [](uint8_t) { return 0x12; }); },
         toData1 + kData1Decrypted + kData1Encrypted + kEncrypted64K +
             "Decrypted 64K successfully\nERROR: 64K Encrypt/Decrypt data mismatch byte 300: 0x12\n" + cleanUp,
         -1017},
        {"RoundTripDecryptFails", [](StreamRun &s) { s.es->rules[{kDecrypt, 4}] = answer(-1083); },
         toRoundTrip + kEncrypted64K + "ERROR: Decrypt of 64K failed, rv=-1083\n" + cleanUp, -1083},
        roundTripMismatch("RoundTripDecryptMismatchAtByte0", 0),
        roundTripMismatch("RoundTripDecryptMismatchAtTheLastByte", 65535),
        // The final clean-up's failures change nothing but their lines.
        {"TitleDeletionFailsInCleanUp", [](StreamRun &s) { s.es->rules[{kDeleteTitle, 2}] = answer(-1091); },
         upToStages + kStages + kRemoving + "ERROR: Failed to delete title, rv=-1091\n" + deletedKey(1), 0},
        {"TicketDeletionFailsInCleanUp", [](StreamRun &s) { s.es->rules[{kDeleteTicket, 3}] = answer(-1092); },
         upToStages + kStages + removing(4) + "ERROR: Failed to delete ticket 0x5012, rv=-1092\n" + deletedKey(1), 0},
        {"KeyDeletionFailsInCleanUp", [](StreamRun &s) { s.es->rules[{kDeleteKey, 1}] = answer(-1050); },
         upToStages + kStages + removing(4) + "ERROR: DeleteStreamKey failed, rv=-1050\n", 0},
    };
}

class StreamCases : public ::testing::TestWithParam<StreamCase> {};

// Each case gets its own simulator and service, so request counts and leftovers do not carry over.
// The heap check applies to failing cases as much as to passing ones.
TEST_P(StreamCases, LinesAndStatus) {
    const StreamCase &c = GetParam();
    StreamRun s;
    c.arrange(s);
    s.run.run();
    EXPECT_EQ(s.transcript(), c.transcript + statusLine(c.status));
    EXPECT_EQ(s.liveBlocks(), kMainBlocks + kOneTimeBlocks) << "every copy and view list is freed";
}

INSTANTIATE_TEST_SUITE_P(Service, StreamCases, ::testing::ValuesIn(streamCases()),
                         [](const ::testing::TestParamInfo<StreamCase> &i) { return std::string(i.param.name); });

// The TMD size check comes before the fill: no request that would overflow the TMD buffer is made.
TEST(StreamTmdSize, AnOversizedTmdIsNeverFetched) {
    StreamRun s;
    // The real size request still succeeds; just the reported size is replaced. 20000 is above the
    // 18916 bytes of the TMD buffer.
    s.es->rules[{kTmdSize, 1}] = forwardThenWord(1, 0, 20000);
    s.run.run();
    for (uint32_t c : s.es->commands) EXPECT_NE(c, kGetTmd);
    // The refused size fails the initialization, so the run goes to the clean-up without asking
    // for a key.
    for (uint32_t c : s.es->commands) EXPECT_NE(c, kSetupKey);
}

// The stream keys get the TMD with the size that ES_GetTmd reported, whatever it is.
TEST(StreamTmdSize, TheStreamKeyRequestsCarryTheReportedSize) {
    StreamRun s;
    s.es->rules[{kTmdSize, 1}] = forwardThenWord(1, 0, 520);
    // Answered without the service, so the invented 520 does not have to agree with the real TMD
    // of 556 bytes.
    s.es->rules[{kGetTmd, 1}] = answer(0);
    std::vector<uint32_t> lengths;
    s.es->observe = [&](uint32_t command, ScriptedEs::Request &r) {
        // The TMD is vector 2 when it is fetched and vector 1 when a key is set up. The three
        // lengths expected below are one fetch and the key requests for tickets 4 and 1.
        if (command == kGetTmd || command == kSetupKey) lengths.push_back(r.vectors.at(command == kGetTmd ? 2 : 1).length);
    };
    s.run.run();
    EXPECT_EQ(lengths, (std::vector<uint32_t>{520, 520, 520}));
}

// A failed ticket deletion in the opening removal stops it there: the later tickets stay, and the
// run goes on to the import, which finds them listed before the re-imported first ticket.
TEST(StreamRemoval, AFailedTicketDeletionLeavesTheLaterTicketsAndTheRunGoesOn) {
    StreamRun s;
    s.leaveTitle(true);
    // The first deletion takes 0x5010 away and the second, for 0x5011, fails. That leaves 0x5011,
    // 0x5012 and 0x5013. The import puts 0x5010 back at the end, so there are four views again,
    // but view 0 shows 0x5011 where 0x5010 is expected.
    s.es->rules[{kDeleteTicket, 2}] = answer(-1090);
    s.run.run();
    EXPECT_EQ(s.transcript(), kSetUpLines + kHead + found(4) + deleting(4) +
                                  "ERROR: Failed to delete ticket 0x5011, rv=-1090\n" + kImported + found(4) +
                                  "\nERROR: Incorrect ticket ID 0: exp=0x5010 actual=0x5011\n" + initFailed(-1017) +
                                  removing(4) + statusLine(-1017));
    // Has to be an ASSERT, because the next statement takes an iterator six places in.
    ASSERT_GE(s.es->commands.size(), 6u);
    EXPECT_EQ(std::vector<uint32_t>(s.es->commands.begin(), s.es->commands.begin() + 6),
              (std::vector<uint32_t>{kDeleteTitle, kCountViews, kGetViews, kDeleteTicket, kDeleteTicket, kImportTicket}))
        << "no deletion after the failed one";
    EXPECT_TRUE(s.real->tickets().empty()) << "the final clean-up removes all four";
}

// The service gets the vectors only as 64-byte-aligned heap copies made in the run (the chain once,
// 3136 bytes), the stream keys the TMD as read back with its size, and the round trip works in place
// on dataBuf; the copies are freed in the order of their stages.
TEST(StreamRequests, VectorsReachTheServiceOnlyAsAlignedHeapCopies) {
    StreamRun s;
    // A snapshot of one request. The bytes have to be taken while the request is being made: the
    // copies are freed and dataBuf is reused before the run ends.
    struct Seen {
        uint32_t command;
        std::vector<krnsim::IoVec> v;
        std::vector<uint8_t> source;  // the bytes of the ticket, TMD or cipher/plain input at the request
        uint32_t option = 0;          // the title import's option word
        std::vector<uint8_t> output;  // all of the crypt output's buffer (dataBuf) at the request
    };
    std::vector<Seen> seen;
    s.es->observe = [&](uint32_t command, ScriptedEs::Request &r) {
        Seen x{command, r.vectors, {}, 0, {}};
        // Index of the vector that carries the input: 0 for a ticket or TMD import, 2 for
        // encryption and decryption. With -1 no input bytes are kept.
        int source = command == kImportTicket || command == kTitleInit ? 0
                     : command == kEncrypt || command == kDecrypt  ? 2
                                                                   : -1;
        if (source >= 0) {
            EXPECT_TRUE(r.ctx.memory.readBytes(r.vectors.at(source).addr, r.vectors.at(source).length, x.source));
        }
        if (command == kTitleInit) {
            EXPECT_TRUE(r.ctx.memory.readU32(r.vectors.at(3).addr, x.option));
        }
        if (source == 2) {
            // Reads all 66560 bytes of dataBuf, 1024 more than the largest request uses, so that
            // the checks below cover the fill of the entire buffer and not just the requested
            // part.
            EXPECT_TRUE(r.ctx.memory.readBytes(r.vectors.at(4).addr, 66560, x.output));
        }
        seen.push_back(std::move(x));
    };
    s.run.run();
    // The counts and indexes below hold for a run that went through all stages, so a failed run
    // stops here with its transcript.
    ASSERT_NE(s.run.token(6).find("VRD-X: Test VRD stream\n"), std::string::npos) << s.transcript();

    // Every 64-byte-aligned block of the step, in allocation order, and the order in which they go.
    const char *copyNames[] = {"cert",    "ticket2_1",       "ticket2_2", "ticket2_3",    "ticket2_4",
                               "vrd_tmd", "vrd_stream_data", "vrd_data1", "vrd_data1_raw"};
    // Keeps a block after it has been freed, because the requests are compared with it later.
    std::set<std::pair<uint32_t, uint32_t>> copies;  // (address, size)
    // Holds a block from its allocation to its release. Erasing it on release matters when the
    // heap hands out the same address again: the next free is then credited to the new owner.
    std::map<uint32_t, std::string> live;
    std::vector<std::string> freed;
    size_t made = 0;
    for (auto &c : s.run.callsOfMessage(6)) {
        // The alignment of 64 picks out the vector copies; the one-time working buffers do not
        // match it, as the total of nine shows. A result of 0 is a failed allocation and is left
        // out.
        if (c.number == callNo("KRN_AllocAligned") && c.args[2] == 64 && c.result != 0) {
            EXPECT_EQ(c.args[0], 0u);
            EXPECT_EQ(uint32_t(c.result) % 64, 0u);
            copies.insert({uint32_t(c.result), c.args[1]});
            // Stops before copyNames is read past its end if the step makes more copies than
            // expected.
            ASSERT_LT(made, std::size(copyNames));
            live[uint32_t(c.result)] = copyNames[made++];
        } else if (c.number == callNo("KRN_Free") && live.count(c.args[1])) {
            freed.push_back(live[c.args[1]]);
            live.erase(c.args[1]);
        }
    }
    // Nine copies are made and eight freed. The one that stays is the certificate chain, which
    // belongs to the one-time blocks.
    EXPECT_EQ(made, std::size(copyNames));
    EXPECT_EQ(freed, (std::vector<std::string>{"vrd_tmd", "ticket2_1", "ticket2_2", "ticket2_3", "ticket2_4",
                                               "vrd_stream_data", "vrd_data1", "vrd_data1_raw"}));
    // Needs the exact start and size of a block. An address inside a copy does not count, so the
    // check for stream chunk 1 goes back to the start first.
    auto isCopy = [&](uint32_t addr, uint32_t size) { return copies.count({addr, size}) != 0; };

    const uint32_t cert = s.run.word("sh_cert");
    EXPECT_TRUE(isCopy(cert, 3136));
    EXPECT_EQ(s.run.bytes(cert, 3136), s.vector("cert", 3136));
    // Read after the run. That works because these buffers are one-time blocks: they stay
    // allocated, so the pointers still have the values used in the requests.
    const uint32_t dataBuf = s.run.word("dataBuf"), iv = s.run.word("iv"), dataIv = s.run.word("dataIv");
    uint32_t tickets = 0, setups = 0, decrypts = 0, encrypts = 0;
    for (const Seen &x : seen) {
        SCOPED_TRACE(x.command);
        switch (x.command) {
        case kImportTicket:
        case kTitleInit: {
            const bool ticket = x.command == kImportTicket;
            // Import requests carry no name, so the ticket is told by its order: the nth import
            // has to hold the bytes of ticket2_n.
            const std::string name = ticket ? "ticket2_" + str(int(++tickets)) : "vrd_tmd";
            const uint32_t size = ticket ? 676 : 556;
            EXPECT_TRUE(isCopy(x.v.at(0).addr, size)) << name;
            EXPECT_EQ(x.v.at(0).length, size);
            EXPECT_EQ(x.source, s.vector(name.c_str(), size)) << name;
            EXPECT_EQ(x.v.at(1).addr, cert);
            EXPECT_EQ(x.v.at(1).length, 3136u);
            EXPECT_EQ(x.v.at(2).addr, 0u) << "no revocation list";
            EXPECT_EQ(x.v.at(2).length, 0u);
            if (!ticket) {
                ASSERT_EQ(x.v.size(), 4u) << "mode 0";
                EXPECT_EQ(x.v.at(3).length, 4u);
                EXPECT_EQ(x.option, 1u);
            }
            break;
        }
        case kSetupKey:
            ++setups;
            // Both key requests use the same 216-byte view buffer, so the view of ticket 4 or
            // ticket 1 is placed there before each request.
            EXPECT_EQ(x.v.at(0).addr, s.run.word("ticketView"));
            EXPECT_EQ(x.v.at(1).addr, s.run.word("tmd")) << "the TMD as read back, not the vector";
            EXPECT_EQ(x.v.at(1).length, 556u);
            break;
        case kDecrypt:
        case kEncrypt: {
            // Counts decryptions and encryptions separately, as the rules do. The number tells the
            // stage: decryptions 1 and 2 are chunks, 3 is content 0, 4 the round trip; encryption
            // 1 is content 0 and 2 the round trip.
            const uint32_t n = x.command == kDecrypt ? ++decrypts : ++encrypts;
            EXPECT_EQ(x.v.at(4).addr, dataBuf);
            if ((x.command == kDecrypt && n == 4) || (x.command == kEncrypt && n == 2)) {  // the round trip
                EXPECT_EQ(x.v.at(1).addr, dataIv);
                EXPECT_EQ(x.v.at(2).addr, dataBuf);
                EXPECT_EQ(x.v.at(2).length, 65536u);
                if (x.command == kEncrypt) {
                    // The program takes 0xff among the first ten cipher bytes as a failed
                    // encryption. That check works because the buffer is filled with 0xff first,
                    // so an encryption that wrote nothing would be noticed.
                    EXPECT_EQ(x.output, std::vector<uint8_t>(66560, 0xff)) << "all of dataBuf filled";
                }
                break;
            }
            EXPECT_EQ(x.v.at(1).addr, iv);
            if (x.command == kDecrypt && n <= 2) {
                // Both chunks come from a single 131072-byte copy. For n = 2 the input lies 65536
                // bytes in, and subtracting that gives the start of the block.
                EXPECT_TRUE(isCopy(x.v.at(2).addr - (n - 1) * 65536, 131072)) << "chunk " << n - 1;
                EXPECT_EQ(x.source, s.run.bytes(s.run.address("vrd_stream_data") + (n - 1) * 65536, 65536));
            } else {
                const char *name = x.command == kDecrypt ? "vrd_data1" : "vrd_data1_raw";
                EXPECT_TRUE(isCopy(x.v.at(2).addr, 5984)) << name;
                EXPECT_EQ(x.source, s.vector(name, 5984));
                // With a cleared buffer, data left over from the stage before cannot pass for the
                // result of this request.
                EXPECT_EQ(x.output, std::vector<uint8_t>(66560, 0)) << "all of dataBuf cleared";
            }
            break;
        }
        default:
            break;
        }
    }
    // Without these counts the loop above would also pass if a kind of request had not been made
    // at all.
    EXPECT_EQ(tickets, 4u);
    EXPECT_EQ(setups, 2u);
    EXPECT_EQ(decrypts, 4u);
    EXPECT_EQ(encrypts, 2u);
}

// ---- allocation failures ----

// A vector copy that cannot be made fails the stage that needs it; the copies made so far are
// freed and the run ends through the final clean-up.
struct CopyFailure {
    const char *name;
    // Allocations 1 to 7 are the one-time blocks. Then come the four tickets at 8 to 11, the TMD
    // at 12, the view list at 13, the stream data at 14 and the two forms of content 0 at 15 and
    // 16. A new allocation in the program shifts these numbers.
    uint32_t nthAllocation;  // KRN_AllocAligned calls of the run, the one-time blocks first
    uint32_t size;
    std::string transcript;
    int32_t status;
};

std::ostream &operator<<(std::ostream &os, const CopyFailure &c) { return os << c.name; }

class StreamCopyFailures : public ::testing::TestWithParam<CopyFailure> {};

TEST_P(StreamCopyFailures, FailTheirStageCleanly) {
    const CopyFailure &c = GetParam();
    StreamRun s;
    // Makes just the nth call return 0. Later allocations succeed, which the clean-up needs: in
    // the "ViewList" case it makes a view list of its own to delete the four tickets.
    s.run.fail("KRN_AllocAligned", 0, c.nthAllocation);
    s.run.run();
    EXPECT_EQ(s.run.result.state, krnsim::RunState::Idle) << s.run.result.message;
    auto allocs = s.run.callsTo("KRN_AllocAligned");
    ASSERT_GE(allocs.size(), c.nthAllocation);
    EXPECT_TRUE(allocs[c.nthAllocation - 1].injected);
    // Checks by size that the failure hit the block meant. If the order of allocations changes,
    // this line shows it before the transcript comparison does.
    EXPECT_EQ(allocs[c.nthAllocation - 1].args[1], c.size);
    EXPECT_EQ(s.transcript(), c.transcript + statusLine(c.status));
    EXPECT_EQ(s.liveBlocks(), kMainBlocks + kOneTimeBlocks);
}

// A failed copy gives -5 as the stage's result, and the stage reports it like an error from the
// service. For the stream data the allocation message comes before the line of chunk 0, because
// both chunks share one copy that is made ahead of the loop.
std::vector<CopyFailure> copyFailures() {
    const std::string upToStages = kSetUpLines + kHead + kImported + found(4) + kVerified + kTicket4Refused;
    return {
        {"Ticket2_3", 10, 676,
         kSetUpLines + kHead + imported(2) + "Failed to allocate buffer 676 bytes\n" +
             "ERROR: Failed to import vrd ticket2_3, rv=-5\n" + initFailed(-5) + kRemoving,
         -5},
        {"Tmd", 12, 556,
         kSetUpLines + kHead + imported(4) + "Failed to allocate buffer 556 bytes\n" +
             "ERROR: Failed to import title init, rv=-5\n" + initFailed(-5) + kRemoving,
         -5},
        {"ViewList", 13, 864,
         kSetUpLines + kHead + kImported + found(4) + "ERROR: Alloc failed: 864 bytes\n" +
             "ERROR: GetTicketViews failed, rv=-5\n" + initFailed(-5) + removing(4),
         -5},
        {"StreamData", 14, 131072,
         upToStages + kTicket1 + handleLine(1) + kIv1 + "Decrypting stream data...\n" +
             "Failed to allocate buffer 131072 bytes\n" + "[  0] Decrypting 64K chunk of data...\n" +
             "ERROR: Decrypt of stream data failed, rv=-5\n" + removing(4) + deletedKey(1),
         -5},
        {"Data1Raw", 16, 5984,
         upToStages + kTicket1 + handleLine(1) + kStream + kData1Decrypted + kIv0 +
             "Failed to allocate buffer 5984 bytes\n" + "ERROR: Encrypt of data1 failed, rv=-5\n" + removing(4) +
             deletedKey(1),
         -5},
    };
}

INSTANTIATE_TEST_SUITE_P(Copies, StreamCopyFailures, ::testing::ValuesIn(copyFailures()),
                         [](const ::testing::TestParamInfo<CopyFailure> &i) { return std::string(i.param.name); });

// The stream test called on its own, with the ticket service client opened first.
struct DirectStream {
    // There is no resource manager here, so the heap holds just the stream test's own blocks:
    // seven after the set-up instead of the ten of a whole run. The program's variables keep their
    // values from one call to the next, which the recovery test relies on.
    krnsim::Simulator sim{keepingConsole()};
    DirectStream() {
        std::string error;
        EXPECT_TRUE(sim.load(imagePath("vrd.elf"), error)) << error;
        // The client has to be initialized before TestVrdStream can send requests. EXPECT is used
        // because gtest's ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(sim.call("ES_InitLib", {}, &error), std::optional<int32_t>(0)) << error;
    }
    // Clears the console first, so the text read afterwards belongs to this run alone. If the call
    // gives no return value, 0x7fffffff stands in, which matches neither 0 nor -5 and fails the
    // comparison in the test.
    int32_t runTest() {
        sim.clearConsole();
        std::string error;
        auto rv = sim.call("TestVrdStream", {}, &error);
        EXPECT_TRUE(rv) << error;
        return rv.value_or(0x7fffffff);
    }
    uint32_t pointer(const char *name) {
        uint32_t v = 0;
        EXPECT_TRUE(sim.memory().readU32(*sim.symbol(name), v)) << name;
        return v;
    }
    // Counts successful allocations of one size over all calls since the simulator was loaded. The
    // list is not reset between runs, so 1 after three runs means that the block was made once and
    // then kept.
    size_t allocations(uint32_t size) const {
        size_t n = 0;
        for (auto &c : sim.calls())
            n += c.number == callNo("KRN_AllocAligned") && !c.injected && c.args[1] == size;
        return n;
    }
    // Counts over the simulator's whole life, including ES_InitLib. The expected 0 after a failed
    // set-up therefore also shows that the initialization sends no vector request.
    size_t requests() const {
        size_t n = 0;
        for (auto &c : sim.calls()) n += c.number == callNo("KRN_Ioctlv");
        return n;
    }
};

TEST(StreamCopy, DupToSharedAlignedReturnsNullWithoutCopying) {
    DirectStream d;
    ASSERT_TRUE(d.sim.injectFault("KRN_AllocAligned", 0, 1));
    auto cert = d.sim.symbol("cert");
    ASSERT_TRUE(cert);
    std::string error;
    // The null result is passed back to the caller with one console line, and the fault is used up
    // by this call. The same call below then succeeds, which shows that the failure leaves nothing
    // behind.
    EXPECT_EQ(d.sim.call("dupToSharedAligned", {*cert, 3136}, &error), std::optional<int32_t>(0)) << error;
    EXPECT_EQ(d.sim.console(), "Failed to allocate buffer 3136 bytes\n");

    auto block = d.sim.call("dupToSharedAligned", {*cert, 3136}, &error);
    ASSERT_TRUE(block) << error;
    EXPECT_EQ(uint32_t(*block) % 64, 0u);
    std::vector<uint8_t> copy, original;
    ASSERT_TRUE(d.sim.memory().readBytes(uint32_t(*block), 3136, copy));
    ASSERT_TRUE(d.sim.memory().readBytes(*cert, 3136, original));
    EXPECT_EQ(copy, original);
}

struct SetUpFailure {
    const char *name;
    // Position among the seven one-time blocks, which is also one more than the number of blocks
    // that exist when the set-up stops.
    uint32_t nthAllocation;
    std::string line;
};

std::ostream &operator<<(std::ostream &os, const SetUpFailure &c) { return os << c.name; }

class StreamSetUpFailures : public ::testing::TestWithParam<SetUpFailure> {};

// The run stops at the failed block: nothing is sent. The next run makes what is missing, once,
// and passes; a third makes no one-time block at all.
TEST_P(StreamSetUpFailures, StopTheRunAndAreMadeGoodLater) {
    const SetUpFailure &c = GetParam();
    DirectStream d;
    ASSERT_TRUE(d.sim.injectFault("KRN_AllocAligned", 0, c.nthAllocation));
    EXPECT_EQ(d.runTest(), -5);
    // The console holds the error line alone. The size lines of kSetUpLines come after the last
    // allocation, so a set-up that stops early prints none of them.
    EXPECT_EQ(d.sim.console(), c.line);
    EXPECT_EQ(d.requests(), 0u);
    // Blocks made before the failure are kept for the next run. With the sixth allocation failing,
    // five stay.
    EXPECT_EQ(d.sim.kernel().heap().liveBlocks(), c.nthAllocation - 1);
    const uint32_t firstView = d.pointer("ticketView");

    EXPECT_EQ(d.runTest(), 0);
    EXPECT_EQ(d.sim.console().compare(0, kSetUpLines.size(), kSetUpLines), 0) << d.sim.console();
    // When the first allocation fails there is no view buffer yet, so there is no earlier address
    // to compare with.
    if (c.nthAllocation > 1) {
        EXPECT_EQ(d.pointer("ticketView"), firstView) << "kept from the failed run";
    }
    // These sizes belong to the one-time blocks and to no vector copy or view list, so the count
    // is not disturbed by the rest of the run.
    for (uint32_t size : {216u, 18916u, 66560u, 4u, 3136u}) EXPECT_EQ(d.allocations(size), 1u) << size;
    // The two 16-byte blocks are allocations 5 and 6, so they can be counted just as a pair.
    EXPECT_EQ(d.allocations(16), 2u);
    EXPECT_EQ(d.sim.kernel().heap().liveBlocks(), kOneTimeBlocks);

    EXPECT_EQ(d.runTest(), 0);
    EXPECT_EQ(d.sim.console().compare(0, kHead.size(), kHead), 0) << "no set-up lines:\n" << d.sim.console();
    for (uint32_t size : {216u, 18916u, 66560u, 4u, 3136u}) EXPECT_EQ(d.allocations(size), 1u) << size;
    EXPECT_EQ(d.sim.kernel().heap().liveBlocks(), kOneTimeBlocks);
}

// The fifth allocation is not listed; it is also 16 bytes and would print the same line as the
// sixth. The chain has a different message because it is made by dupToSharedAligned, as the vector
// copies are.
INSTANTIATE_TEST_SUITE_P(OneTime, StreamSetUpFailures,
                         ::testing::Values(SetUpFailure{"TicketView", 1, "ERROR: Alloc failed: 216 bytes\n"},
                                           SetUpFailure{"Tmd", 2, "ERROR: Alloc failed: 18916 bytes\n"},
                                           SetUpFailure{"DataBuf", 3, "ERROR: Alloc failed: 66560 bytes\n"},
                                           SetUpFailure{"StreamKeyCell", 4, "ERROR: Alloc failed: 4 bytes\n"},
                                           SetUpFailure{"DataIv", 6, "ERROR: Alloc failed: 16 bytes\n"},
                                           SetUpFailure{"Cert", 7, "Failed to allocate buffer 3136 bytes\n"}),
                         [](const ::testing::TestParamInfo<SetUpFailure> &i) { return std::string(i.param.name); });

}  // namespace
