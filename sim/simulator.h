// The device simulator as a library: load the real image, set identity and services, inject faults,
// send requests to paths the process registered, run it, call guest functions, read its memory.
// Used by the krnsim command and by the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/guest_memory.h"
#include "sim/service.h"

namespace krnsim {

class Cpu;
class Kernel;
class ElfImage;

struct SimConfig {
    Requester identity{19, 0x1000, 0x0001};
    bool realtime = false;   // pace virtual time by the wall clock
    bool trace = false;      // every kernel call with arguments and result, on stderr
    uint64_t seed = 1;       // random bytes of KRNC_GenerateRand are repeatable from this seed
    bool echoConsole = false;  // also copy the guest console to stdout as it is written
    std::string esKeyFile;   // the ticket service's key file ("" = the build's default)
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

class Simulator {
public:
    explicit Simulator(SimConfig config = {});
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Loads a 32-bit big-endian ARM executable; false with a message when it is not one.
    bool load(const std::string &elfPath, std::string &error);

    SimConfig &config() { return config_; }
    void setIdentity(uint32_t pid, uint32_t uid, uint32_t gid);

    // Replaces (or adds) the host service behind a device path such as "/dev/fs" or "/dev/es".
    void mount(const std::string &path, std::shared_ptr<Service> service);
    std::shared_ptr<Service> service(const std::string &path) const;
    // The service that owns every other absolute path (files and directories): "/dev/fs"'s.
    void setFileService(std::shared_ptr<Service> service);

    // Makes the nth call (1-based; 0 = every call) of a kernel or crypto call return `result`
    // without performing it. `call` is a name ("KRN_Open") or a number.
    bool injectFault(const std::string &call, int32_t result, uint32_t nth = 0);
    // Runs `hook` whenever the process makes call `number`, before the call is performed
    // (e.g. to send a request while a test step runs).
    void onCall(std::function<void(uint32_t number, uint32_t count)> hook);

    // Queues a request; it is delivered once the process waits on the queue of the path.
    void sendRequest(const GuestRequest &request);
    const std::vector<Reply> &replies() const;
    // Runs `hook` for each reply as the process gives it.
    void onReply(std::function<void(const Reply &)> hook);

    // Runs the process from its entry (first time) or from where it waits, until it is idle,
    // returns, faults or `maxInstructions` (0 = no limit) have run.
    RunResult run(uint64_t maxInstructions = 0);

    // Calls a guest function by symbol (or address) with word arguments (past the fourth on the
    // stack) on a stack of its own; returns r0 (and r1 in `high` if given).
    std::optional<int32_t> call(const std::string &symbol, const std::vector<uint32_t> &args,
                                std::string *error = nullptr, uint32_t *r1 = nullptr);
    std::optional<int32_t> callAddress(uint32_t address, const std::vector<uint32_t> &args,
                                       std::string *error = nullptr, uint32_t *r1 = nullptr);

    std::optional<uint32_t> symbol(const std::string &name) const;
    std::optional<uint32_t> symbolSize(const std::string &name) const;
    uint32_t entry() const;
    GuestMemory &memory();

    // Guest heap 0, for tests that need a block the way the process would get one.
    uint32_t allocShared(uint32_t size, uint32_t alignment = 32);

    const std::string &console() const;
    void clearConsole();
    const std::vector<CallRecord> &calls() const;
    uint64_t now() const;  // virtual microseconds

    Kernel &kernel();
    Cpu &cpu();

private:
    struct State;
    void installDefaultServices();
    RunResult execute(uint32_t pc, bool thumb, uint64_t maxInstructions, uint32_t returnAddress);

    SimConfig config_;
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<State> state_;
    std::unique_ptr<ElfImage> image_;
    std::unique_ptr<Kernel> kernel_;
    bool started_ = false;
    RunResult finished_;
};

}  // namespace krnsim
