// The simulated kernel: performs the calls the process traps into, with queues, timers, heap 0,
// resource routing to host services and guest resource managers, identity and the crypto calls.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/call_contracts.h"
#include "sim/crypto.h"
#include "sim/heap.h"
#include "sim/service.h"
#include "sim/sim_types.h"

namespace krnsim {

class Cpu;

// Guest address space outside the image.
constexpr uint32_t kHeapBase = 0x10000000;
constexpr uint32_t kHeapSize = 0x01000000;      // 16 MiB shared heap
constexpr uint32_t kCallStackBase = 0x7E000000;
constexpr uint32_t kCallStackSize = 0x00010000;
constexpr uint32_t kKernelBase = 0x7F000000;
constexpr uint32_t kKernelSize = 0x00010000;
constexpr uint32_t kExitAddress = kKernelBase;        // main returns here
constexpr uint32_t kCallReturnAddress = kKernelBase + 4;  // host-called functions return here
constexpr uint32_t kExitTrap = 0x3FE;
constexpr uint32_t kCallReturnTrap = 0x3FF;
constexpr uint32_t kRequestRecords = kKernelBase + 0x1000;
constexpr uint32_t kRequestRecordSize = 32;
constexpr uint32_t kMaxRequestsInFlight = 256;

constexpr uint32_t kMaxDescriptors = 32;
constexpr uint32_t kMaxQueues = 8;
constexpr uint32_t kMaxTimers = 8;
constexpr uint32_t kMaxPath = 255;
constexpr uint32_t kMaxResourceManagers = 32;  // paths the process registers
constexpr uint32_t kMaxCipherLength = 64u << 20;  // one KRNC_Encrypt; its result fills guest pages
// Calls kept for calls(): a whole run of the image makes about a hundred.
constexpr size_t kMaxCallRecords = 1u << 16;

class Kernel {
public:
    enum class Outcome { Done, Block, Fault };
    struct Result {
        Outcome outcome = Outcome::Done;
        int32_t value = 0;
        std::string message;  // for Fault
    };

    Kernel(Cpu &cpu, SimConfig &config);

    // Performs call `number` with the arguments the process left in registers and on its stack.
    Result dispatch(uint32_t number);

    // Services
    void mount(const std::string &path, std::shared_ptr<Service> service);
    std::shared_ptr<Service> service(const std::string &path) const;
    void setFileService(std::shared_ptr<Service> service) { fileService_ = std::move(service); }

    // Tests and the CLI
    bool injectFault(uint32_t number, int32_t result, uint32_t nth);
    void onCall(std::function<void(uint32_t, uint32_t)> hook) { hook_ = std::move(hook); }
    void sendRequest(const GuestRequest &request);
    void onReply(std::function<void(const Reply &)> hook) { replyHook_ = std::move(hook); }
    const std::vector<Reply> &replies() const { return replies_; }  // kept as the calls are
    // Requests sent that the process never took from its queue, in-flight ones first.
    std::vector<GuestRequest> undeliveredRequests() const;
    // Calls outside their contract (fixed arguments, one reply per request), every one counted.
    uint64_t contractBreaches() const { return breaches_; }
    // The first kMaxCallRecords calls when SimConfig::recordCalls; callsCut() once later ones came.
    const std::vector<CallRecord> &calls() const { return calls_; }
    bool callsCut() const { return callsCut_; }
    uint64_t now() const { return now_; }
    Heap &heap() { return heap_; }
    Crypto &crypto() { return crypto_; }
    uint32_t threadPriority() const { return priority_; }
    bool timerActive(int32_t id) const;
    size_t openDescriptors() const;

private:
    struct Queue {
        uint32_t storage = 0;
        uint32_t capacity = 0;
        uint32_t head = 0;
        uint32_t count = 0;
    };
    struct Timer {
        int32_t queue = -1;
        uint32_t message = 0;
        uint64_t expiry = 0;
        uint32_t period = 0;
        bool active = false;
    };
    struct Descriptor {
        std::shared_ptr<Service> service;
        int32_t handle = -1;
        std::string path;
    };
    struct InFlight {
        GuestRequest request;
        bool live = false;      // posted and not yet answered
        bool received = false;  // the process took it from its queue
        bool answered = false;  // answered, and the slot not given to another request since
    };
    using Handler = Result (Kernel::*)(const std::vector<uint32_t> &args);
    struct Implementation {
        uint32_t argc;
        Handler handler;
    };

    bool readArgs(uint32_t count, std::vector<uint32_t> &args);
    RequestContext context();
    Descriptor *descriptor(uint32_t fd);
    bool post(int32_t queue, uint32_t message);
    void fireTimers();
    void deliverRequests();
    InFlight *requestAt(uint32_t addr);
    void breach(const ContractBreach &breach);
    void record(CallRecord &&call);
    std::optional<uint64_t> nextTimerExpiry(int32_t queue) const;
    void advanceTo(uint64_t time);
    static Result done(int32_t value) { return {Outcome::Done, value, {}}; }

    // Threads, identity
    Result setThreadPriority(const std::vector<uint32_t> &a);
    Result getProcessId(const std::vector<uint32_t> &a);
    Result getUid(const std::vector<uint32_t> &a);
    Result getGid(const std::vector<uint32_t> &a);
    // Queues, timers
    Result createMessageQueue(const std::vector<uint32_t> &a);
    Result receiveMessage(const std::vector<uint32_t> &a);
    Result sendMessage(const std::vector<uint32_t> &a);
    Result createTimer(const std::vector<uint32_t> &a);
    Result destroyTimer(const std::vector<uint32_t> &a);
    // Heap
    Result alloc(const std::vector<uint32_t> &a);
    Result allocAligned(const std::vector<uint32_t> &a);
    Result free(const std::vector<uint32_t> &a);
    // Resources
    Result registerResourceManager(const std::vector<uint32_t> &a);
    Result open(const std::vector<uint32_t> &a);
    Result close(const std::vector<uint32_t> &a);
    Result read(const std::vector<uint32_t> &a);
    Result write(const std::vector<uint32_t> &a);
    Result seek(const std::vector<uint32_t> &a);
    Result ioctl(const std::vector<uint32_t> &a);
    Result ioctlv(const std::vector<uint32_t> &a);
    Result resourceReply(const std::vector<uint32_t> &a);
    // Crypto
    Result createObject(const std::vector<uint32_t> &a);
    Result deleteObject(const std::vector<uint32_t> &a);
    Result importSecretKey(const std::vector<uint32_t> &a);
    Result encrypt(const std::vector<uint32_t> &a);
    Result generateHash(const std::vector<uint32_t> &a);
    Result generateRand(const std::vector<uint32_t> &a);

    static const std::map<uint32_t, Implementation> &implementations();

    Cpu &cpu_;
    SimConfig &config_;
    Heap heap_;
    Crypto crypto_;
    uint32_t priority_ = 0;
    uint64_t now_ = 0;
    uint64_t wallStart_ = 0;
    std::vector<Queue> queues_;
    std::vector<Timer> timers_;
    std::vector<std::optional<Descriptor>> descriptors_;
    std::map<std::string, std::shared_ptr<Service>> mounts_;
    std::shared_ptr<Service> fileService_;
    std::map<std::string, int32_t> registered_;  // guest resource manager path -> queue
    std::deque<GuestRequest> pending_;
    std::vector<InFlight> inFlight_;
    std::vector<Reply> replies_;
    std::function<void(const Reply &)> replyHook_;
    std::vector<CallRecord> calls_;
    bool callsCut_ = false;
    std::map<uint32_t, uint32_t> callCounts_;
    std::multimap<uint32_t, std::pair<uint32_t, int32_t>> faults_;  // call -> (nth, result)
    std::set<uint32_t> reportedUnimplemented_;
    uint64_t breaches_ = 0;
    std::set<std::string> reportedBreaches_;  // kinds
    std::function<void(uint32_t, uint32_t)> hook_;
};

}  // namespace krnsim
