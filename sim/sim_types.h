// The types the simulator's facade and its kernel share: run settings, requests to the process,
// its replies, how a run ended, and the record of a kernel call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/service.h"

namespace krnsim {

// Bytes of console text a caller that keeps it (the tests) is given: far more than any whole run prints.
constexpr uint32_t kKeptConsoleBytes = 16u << 20;

struct SimConfig {
    Requester identity{19, 0x1000, 0x0001};
    bool realtime = false;   // pace virtual time by the wall clock
    bool trace = false;      // every kernel call with arguments and result, on stderr
    uint64_t seed = 1;       // random bytes of KRNC_GenerateRand are repeatable from this seed
    bool echoConsole = false;  // also copy the guest console to stdout as it is written
    uint32_t keepConsole = 0;  // console() keeps the first this many bytes of the console text (0: none)
    std::string esKeyFile;   // the ticket service's key file ("" = the build's default); load() refuses an unusable one
    uint32_t entryArgument = 0;  // r0 at the process entry
    bool recordCalls = true;  // keep the kernel calls and replies for calls() and replies() (the CLI does not)
    // Count instructions from the start, for Cpu::executed(); else from the first run with a budget
    // (the CLI does so without --limit: runs are faster uncounted).
    bool countInstructions = true;
    uint32_t translationBuffer = 0;  // bytes of the engine's buffer of translated code (0: the engine's default)
};

// A request to a path the process registered (e.g. "/dev/vrd").
struct GuestRequest {
    uint32_t type = 0;       // 1 open, 2 close, 6 ioctl, or any raw type
    uint32_t ioctl = 0;      // ioctl number, for type 6
    std::string path = "/dev/vrd";
    std::string label;       // how the CLI shows it ("open", "ioctl:1", ...)
};

struct Reply {
    GuestRequest request;
    int32_t result = 0;
};

enum class RunState {
    Idle,       // the process waits and nothing more can arrive
    Exited,     // the process (or a called function) returned
    Fault,      // the process did something the device would not survive
    Limit,      // the instruction budget ran out
};

struct RunResult {
    RunState state = RunState::Idle;
    int32_t status = 0;      // main's return value when Exited
    std::string message;     // what happened, for Fault
};

// One kernel call as the process made it.
struct CallRecord {
    uint32_t number = 0;
    std::vector<uint32_t> args;
    int32_t result = 0;
    uint64_t time = 0;       // virtual microseconds
    bool injected = false;   // the result came from a fault injection
};

}  // namespace krnsim
