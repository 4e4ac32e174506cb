// The krnsim command as a user runs it: console on stdout, its own lines on stderr, exit status.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/paths.h"

namespace {

// The status stays -1 unless the command exited normally; real exit statuses are 0 to 255.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened reads as an empty string, not as an error.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A directory of this test run's own (runs on one machine at once must not share files), removed
// when the run ends.
const std::string &runDirectory() {
    // Created on the first call and removed at normal exit, when statics are destroyed. An empty
    // path means that creation failed, which both the check below and the destructor look at.
    static struct Directory {
        std::string path;
        Directory() {
            std::string pattern = ::testing::TempDir() + "krnsim-cli-XXXXXX";
            // mkdtemp writes the chosen name over the X characters in place, so it needs the
            // string's own writable buffer.
            if (mkdtemp(&pattern[0])) path = pattern;
        }
        ~Directory() {
            // With an error_code, a file that cannot be removed does not make the destructor
            // throw.
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    } directory;
    if (directory.path.empty()) ADD_FAILURE() << "cannot create a directory in " << ::testing::TempDir();
    return directory.path;
}

std::string runFile(const std::string &name) { return runDirectory() + "/" + name; }

// `prefix` runs in the shell first (e.g. a ulimit), the command itself in a subshell of its own.
Outcome krnsim(const std::string &args, const std::string &out = runFile("krnsim.out"), const std::string &prefix = "") {
    std::string err = runFile("krnsim.err");
    std::string command =
        "(" + prefix + vrdtest::binaryPath("sim/krnsim") + " " + args + ") >" + out + " 2>" + err;
    int raw = std::system(command.c_str());
    Outcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = slurp(out);
    o.err = slurp(err);
    return o;
}

// Counts newlines, so a last line without one is not counted. Expecting 1 therefore also demands
// that the message ends its line.
size_t lines(const std::string &text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

const std::string image = vrdtest::imagePath("vrd.elf");

TEST(KrnsimCli, DefaultRunServesAfterTheSequenceAndExitsZero) {
    Outcome o = krnsim(image);
    EXPECT_EQ(o.status, 0) << o.err;
    // Found at position 0: the version line must come before all other output.
    EXPECT_EQ(o.out.rfind("$KRNVersion: VRD-X : 04/04/10 16:57:20 128M $\n", 0), 0u);
    EXPECT_NE(o.out.find("VRD-X: Running with correct VRD Process Id (19)\n"), std::string::npos);
    EXPECT_NE(o.out.find("VRD-X: Test VRD stream\n"), std::string::npos);
    EXPECT_NE(o.out.find("\nVRD-X: Waiting for request...\n"), std::string::npos);
    EXPECT_EQ(o.out.find("krnsim:"), std::string::npos) << "the simulator's own lines go to stderr";
    EXPECT_EQ(o.err.find("contract breach"), std::string::npos) << o.err;
}

TEST(KrnsimCli, RequestsNeverDeliveredAreEachALineAndAStatusOfTheirOwn) {
    // The process serves, but its path was never registered: nothing it is sent can reach it.
    Outcome o = krnsim("--fail KRN_RegisterResourceManager=-1 --request open --request ioctl:1 " + image);
    EXPECT_EQ(o.status, 5) << o.err;
    EXPECT_NE(o.out.find("\nVRD-X: Waiting for request...\n"), std::string::npos);
    // One string for both lines, so they must be adjacent and in the order of the options.
    EXPECT_NE(o.err.find("krnsim: request open to /dev/vrd was never delivered\n"
                         "krnsim: request ioctl:1 to /dev/vrd was never delivered\n"),
              std::string::npos)
        << o.err;
    EXPECT_NE(krnsim("--help").out.find("5 a --request was never delivered"), std::string::npos);
}

TEST(KrnsimCli, RequestsAreAnsweredAndShownWithTheirReplies) {
    Outcome o = krnsim("--pid 7 --request ioctl:1 --request type:3 " + image);
    // Neither the wrong process id nor the unknown command ends the process: it reports them,
    // answers -4 to the latter and goes on waiting, which counts as success.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("VRD-X: Running with *** WRONG *** VRD Process Id (7)\n"), std::string::npos);
    EXPECT_NE(o.out.find("VRD-X: Error: unknown command 3\n"), std::string::npos);
    EXPECT_NE(o.err.find("krnsim: reply to ioctl:1 on /dev/vrd: 0\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("krnsim: reply to type:3 on /dev/vrd: -4\n"), std::string::npos) << o.err;
}

TEST(KrnsimCli, TheProcessStatusIsTheExitStatus) {
    Outcome o = krnsim("--fail KRN_CreateMessageQueue=-8 " + image);
    // Only the low eight bits of a status reach the shell, so -8 arrives as 248.
    EXPECT_EQ(o.status, 256 - 8);
    EXPECT_EQ(o.out, "VRD-X: Error: KRN_CreateMessageQueue failed: -8 \n");
    EXPECT_NE(o.err.find("krnsim: the process returned -8"), std::string::npos);
    // A failing status whose low byte is 0 must not look like success to a shell.
    o = krnsim("--fail KRN_CreateMessageQueue=-256 " + image);
    // -256 has a low byte of 0 and would arrive as success; the command gives 1 instead.
    EXPECT_EQ(o.status, 1);
}

TEST(KrnsimCli, NumbersAreDecimalOrHexInEveryOptionAndTheLargestLimitIsNoLimit) {
    Outcome o = krnsim("--limit 18446744073709551615 --pid 010 --request ioctl:010 --request ioctl:0x1 " + image);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("VRD Process Id (10)\n"), std::string::npos) << "a leading 0 is not octal";
    EXPECT_NE(o.out.find("VRD-X: unknown IOCTL command 10\n"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("krnsim: reply to ioctl:0x1 on /dev/vrd: 0\n"), std::string::npos) << o.err;
    o = krnsim("--fail KRN_CreateMessageQueue=0xFFFFFFF8@1 " + image);
    EXPECT_EQ(o.status, 256 - 8) << o.err;
    o = krnsim("--fail 0x1c=-8 " + image);  // a call by its number: KRN_CreateMessageQueue
    EXPECT_EQ(o.status, 256 - 8) << o.err;
}

TEST(KrnsimCli, TraceShowsEveryCallOnStderr) {
    // @1 fails the first call of that name. The trace must still show the call with its arguments,
    // marked as injected.
    Outcome o = krnsim("--trace --fail KRN_CreateTimer=-9@1 " + image);
    EXPECT_EQ(o.status, 256 - 9);
    EXPECT_NE(o.err.find("KRN_SetThreadPriority(0x0, 0x9) = 0"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("KRN_CreateTimer(0x0, 0xaae60, 0x0, 0xbeefbeef) = -9 (injected)"), std::string::npos);
}

TEST(KrnsimCli, AFaultOfTheProcessIsOneReportWithAddressAndPc) {
    // A heap block in the null page: the first store through it faults.
    Outcome o = krnsim("--fail KRN_Alloc=4 " + image);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(lines(o.err), 1u) << o.err;
    EXPECT_EQ(o.err.rfind("krnsim: fault: bad memory write of ", 0), 0u) << o.err;
    // With eight-digit addresses, six leading zeros leave only 0x00 to 0xFF, so this pins the
    // fault close to the bad block at 4.
    EXPECT_NE(o.err.find(" bytes at 0x000000"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(" (pc 0x"), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find("Waiting"), std::string::npos);
}

TEST(KrnsimCli, BadInputGetsOneClearMessageAndANonZeroExit) {
    std::string truncated = runFile("truncated.elf"), littleEndian = runFile("little-endian.elf");
    std::string badKey = runFile("bad.key"), fifo = runFile("fifo.key");
    std::ofstream(badKey) << "00112233445566778899aabbccddeeff00\n";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        std::ifstream in(image, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(truncated, std::ios::binary) << bytes.substr(0, 0x1100);
        bytes[5] = 1;  // EI_DATA: ELFDATA2LSB
        std::ofstream(littleEndian, std::ios::binary) << bytes;
    }
    struct Case {
        std::string args, message;
    } cases[] = {
        {truncated, "truncated"},
        {littleEndian, "not a big-endian ELF file"},
        {"/nonexistent.elf", "cannot open"},
        {"--bogus " + image, "--bogus"},
        {"--fail KRN_Nothing=1 " + image, "bad --fail"},
        {"--fail KRN_Open " + image, "bad --fail"},
        {"--request ioctl:x " + image, "bad --request"},
        {"", "image is required"},
        // Numbers: decimal or 0x hex within the option's width, nothing else.
        {"--limit -1 " + image, "--limit"},
        {"--limit -5 " + image, "--limit"},
        {"--limit 18446744073709551616 " + image, "--limit"},
        {"--limit 0x " + image, "--limit"},
        {"--seed -1 " + image, "--seed"},
        {"--seed 0x10000000000000000 " + image, "--seed"},
        {"--pid 4294967296 " + image, "--pid"},
        {"--uid 1e3 " + image, "--uid"},
        {"--gid ' 1' " + image, "--gid"},
        {"--pid 0X13 " + image, "--pid"},
        {"--entry-arg 0x100000000 " + image, "--entry-arg"},
        {"--request ioctl:-1 " + image, "bad --request"},
        {"--request ioctl:4294967296 " + image, "bad --request"},
        {"--request ioctl:0x " + image, "bad --request"},
        {"--request 'ioctl:1 2' " + image, "bad --request"},
        {"--request type: " + image, "bad --request"},
        {"--request ' ioctl:1' " + image, "bad --request"},
        {"--request 'ioctl: 1' " + image, "bad --request"},
        {"--request ioctl:0X1 " + image, "bad --request"},
        {"--fail KRN_Open=-2147483649 " + image, "bad --fail"},
        {"--fail KRN_Open=0x100000000 " + image, "bad --fail"},
        {"--fail KRN_Open=1@0 " + image, "bad --fail"},
        {"--fail KRN_Open=1@-1 " + image, "bad --fail"},
        {"--fail KRN_Open=0X13 " + image, "bad --fail"},
        {"--fail 'KRN_Open= 1' " + image, "bad --fail"},
        {"--fail 'KRN_Open=1 ' " + image, "bad --fail"},
        {"--fail 'KRN_Open =1' " + image, "bad --fail"},
        {"--fail 'KRN_Open=1@ 2' " + image, "bad --fail"},
        {"--fail +28=1 " + image, "bad --fail"},
        {"--fail 0X1c=1 " + image, "bad --fail"},
        // A key file that was given must be usable; a FIFO must not block.
        {"--es-key " + runFile("missing.key") + " " + image, "cannot open the file"},
        {"--es-key " + runDirectory() + " " + image, "not a regular file"},
        {"--es-key " + fifo + " " + image, "not a regular file"},
        {"--es-key /dev/null " + image, "not a regular file"},
        {"--es-key " + badKey + " " + image, badKey},
        {"--es-key '' " + image, "--es-key"},
    };
    for (const Case &c : cases) {
        Outcome o = krnsim(c.args);
        EXPECT_NE(o.status, 0) << c.args;
        EXPECT_EQ(lines(o.err), 1u) << c.args << ": " << o.err;
        EXPECT_EQ(o.err.rfind("krnsim: ", 0), 0u) << c.args << ": " << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << ": " << o.err;
        EXPECT_EQ(o.out, "") << c.args;
    }
}

// The command streams the console and keeps none of it: 256 MiB of text leave the host as small as
// a short run. (The address sanitizer, if any, gives freed memory back at once, as the host would.)
TEST(KrnsimCli, ConsoleTextIsStreamedNotKept) {
    Outcome o = krnsim(vrdtest::binaryPath("tests/guests/console_flood.elf") + " --limit 16000", "/dev/null",
                       "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0\"; ");
    EXPECT_EQ(o.status, 4) << o.err;
    EXPECT_EQ(o.err, "krnsim: instruction limit reached\n");
    struct rusage usage {};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 128 * 1024) << "kilobytes at most in the command";
}

// An allocation failure that escapes ends the command with its own line and status, not an abort or
// a wrong reason. The bound is found as the smallest address space (to a MiB) in which a small image
// runs: a little above it a 32 MiB segment cannot be held, a little below the 16 MiB heap 0 cannot.
TEST(KrnsimCli, RunningOutOfHostMemoryIsOneLineAndItsStatus) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs an address space without a bound";
#endif
    const std::string small = vrdtest::binaryPath("tests/guests/file_4k.elf");
    const std::string big = vrdtest::binaryPath("tests/guests/file_32m.elf");
    auto under = [](uint64_t kib, const std::string &image) {
        return krnsim(image, runFile("krnsim.out"), "ulimit -v " + std::to_string(kib) + "; ");
    };
    uint64_t fails = 64 << 10, runs = 4 << 20;  // KiB
    ASSERT_EQ(under(runs, small).status, 7) << "the small image runs in 4 GiB";
    while (runs - fails > 1024) {
        const uint64_t mid = (fails + runs) / 2;
        (under(mid, small).status == 7 ? runs : fails) = mid;
    }
    // Below it by half of heap 0 the engine cannot map the heap; above it the loader cannot hold the
    // large segment's bytes.
    for (const Outcome &o : {under(runs - 8192, small), under(runs + 4096, big)}) {
        EXPECT_EQ(o.status, 6) << o.err;
        EXPECT_EQ(o.err, "krnsim: the host ran out of memory (std::bad_alloc); the run is stopped\n");
    }
    EXPECT_NE(krnsim("--help").out.find("6 the host ran out of memory"), std::string::npos);
}

}  // namespace
