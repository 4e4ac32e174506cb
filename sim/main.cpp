// krnsim: runs a process image in the device simulator until it is idle or returns.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/simulator.h"

#include "sim/fs_service.h"

namespace {

constexpr int kUndelivered = 5;  // exit status: requests left undelivered

bool parseNumber(const std::string &text, long long &out) {
    if (text.empty()) return false;
    char *end = nullptr;
    out = std::strtoll(text.c_str(), &end, 0);
    return *end == '\0';
}

// "open", "close", "ioctl:N", "type:N"
bool parseRequest(const std::string &text, krnsim::GuestRequest &request) {
    request.label = text;
    long long n = 0;
    if (text == "open") {
        request.type = 1;
        return true;
    }
    if (text == "close") {
        request.type = 2;
        return true;
    }
    if (text.rfind("ioctl:", 0) == 0 && parseNumber(text.substr(6), n) && n >= 0 && n <= 0xFFFFFFFFll) {
        request.type = 6;
        request.ioctl = uint32_t(n);
        return true;
    }
    if (text.rfind("type:", 0) == 0 && parseNumber(text.substr(5), n) && n >= 0 && n <= 0xFFFFFFFFll) {
        request.type = uint32_t(n);
        return true;
    }
    return false;
}

// "CALL=RESULT" or "CALL=RESULT@N"
bool parseFault(const std::string &text, std::string &call, int32_t &result, uint32_t &nth) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    call = text.substr(0, eq);
    std::string rest = text.substr(eq + 1);
    nth = 0;
    size_t at = rest.find('@');
    long long n = 0;
    if (at != std::string::npos) {
        if (!parseNumber(rest.substr(at + 1), n) || n < 1 || n > 0xFFFFFFFFll) return false;
        nth = uint32_t(n);
        rest = rest.substr(0, at);
    }
    if (!parseNumber(rest, n) || n < INT32_MIN || n > 0xFFFFFFFFll) return false;
    result = int32_t(uint32_t(n));
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"krnsim: runs a VRD-X process image in the device simulator"};
    std::string image;
    krnsim::SimConfig config;
    std::vector<std::string> requests, faults;
    bool fsTree = false;
    uint64_t limit = 0;
    app.add_option("image", image, "process image (32-bit big-endian ARM ELF)")->required();
    app.add_option("--pid", config.identity.pid, "process ID (default 19)");
    app.add_option("--uid", config.identity.uid, "user ID");
    app.add_option("--gid", config.identity.gid, "group ID");
    app.add_flag("--realtime", config.realtime, "pace the virtual clock by the wall clock");
    app.add_flag("--trace", config.trace, "print every kernel call with its arguments and result on stderr");
    app.add_option("--request", requests,
                   "send a request to /dev/vrd once the process serves: open, close, ioctl:N, type:N");
    app.add_option("--fail", faults, "make a call return RESULT: CALL=RESULT (every call) or CALL=RESULT@N (the Nth)");
    app.add_option("--seed", config.seed, "seed of the random bytes (default 1)");
    app.add_option("--es-key", config.esKeyFile, "key file of the ticket service");
    app.add_flag("--fs-tree", fsTree, "show the file system tree when the run ends");
    app.add_option("--limit", limit, "stop after this many instructions (0: no limit)");
    app.add_option("--entry-arg", config.entryArgument, "r0 at the process entry (default 0)");
    app.footer("Exit status: 0 when the process is left serving requests, else the process's status;\n"
               "2 bad input, 3 fault of the process, 4 instruction limit reached,\n"
               "5 a --request was never delivered (the run otherwise ended well).");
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
    krnsim::Simulator sim(config);
    for (const std::string &f : faults) {
        std::string call;
        int32_t result = 0;
        uint32_t nth = 0;
        if (!parseFault(f, call, result, nth) || !sim.injectFault(call, result, nth)) {
            std::fprintf(stderr, "krnsim: bad --fail '%s': expected CALL=RESULT[@N] with a known call\n", f.c_str());
            return 2;
        }
    }
    std::vector<krnsim::GuestRequest> parsed;
    for (const std::string &r : requests) {
        krnsim::GuestRequest request;
        if (!parseRequest(r, request)) {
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
