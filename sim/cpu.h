// The emulated ARM926 core (Unicorn, big-endian BE32). It runs guest code until a kernel trap,
// a return to a host address, a fault or an instruction budget stops it. Semihosting console
// output is handled on the spot; everything else is the caller's to act on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/guest_memory.h"
#include "sim/translation_budget.h"

struct uc_struct;
struct uc_tb;

namespace krnsim {

// Bytes of the engine's buffer of translated code when none is asked for. The budget lets half of
// it fill, twice what the image's default run counts (12 MiB); a run long enough to empty it once
// keeps all of it resident.
constexpr uint32_t kDefaultTranslationBuffer = 64u << 20;

// The trap word of kernel call n; n above the call range marks host return points.
constexpr uint32_t trapWord(uint32_t n) { return 0xE6000010u | (n << 5); }
constexpr bool isTrapWord(uint32_t word) { return (word & 0xFFF0001Fu) == 0xE6000010u; }
constexpr uint32_t trapNumber(uint32_t word) { return (word >> 5) & 0x7FFFu; }

// The executed count at which a budget of `n` instructions from `executed` ends (0: no budget).
// It saturates: a budget past the counter's range does not end.
constexpr uint64_t budgetEnd(uint64_t executed, uint64_t n) {
    return n == 0 ? 0 : n > UINT64_MAX - executed ? UINT64_MAX : executed + n;
}

enum class StopKind {
    Trap,       // a trap word at pc (kernel call or host return point)
    Fault,      // bad memory access or instruction
    Limit,      // instruction budget used up
};

struct CpuStop {
    StopKind kind = StopKind::Trap;
    uint32_t pc = 0;
    uint32_t trapWord = 0;   // for Trap
    std::string message;     // for Fault
};

class Cpu {
public:
    // `translationBuffer`: bytes of the engine's buffer of translated code (0: the default).
    // `countAll`: count instructions from the start; else counting starts with the first run that
    // has a budget, and the runs before it are faster (a call on every instruction is the
    // engine's costliest hook).
    explicit Cpu(uint32_t translationBuffer = 0, bool countAll = true);
    ~Cpu();
    Cpu(const Cpu &) = delete;
    Cpu &operator=(const Cpu &) = delete;

    // False (with a message) if the engine could not be created or does not behave as a
    // big-endian ARM926 with working traps that reports the blocks it translates.
    bool ready(std::string &error) const;
    GuestMemory &memory() { return *memory_; }

    uint32_t reg(int index) const;  // r0..r15
    void setReg(int index, uint32_t value);
    uint32_t cpsr() const;
    void setCpsr(uint32_t value);  // not from inside a hook
    bool thumb() const;

    // Runs from `pc` (ARM or Thumb as `thumb` says) until a stop; at most `maxInstructions`
    // instructions when it is not 0.
    CpuStop run(uint32_t pc, bool thumb, uint64_t maxInstructions = 0);
    // Instructions run so far, over all runs since counting started.
    uint64_t executed() const { return executed_; }
    // Times the translation buffer was emptied between two engine runs.
    uint64_t buffersEmptied() const { return buffersEmptied_; }

    // Where SYS_WRITE0 text goes.
    void setConsole(std::function<void(const std::string &)> sink) { console_ = std::move(sink); }

private:
    // Checks a big-endian load, traps and the engine's reports of its blocks on a scratch mapping.
    bool selfTest(std::string &error);

    static void onInterrupt(uc_struct *uc, uint32_t number, void *self);
    static bool onInvalidInstruction(uc_struct *uc, void *self);
    static bool onBadMemory(uc_struct *uc, int type, uint64_t address, int size, int64_t value, void *self);
    static void onInstruction(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    static void onTranslated(uc_struct *uc, uc_tb *block, uc_tb *previous, void *self);
    // One engine run from pc, emptying the translation buffer on the way where the budget says;
    // returns the engine's uc_err.
    int emulate(uint32_t pc, bool thumb);
    void semihost();
    void startCounting();
    void emptyTranslationBuffer();  // the engine's translations, and the budget's count of them
    std::string thumbInstruction(uint32_t pc) const;  // the halfword(s) at pc, for a message
    uint32_t faultPc(uint32_t pc) const;              // the instruction a fault at pc stopped

    uc_struct *uc_ = nullptr;
    std::unique_ptr<GuestMemory> memory_;
    std::string error_;
    std::function<void(const std::string &)> console_;
    bool trapped_ = false;
    std::string fault_;
    bool fetchFault_ = false;  // fault_ is an instruction fetch's
    bool counting_ = false;
    uint64_t executed_ = 0;
    uint64_t budgetEnd_ = 0;   // executed_ at which the current run stops; 0 = no budget
    bool budgetUsed_ = false;
    uint64_t stopAt_ = 0;      // executed_ at which the engine stops: the budget's end
    bool flushDue_ = false;    // the engine stopped to have its translation buffer emptied
    uint64_t buffersEmptied_ = 0;
    TranslationBudget translations_;
};

}  // namespace krnsim
