// Keeps the engine's buffer of translated code from filling up. The engine empties a full buffer
// on its own in the middle of a run and can crash the host doing it, whatever the buffer's size. So
// the simulator counts what the engine translates and has the buffer emptied between two engine
// runs well before it is full. The engine reports the blocks it translates on the way from one
// block to the next; a block that runs for the first time since the buffer was last emptied (the
// first of a run, or one the host wrote into) counts as translated too.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_set>

namespace krnsim {

class TranslationBudget {
public:
    // The longest instruction seen, a load or store of 14 registers, takes 1.6 KiB of host code;
    // the engine splits a block whose code passes 64 KiB.
    static constexpr uint64_t kMaxCodePerInstruction = 4096;
    static constexpr uint64_t kMaxCodePerBlock = 72 * 1024;

    // For a buffer of `bufferBytes`: it is to be emptied once half of it may be used, since the
    // block that runs when the budget runs out is translated past it.
    void setBuffer(uint32_t bufferBytes) { limit_ = bufferBytes / 2; }

    // The engine translated a block of `instructions` at `address`. True when the buffer is to be
    // emptied before it runs.
    bool translated(uint32_t address, uint32_t instructions);
    // A block at `address` is about to run: true when it is not known as translated since the
    // last reset, so that the engine has just translated it without reporting it.
    bool unreported(uint32_t address);
    // Counts such a block of `instructions`; true as for translated().
    bool add(uint32_t instructions);
    // The host wrote [addr, addr + length): blocks that reach into it are translated anew.
    void forget(uint32_t addr, uint32_t length);
    // The engine's buffer was emptied.
    void reset();

private:
    std::unordered_set<uint32_t> blocks_;  // starts of the blocks translated since the last reset
    std::array<uint32_t, 64> recent_{};    // a few of them, looked at first (0: none)
    uint32_t lowest_ = UINT32_MAX, highest_ = 0;
    uint64_t used_ = 0;   // bytes of host code the translations may take
    uint64_t limit_ = 0;  // used_ at which the buffer is to be emptied
};

}  // namespace krnsim
