// krnsim_bench: how fast the simulator runs the image, next to the host's own AES, and how deep the
// process's stack goes; with --krnsim, also the krnsim command's default run as a whole process next
// to its --help. Every figure is the median of several runs.
//   krnsim_bench IMAGE [--runs R] [--requests N] [--krnsim PATH]
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/option_values.h"
#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kAesBytes = 64 * 1024;
constexpr int kAesRepeats = 50;  // encryptions per AES sample, for a stable figure

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename F>
double microseconds(F &&work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string &message) {
    std::fprintf(stderr, "krnsim_bench: %s\n", message.c_str());
    std::exit(1);
}

struct RunFigures {
    double us = 0;
    uint32_t stackHighWater = 0;
    uint32_t stackSize = 0;
};

// The stack is zero when the image is loaded and grows down from its end: the lowest non-zero byte
// marks the deepest point the run reached.
void measureStack(krnsim::Simulator &sim, RunFigures &figures) {
    auto base = sim.symbol("_initStack");
    auto size = sim.symbolSize("_initStack");
    std::vector<uint8_t> bytes;
    if (!base || !size || !sim.memory().readBytes(*base, *size, bytes)) fail("the image has no readable _initStack");
    auto used = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
    figures.stackHighWater = uint32_t(bytes.end() - used);
    figures.stackSize = *size;
}

// One whole run from a fresh simulator: load, boot, the timer sequence, then `requests` ioctl 1
// requests once the process serves, until it waits with nothing more to come.
RunFigures runImage(const std::string &image, uint32_t requests) {
    RunFigures figures;
    krnsim::SimConfig config;
    config.recordCalls = false;  // as the krnsim command runs it, but for the console text it looks up
    config.countInstructions = false;
    config.keepConsole = krnsim::kKeptConsoleBytes;
    std::string error;
    std::vector<int32_t> replies;
    krnsim::RunResult result;
    std::unique_ptr<krnsim::Simulator> sim;
    figures.us = microseconds([&] {
        sim = std::make_unique<krnsim::Simulator>(config);
        if (!sim->load(image, error)) fail(error);
        sim->onReply([&replies](const krnsim::Reply &reply) { replies.push_back(reply.result); });
        for (uint32_t i = 0; i < requests; ++i) {
            krnsim::GuestRequest request;
            krnsim::parseRequest("ioctl:1", request);
            sim->sendRequest(request);
        }
        result = sim->run();
    });
    if (result.state != krnsim::RunState::Idle) fail("the run did not end waiting for requests: " + result.message);
    if (sim->console().find("Waiting for request") == std::string::npos) fail("the run never waited for requests");
    if (replies.size() != requests)
        fail("expected " + std::to_string(requests) + " replies, got " + std::to_string(replies.size()));
    for (int32_t reply : replies)
        if (reply != 0) fail("ioctl 1 answered " + std::to_string(reply));
    measureStack(*sim, figures);
    return figures;
}

// One AES-128-CBC encryption of 64 KiB through OpenSSL's EVP interface, in microseconds.
double bareAes() {
    static std::vector<uint8_t> in(kAesBytes, 0x5a), out(kAesBytes + 16);
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t iv[16] = {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx) fail("no cipher context");
    double us = microseconds([&] {
        for (int i = 0; i < kAesRepeats; ++i) {
            int length = 0;
            if (EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) != 1 ||
                EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
                EVP_EncryptUpdate(ctx, out.data(), &length, in.data(), int(in.size())) != 1 ||
                EVP_EncryptFinal_ex(ctx, out.data() + length, &length) != 1)
                fail("AES-128-CBC failed");
        }
    });
    EVP_CIPHER_CTX_free(ctx);
    return us / kAesRepeats;
}

struct ProcessFigures {
    double us = 0;
    long maxRssKb = 0;
};

// One run of `argv` as a process of its own, its output to /dev/null: wall time and maximum RSS.
ProcessFigures runProcess(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ProcessFigures figures;
    int status = 0;
    struct rusage usage {};
    figures.us = microseconds([&] {
        pid_t pid = 0;
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) fail("cannot run " + argv[0]);
        if (wait4(pid, &status, 0, &usage) != pid) fail("lost " + argv[0]);
    });
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(argv[0] + " " + argv[1] + " did not exit with 0");
    figures.maxRssKb = usage.ru_maxrss;
    return figures;
}

bool parseCount(const char *text, uint32_t &out) {
    uint64_t n = 0;
    if (!krnsim::parseUnsigned(text, 100000, n) || n < 1) return false;
    out = uint32_t(n);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string usage = "usage: krnsim_bench IMAGE [--runs R] [--requests N] [--krnsim PATH]";
    std::string image, krnsim;
    uint32_t runs = 9, requests = 50;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        uint32_t *count = arg == "--runs" ? &runs : arg == "--requests" ? &requests : nullptr;
        if (count) {
            if (i + 1 >= argc || !parseCount(argv[++i], *count)) fail(arg + " needs a count from 1 to 100000");
        } else if (arg == "--krnsim" && i + 1 < argc) {
            krnsim = argv[++i];
        } else if (image.empty() && arg.rfind("--", 0) != 0) {
            image = arg;
        } else {
            fail(usage);
        }
    }
    if (image.empty()) fail(usage);

    std::vector<double> plain, loaded, aes, process, help, rss;
    std::vector<double> stack;
    uint32_t stackSize = 0;
    runImage(image, 0);  // warm the host's caches and the files
    if (!krnsim.empty()) runProcess({krnsim, image});
    for (uint32_t r = 0; r < runs; ++r) {
        RunFigures none = runImage(image, 0);
        plain.push_back(none.us);
        stack.push_back(none.stackHighWater);
        stackSize = none.stackSize;
        loaded.push_back(runImage(image, requests).us);
        aes.push_back(bareAes());
        if (krnsim.empty()) continue;
        ProcessFigures whole = runProcess({krnsim, image});
        process.push_back(whole.us);
        rss.push_back(double(whole.maxRssKb));
        help.push_back(runProcess({krnsim, "--help"}).us);
    }
    double run = median(plain), ioctl = (median(loaded) - run) / requests, bare = median(aes);

    std::printf("median of %u runs\n", runs);
    std::printf("default run, boot to \"Waiting for request\": %.1f ms\n", run / 1000);
    std::printf("one ioctl 1 round trip (%u requests):      %.1f us\n", requests, ioctl);
    std::printf("host bare AES-128-CBC of 64 KiB:            %.1f us\n", bare);
    std::printf("ioctl 1 / bare AES:                         %.2f\n", ioctl / bare);
    std::printf("_initStack high-water mark:                 %.0f bytes of %u\n", median(stack), stackSize);
    if (krnsim.empty()) return 0;
    std::printf("krnsim IMAGE as a process:                  %.1f ms, %.0f MB max RSS\n", median(process) / 1000,
                median(rss) / 1024);
    std::printf("krnsim --help as a process:                 %.1f ms\n", median(help) / 1000);
    std::printf("krnsim IMAGE / krnsim --help:               %.2f\n", median(process) / median(help));
    return 0;
}
