// krnsim: runs a process image in the device simulator until it is idle or returns.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/simulator.h"

#include "sim/fs_service.h"
#include "sim/option_values.h"

namespace {

constexpr int kUndelivered = 5;  // exit status: requests left undelivered
constexpr int kOutOfMemory = 6;  // exit status: the host could not hold what the run needed

// A numeric option of `Value`'s width, in the strict number form; anything else is a bad option.
template <typename Value>
CLI::Option *addNumber(CLI::App &app, const std::string &name, Value &target, const std::string &help) {
    // The callback holds a reference to target, so that variable must outlive app.parse; the ones
    // passed here are locals of main or members of its config. Returning false makes CLI11 throw a
    // ParseError, which main turns into status 2, and target keeps its earlier value.
    CLI::callback_t convert = [&target](const CLI::results_t &values) {
        uint64_t n = 0;
        // The bound comes from Value's own width, so for a 32-bit target 4294967296 is refused
        // instead of being cut to 0 by the cast below.
        if (values.size() != 1 || !krnsim::parseUnsigned(values[0], std::numeric_limits<Value>::max(), n)) return false;
        target = Value(n);
        return true;
    };
    return app.add_option(name, convert, help + " (decimal or 0x hex)")->type_name("UINT");
}

}  // namespace

static int run(int argc, char **argv) {
    CLI::App app{"krnsim: runs a VRD-X process image in the device simulator"};
    std::string image;
    krnsim::SimConfig config;
    std::vector<std::string> requests, faults;
    bool fsTree = false;
    uint64_t limit = 0;
    app.add_option("image", image, "process image (32-bit big-endian ARM ELF)")->required();
    addNumber(app, "--pid", config.identity.pid, "process ID (default 19)");
    addNumber(app, "--uid", config.identity.uid, "user ID");
    addNumber(app, "--gid", config.identity.gid, "group ID");
    app.add_flag("--realtime", config.realtime, "pace the virtual clock by the wall clock");
    app.add_flag("--trace", config.trace, "print every kernel call with its arguments and result on stderr");
    app.add_option("--request", requests,
                   "send a request to /dev/vrd once the process serves: open, close, ioctl:N, type:N");
    app.add_option("--fail", faults, "make a call return RESULT: CALL=RESULT (every call) or CALL=RESULT@N (the Nth)");
    addNumber(app, "--seed", config.seed, "seed of the random bytes (default 1)");
    app.add_option("--es-key", config.esKeyFile, "key file of the ticket service (default: the build's)")
        ->check([](const std::string &file) { return file.empty() ? std::string("a key file, not an empty name") : ""; });
    app.add_flag("--fs-tree", fsTree, "show the file system tree when the run ends");
    addNumber(app, "--limit", limit, "stop after this many instructions (0: no limit)");
    addNumber(app, "--entry-arg", config.entryArgument, "r0 at the process entry (default 0)");
    app.footer("Exit status: 0 when the process is left serving requests, else the process's status;\n"
               "2 bad input, 3 fault of the process, 4 instruction limit reached,\n"
               "5 a --request was never delivered (the run otherwise ended well),\n"
               "6 the host ran out of memory.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "krnsim: %s (see --help)\n", e.what());
        return 2;
    }

    config.echoConsole = true;
    config.recordCalls = false;  // --trace streams the calls; a long run must not grow the host
    config.countInstructions = limit != 0;
    krnsim::Simulator sim(config);
    for (const std::string &f : faults) {
        std::string call;
        int32_t result = 0;
        uint32_t nth = 0;
        if (!krnsim::parseFault(f, call, result, nth) || !sim.injectFault(call, result, nth)) {
            std::fprintf(stderr, "krnsim: bad --fail '%s': expected CALL=RESULT[@N] with a known call\n", f.c_str());
            return 2;
        }
    }
    std::vector<krnsim::GuestRequest> parsed;
    for (const std::string &r : requests) {
        krnsim::GuestRequest request;
        if (!krnsim::parseRequest(r, request)) {
            std::fprintf(stderr, "krnsim: bad --request '%s': expected open, close, ioctl:N or type:N\n", r.c_str());
            return 2;
        }
        parsed.push_back(request);
    }
    std::string error;
    if (!sim.load(image, error)) {
        std::fprintf(stderr, "krnsim: %s\n", error.c_str());
        return 2;
    }
    sim.onReply([](const krnsim::Reply &reply) {
        std::fflush(stdout);
        std::fprintf(stderr, "krnsim: reply to %s on %s: %d\n", reply.request.label.c_str(), reply.request.path.c_str(),
                     reply.result);
    });
    for (const auto &request : parsed) sim.sendRequest(request);

    krnsim::RunResult result = sim.run(limit);
    std::fflush(stdout);
    int status = 0;
    switch (result.state) {
    case krnsim::RunState::Idle:
        std::fprintf(stderr, "krnsim: the process waits for requests; nothing more can arrive\n");
        break;
    case krnsim::RunState::Exited:
        std::fprintf(stderr, "krnsim: the process returned %d\n", result.status);
        status = result.status;
        break;
    case krnsim::RunState::Fault:
        std::fprintf(stderr, "krnsim: fault: %s\n", result.message.c_str());
        status = 3;
        break;
    case krnsim::RunState::Limit:
        std::fprintf(stderr, "krnsim: instruction limit reached\n");
        status = 4;
        break;
    }
    std::vector<krnsim::GuestRequest> undelivered = sim.undeliveredRequests();
    for (const krnsim::GuestRequest &r : undelivered)
        std::fprintf(stderr, "krnsim: request %s to %s was never delivered\n", r.label.c_str(), r.path.c_str());
    if (status == 0 && !undelivered.empty()) status = kUndelivered;
    if (fsTree) {
        auto fs = std::dynamic_pointer_cast<krnsim::FsService>(sim.service("/dev/fs"));
        if (fs) std::fprintf(stderr, "krnsim: file system at the end of the run:\n%s", fs->tree().c_str());
    }
    // The process's status is a signed word; a shell sees its low byte, so a failing status that
    // happens to be a multiple of 256 still exits non-zero.
    if (status != 0 && (status & 0xFF) == 0) return 1;
    return status & 0xFF;
}

// Every holder the image or the process can grow has a bound of its own; an allocation failure that
// escapes all the same ends the run with one line, never an abort.
static int outOfMemory(const char *what) {
    std::fflush(stdout);
    std::fprintf(stderr, "krnsim: the host ran out of memory (%s); the run is stopped\n", what);
    return kOutOfMemory;
}

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &e) {
        return outOfMemory(e.what());
    } catch (const std::length_error &e) {
        return outOfMemory(e.what());
    }
}
