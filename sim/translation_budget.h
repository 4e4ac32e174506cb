// Keeps the engine's buffer of translated code from filling up. The engine empties a full buffer
// on its own in the middle of a run and can crash the host doing it, whatever the buffer's size. So
// the simulator counts what the engine translates and has the buffer emptied between two engine
// runs well before it is full. The engine reports each block it translates on the way from the
// block that ran before it, so not the first block it ever runs: that one is counted up front (the
// engine's start-up check in Cpu runs it to its end, and fails when the blocks after it go
// unreported).
#pragma once

#include <cstdint>

namespace krnsim {

class TranslationBudget {
public:
    // The longest instruction seen, a load or store of 13 registers, takes 1.6 KiB of host code;
    // the engine splits a block whose code passes 64 KiB.
    static constexpr uint64_t kMaxCodePerInstruction = 4096;
    static constexpr uint64_t kMaxCodePerBlock = 72 * 1024;

    // For a buffer of `bufferBytes`: it is to be emptied once half of it may be used, since the
    // block that runs when the budget runs out is translated past it.
    void setBuffer(uint32_t bufferBytes) { limit_ = bufferBytes / 2; }

    // The engine reported a block of `instructions`. True when the buffer is to be emptied before
    // the block runs.
    bool translated(uint32_t instructions);
    // The engine's buffer was emptied.
    void reset() { used_ = 0; }
    // Blocks reported so far, over all resets.
    uint64_t reported() const { return reported_; }

private:
    uint64_t used_ = kMaxCodePerBlock;  // bytes of host code the translations may take; the first block's from the start
    uint64_t limit_ = 0;                // used_ at which the buffer is to be emptied
    uint64_t reported_ = 0;
};

}  // namespace krnsim
