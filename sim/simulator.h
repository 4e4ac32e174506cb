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
#include "sim/sim_types.h"

namespace krnsim {

class Cpu;
class Kernel;
class ElfImage;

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
    // The requests sent that the process has not taken from its queue (yet).
    std::vector<GuestRequest> undeliveredRequests() const;
    // Calls made outside their contract: fixed arguments off their values, a reply to a request
    // that is not in flight. Each kind is reported once on stderr; every one is counted.
    uint64_t contractBreaches() const;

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

    // The console text kept (SimConfig::keepConsole; none by default): its first keepConsole bytes.
    // Past them the text is no longer kept, and consoleCut() tells so.
    const std::string &console() const;
    bool consoleCut() const;
    void clearConsole();
    // The calls the process made (SimConfig::recordCalls): the first kMaxCallRecords, and
    // callsCut() once later ones were not kept.
    const std::vector<CallRecord> &calls() const;
    bool callsCut() const;
    uint64_t now() const;  // virtual microseconds

    Kernel &kernel();
    Cpu &cpu();

private:
    struct State;
    bool installDefaultServices(std::string &error);
    RunResult execute(uint32_t pc, bool thumb, uint64_t maxInstructions, uint32_t returnAddress);
    void overwriteCallerSaved();
    void keepConsole(const std::string &text);

    SimConfig config_;
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<State> state_;
    std::unique_ptr<ElfImage> image_;
    std::unique_ptr<Kernel> kernel_;
    bool started_ = false;
    RunResult finished_;
};

}  // namespace krnsim
