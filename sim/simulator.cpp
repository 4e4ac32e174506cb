#include "sim/simulator.h"

#include <algorithm>
#include <cstdio>

#include <openssl/crypto.h>

#include "sim/call_table.h"
#include "sim/hex.h"
#include "sim/cpu.h"
#include "sim/elf_image.h"
#include "sim/kernel.h"

#include "sim/es_service.h"
#include "sim/fs_service.h"

namespace krnsim {

struct Simulator::State {
    std::string console;      // the start of the console text, at most config.keepConsole bytes
    bool consoleCut = false;  // text past keepConsole came and was not kept
    bool parked = false;      // the process waits inside a call, at `resumePc`
    // Bit 0 holds the instruction set, as in an ARM branch target: 0x8001 means resume at 0x8000
    // in Thumb, 0x8000 means ARM.
    uint32_t resumePc = 0;
    uint64_t scramble = 0;    // generator of the values a call leaves in the registers it need not keep
};

namespace {

// splitmix64: a small repeatable generator.
uint64_t nextRandom(uint64_t &state) {
    // The step is odd, so the state passes through all 2^64 values before it repeats; the lines
    // below mix a copy of it.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

Simulator::Simulator(SimConfig config)
    : config_(std::move(config)), cpu_(std::make_unique<Cpu>(config_.translationBuffer, config_.countInstructions)),
      state_(std::make_unique<State>()) {
    state_->scramble = config_.seed ^ 0x5CA7B1E5C0FFEE00ull;
    kernel_ = std::make_unique<Kernel>(*cpu_, config_);
    cpu_->setConsole([this](const std::string &text) {
        keepConsole(text);
        if (config_.echoConsole) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        }
    });
}

// Defined here, where Cpu, Kernel, ElfImage and State are complete types; in the header the
// unique_ptr members could not delete them.
Simulator::~Simulator() = default;

void Simulator::keepConsole(const std::string &text) {
    std::string &kept = state_->console;
    const size_t room = config_.keepConsole - std::min<size_t>(kept.size(), config_.keepConsole);
    kept.append(text, 0, room);
    if (text.size() > room && config_.keepConsole != 0 && !state_->consoleCut) {
        state_->consoleCut = true;
        std::fprintf(stderr, "krnsim: the console text passed %u bytes; only its start is kept\n", config_.keepConsole);
    }
}

// Set this before load(): the default file service is constructed there from the uid and gid held
// at that moment.
void Simulator::setIdentity(uint32_t pid, uint32_t uid, uint32_t gid) { config_.identity = {pid, uid, gid}; }

bool Simulator::load(const std::string &elfPath, std::string &error) {
    if (!cpu_->ready(error)) return false;
    // The file is checked in full before the engine maps anything.
    image_ = std::make_unique<ElfImage>();
    if (!image_->read(elfPath, error)) return false;
    GuestMemory &mem = cpu_->memory();
    for (const Segment &s : image_->segments()) {
        if (!mem.map(s.vaddr, s.memSize, "image") || !mem.write(s.vaddr, s.bytes.data(), uint32_t(s.bytes.size()))) {
            error = elfPath + ": segment at " + hexAddress(s.vaddr) + " cannot be placed in the device's address space";
            return false;
        }
    }
    if (!mem.map(kHeapBase, kHeapSize, "heap 0") || !mem.map(kCallStackBase, kCallStackSize, "call stack") ||
        !mem.map(kKernelBase, kKernelSize, "kernel")) {
        error = elfPath + ": the image overlaps the simulator's own memory";
        return false;
    }
    mem.writeU32(kExitAddress, trapWord(kExitTrap));
    mem.writeU32(kCallReturnAddress, trapWord(kCallReturnTrap));
    return installDefaultServices(error);
}

// Fills in defaults for paths without a service, so one mounted before load() stays in place. A
// caller that mounts its own "/dev/fs" also has to call setFileService(), since that is done here
// for the default alone.
bool Simulator::installDefaultServices(std::string &error) {
    if (!kernel_->service("/dev/fs")) {
        auto fs = std::make_shared<FsService>(config_.identity.uid, uint16_t(config_.identity.gid));
        kernel_->mount("/dev/fs", fs);
        kernel_->setFileService(fs);
    }
    if (!kernel_->service("/dev/es")) {
        // A key file that was asked for must be usable; without one the build's default is tried,
        // and the service runs without a key when that fails.
        const bool given = !config_.esKeyFile.empty();
        std::string keyFile = config_.esKeyFile;
#ifdef KRNSIM_DEFAULT_ES_KEY_FILE
        if (!given) keyFile = KRNSIM_DEFAULT_ES_KEY_FILE;
#endif
        std::optional<std::array<uint8_t, 16>> key;
        if (!keyFile.empty()) {
            std::string why;
            key = EsService::loadKeyFile(keyFile, why);
            if (!key && given) {
                error = "ticket service key: " + why;
                return false;
            }
            if (!key) std::fprintf(stderr, "krnsim: no ticket service key (%s); stream keys will fail\n", why.c_str());
        }
        kernel_->mount("/dev/es", std::make_shared<EsService>(key));
        // A plain memset on an object about to go out of scope may be optimised away;
        // OPENSSL_cleanse is made not to be.
        if (key) OPENSSL_cleanse(key->data(), key->size());  // the service keeps its own copy
    }
    return true;
}

void Simulator::mount(const std::string &path, std::shared_ptr<Service> service) {
    kernel_->mount(path, std::move(service));
}

std::shared_ptr<Service> Simulator::service(const std::string &path) const { return kernel_->service(path); }

void Simulator::setFileService(std::shared_ptr<Service> service) { kernel_->setFileService(std::move(service)); }

bool Simulator::injectFault(const std::string &call, int32_t result, uint32_t nth) {
    auto number = callNumber(call);
    return number && kernel_->injectFault(*number, result, nth);
}

void Simulator::onCall(std::function<void(uint32_t, uint32_t)> hook) { kernel_->onCall(std::move(hook)); }

void Simulator::sendRequest(const GuestRequest &request) { kernel_->sendRequest(request); }

const std::vector<Reply> &Simulator::replies() const { return kernel_->replies(); }

void Simulator::onReply(std::function<void(const Reply &)> hook) { kernel_->onReply(std::move(hook)); }

std::vector<GuestRequest> Simulator::undeliveredRequests() const { return kernel_->undeliveredRequests(); }

uint64_t Simulator::contractBreaches() const { return kernel_->contractBreaches(); }

// As the device leaves them after a call: r1-r3, r12 and the condition flags hold values of its own,
// never the ones they held, so code that keeps anything there across a call fails here too.
void Simulator::overwriteCallerSaved() {
    for (int r : {1, 2, 3, 12}) {
        uint32_t change = uint32_t(nextRandom(state_->scramble)) | 1u;  // a non-zero change
        cpu_->setReg(r, cpu_->reg(r) ^ change);
    }
    // The remainder plus 1 lies in 1 to 15, so at least one of the four flags flips: a remainder
    // of 4 gives 5, or 0x50000000, which flips Z and V.
    uint32_t flagsChange = uint32_t(nextRandom(state_->scramble) % 15 + 1) << 28;  // N, Z, C, V
    cpu_->setCpsr(cpu_->cpsr() ^ flagsChange);
}

// Alternates between the CPU and the kernel until the code returns to `returnAddress`, blocks,
// faults or uses up the budget. Blocking and the budget set `parked` so that the code can go on
// later; a return or a fault leaves it as the caller had it.
RunResult Simulator::execute(uint32_t pc, bool thumb, uint64_t maxInstructions, uint32_t returnAddress) {
    RunResult result;
    // One budget for the whole run, kernel calls and all.
    const uint64_t end = budgetEnd(cpu_->executed(), maxInstructions);
    for (;;) {
        // Without this check a budget used up exactly would pass 0 to the CPU below, which stands
        // for no limit there.
        if (end != 0 && cpu_->executed() >= end) {  // used up by the time a call returned
            cpu_->setReg(15, pc | (thumb ? 1 : 0));
            result.state = RunState::Limit;
            state_->parked = true;
            state_->resumePc = pc | (thumb ? 1 : 0);
            return result;
        }
        CpuStop stop = cpu_->run(pc, thumb, end ? end - cpu_->executed() : 0);
        if (stop.kind == StopKind::Limit) {
            result.state = RunState::Limit;
            state_->parked = true;
            // Thumb is asked of the CPU, since the code may have switched instruction sets after
            // it started with `thumb`.
            state_->resumePc = stop.pc | (cpu_->thumb() ? 1 : 0);
            return result;
        }
        if (stop.kind == StopKind::Fault) {
            result.state = RunState::Fault;
            result.message = stop.message + " (pc " + hexAddress(stop.pc) + ")";
            return result;
        }
        uint32_t number = trapNumber(stop.trapWord);
        // Checked before the call range, so the trap at the return address ends the run and is not
        // looked up as a kernel call.
        if (stop.pc == returnAddress) {
            result.state = RunState::Exited;
            result.status = int32_t(cpu_->reg(0));
            return result;
        }
        if (number >= kCallCount) {
            result.state = RunState::Fault;
            result.message = "trap " + hexAddress(number) + " is no kernel call (pc " + hexAddress(stop.pc) + ")";
            return result;
        }
        Kernel::Result call = kernel_->dispatch(number);
        if (call.outcome == Kernel::Outcome::Block) {
            result.state = RunState::Idle;
            state_->parked = true;
            // Parks on the trap itself, not after it, and skips the register changes below: the
            // next run() hits the same trap and makes the same call again, by which time a request
            // may have been queued.
            state_->resumePc = stop.pc;
            return result;
        }
        if (call.outcome == Kernel::Outcome::Fault) {
            result.state = RunState::Fault;
            result.message = call.message + " (pc " + hexAddress(stop.pc) + ")";
            return result;
        }
        cpu_->setReg(0, uint32_t(call.value));
        overwriteCallerSaved();
        pc = stop.pc + 4;  // the stub's return, in ARM state
        thumb = false;
    }
}

RunResult Simulator::run(uint64_t maxInstructions) {
    if (!image_) return RunResult{RunState::Fault, 0, "no image loaded"};
    uint32_t pc;
    bool thumb;
    if (!started_) {
        started_ = true;
        cpu_->setReg(0, config_.entryArgument);  // entry argument
        cpu_->setReg(14, kExitAddress);     // main's return reaches the simulator
        cpu_->setReg(13, 0);                // the entry sets its own stack
        pc = image_->entry();
        thumb = false;
    } else if (state_->parked) {
        pc = state_->resumePc & ~1u;
        thumb = (state_->resumePc & 1) != 0;
    } else {
        // A process that returned or faulted does not start again; later calls get its final
        // result.
        return RunResult{finished_.state, finished_.status, finished_.message};
    }
    state_->parked = false;
    RunResult result = execute(pc, thumb, maxInstructions, kExitAddress);
    // Idle and Limit are left out, because those runs can be resumed.
    if (result.state == RunState::Exited || result.state == RunState::Fault) finished_ = result;
    return result;
}

std::optional<int32_t> Simulator::call(const std::string &name, const std::vector<uint32_t> &args,
                                       std::string *error, uint32_t *r1) {
    auto address = symbol(name);
    if (!address) {
        if (error) *error = "no symbol " + name;
        return std::nullopt;
    }
    return callAddress(*address, args, error, r1);
}

// Borrows the CPU for one function: registers, flags and the parked state are saved, the function
// runs on the separate call stack without an instruction limit, and what was saved is put back
// whether it succeeded or not. Bit 0 of the address selects Thumb. Guest memory the function
// changed stays changed.
std::optional<int32_t> Simulator::callAddress(uint32_t address, const std::vector<uint32_t> &args,
                                              std::string *error, uint32_t *r1) {
    if (!image_) {
        if (error) *error = "no image loaded";
        return std::nullopt;
    }
    // The process's registers are kept aside and put back afterwards.
    uint32_t saved[16];
    for (int i = 0; i < 16; ++i) saved[i] = cpu_->reg(i);
    uint32_t savedCpsr = cpu_->cpsr();
    bool savedParked = state_->parked;
    uint32_t savedResume = state_->resumePc;

    uint32_t stackWords = args.size() > 4 ? uint32_t(args.size() - 4) : 0;
    // The AAPCS wants sp on an 8-byte boundary at a call. With a stack top that is a multiple of
    // 8, five arguments need one word, rounding down makes that 8 bytes, and the fifth argument
    // lies at sp itself.
    uint32_t sp = (kCallStackBase + kCallStackSize - 4 * stackWords) & ~7u;
    for (uint32_t i = 0; i < stackWords; ++i) cpu_->memory().writeU32(sp + 4 * i, args[4 + i]);
    for (int i = 0; i < 4; ++i) cpu_->setReg(i, i < int(args.size()) ? args[size_t(i)] : 0);
    cpu_->setReg(13, sp);
    cpu_->setReg(14, kCallReturnAddress);
    RunResult result = execute(address & ~1u, (address & 1) != 0, 0, kCallReturnAddress);
    // Read before the registers are put back, which overwrites r0 and r1.
    uint32_t r0 = cpu_->reg(0), high = cpu_->reg(1);

    for (int i = 0; i < 16; ++i) cpu_->setReg(i, saved[i]);
    cpu_->setCpsr(savedCpsr);  // after pc, whose write sets the instruction set from its bit 0
    // execute() parks when the function blocks; without this the next run() would resume inside
    // that function instead of in the process.
    state_->parked = savedParked;
    state_->resumePc = savedResume;
    if (result.state != RunState::Exited) {
        if (error)
            *error = result.state == RunState::Idle ? "the function waits for a message that never comes"
                                                    : result.message;
        return std::nullopt;
    }
    // Set on success alone; after a failure the caller's variable keeps its value.
    if (r1) *r1 = high;
    return int32_t(r0);
}

std::optional<uint32_t> Simulator::symbol(const std::string &name) const {
    auto sym = image_ ? image_->symbol(name) : std::nullopt;
    return sym ? std::optional<uint32_t>(sym->value) : std::nullopt;
}

std::optional<uint32_t> Simulator::symbolSize(const std::string &name) const {
    auto sym = image_ ? image_->symbol(name) : std::nullopt;
    return sym ? std::optional<uint32_t>(sym->size) : std::nullopt;
}

uint32_t Simulator::entry() const { return image_ ? image_->entry() : 0; }
GuestMemory &Simulator::memory() { return cpu_->memory(); }
uint32_t Simulator::allocShared(uint32_t size, uint32_t alignment) { return kernel_->heap().alloc(size, alignment); }
const std::string &Simulator::console() const { return state_->console; }
bool Simulator::consoleCut() const { return state_->consoleCut; }
void Simulator::clearConsole() {
    state_->console.clear();
    state_->consoleCut = false;
}
const std::vector<CallRecord> &Simulator::calls() const { return kernel_->calls(); }
bool Simulator::callsCut() const { return kernel_->callsCut(); }
uint64_t Simulator::now() const { return kernel_->now(); }
Kernel &Simulator::kernel() { return *kernel_; }
Cpu &Simulator::cpu() { return *cpu_; }

}  // namespace krnsim
