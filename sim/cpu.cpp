#include "sim/cpu.h"

#include <cstdio>

#include <unicorn/unicorn.h>

#include "sim/hex.h"

namespace krnsim {

namespace {

constexpr int kRegs[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                           UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                           UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                           UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

constexpr uint32_t kSysWrite0 = 4;
constexpr uint32_t kArmSemihostSvc = 0x123456;
constexpr uint32_t kThumbSemihostSvc = 0xab;
constexpr uint32_t kMaxConsoleString = 64 * 1024;

}  // namespace

Cpu::Cpu(uint32_t translationBuffer, bool countAll) {
    if (translationBuffer == 0) translationBuffer = kDefaultTranslationBuffer;
    if (uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_ARM | UC_MODE_BIG_ENDIAN), &uc_) != UC_ERR_OK) {
        error_ = "cannot create the ARM emulator";
        uc_ = nullptr;
        return;
    }
    if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_926) != UC_ERR_OK) {
        error_ = "the emulator has no ARM926 model";
        return;
    }
    uint32_t buffer = 0;  // the engine may adjust the size asked for
    if (uc_ctl_set_tcg_buffer_size(uc_, translationBuffer) != UC_ERR_OK ||
        uc_ctl_get_tcg_buffer_size(uc_, &buffer) != UC_ERR_OK) {
        error_ = "the emulator refuses a translation buffer of " + std::to_string(translationBuffer) + " bytes";
        return;
    }
    translations_.setBuffer(buffer);
    memory_ = std::make_unique<GuestMemory>(uc_);
    uc_hook hook;
    uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(&Cpu::onInterrupt), this, 1, 0);
    uc_hook_add(uc_, &hook, UC_HOOK_INSN_INVALID, reinterpret_cast<void *>(&Cpu::onInvalidInstruction), this, 1,
                0);
    uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&Cpu::onBadMemory), this, 1, 0);
    uc_hook_add(uc_, &hook, UC_HOOK_EDGE_GENERATED, reinterpret_cast<void *>(&Cpu::onTranslated), this, 1, 0);
    if (countAll) startCounting();
    selfTest(error_);
}

// Counted here rather than by uc_emu_start's own count: the budget then spans kernel calls, and no
// run removes a hook (which would make the engine empty its translation buffer). Code translated
// before the hook calls nothing: the buffer is emptied.
void Cpu::startCounting() {
    uc_hook hook;
    uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Cpu::onInstruction), this, 1, 0);
    emptyTranslationBuffer();
    counting_ = true;
}

void Cpu::emptyTranslationBuffer() {
    uc_ctl_flush_tb(uc_);
    translations_.reset();
}

Cpu::~Cpu() {
    if (uc_) uc_close(uc_);
}

bool Cpu::ready(std::string &error) const {
    if (!error_.empty()) {
        error = error_;
        return false;
    }
    return true;
}

uint32_t Cpu::reg(int index) const {
    uint32_t value = 0;
    uc_reg_read(uc_, kRegs[index], &value);
    return value;
}

void Cpu::setReg(int index, uint32_t value) { uc_reg_write(uc_, kRegs[index], &value); }

uint32_t Cpu::cpsr() const {
    uint32_t value = 0;
    uc_reg_read(uc_, UC_ARM_REG_CPSR, &value);
    return value;
}

void Cpu::setCpsr(uint32_t value) { uc_reg_write(uc_, UC_ARM_REG_CPSR, &value); }

bool Cpu::thumb() const { return (cpsr() & (1u << 5)) != 0; }

void Cpu::onInterrupt(uc_struct *, uint32_t number, void *self) {
    auto *cpu = static_cast<Cpu *>(self);
    if (number == 2) {
        cpu->semihost();
        return;
    }
    cpu->fault_ = "unexpected exception " + std::to_string(number);
    uc_emu_stop(cpu->uc_);
}

void Cpu::semihost() {
    // PC is already past the svc; its immediate tells a semihosting call from any other svc.
    uint32_t pc = reg(15);
    uint32_t immediate = 0;
    if (thumb()) {
        uint16_t insn = 0;
        memory_->readU16(pc - 2, insn);
        immediate = insn & 0xFF;
    } else {
        uint32_t insn = 0;
        memory_->readU32(pc - 4, insn);
        immediate = insn & 0xFFFFFF;
    }
    if (immediate != (thumb() ? kThumbSemihostSvc : kArmSemihostSvc)) {
        fault_ = "svc " + hexAddress(immediate) + " is not a semihosting call";
        uc_emu_stop(uc_);
        return;
    }
    uint32_t op = reg(0);
    if (op != kSysWrite0) {
        fault_ = "semihosting operation " + std::to_string(op) + " is not supported";
        uc_emu_stop(uc_);
        return;
    }
    std::string text;
    if (!memory_->readString(reg(1), kMaxConsoleString, text)) {
        fault_ = "SYS_WRITE0 with a bad string at " + hexAddress(reg(1));
        uc_emu_stop(uc_);
        return;
    }
    if (console_) console_(text);
}

bool Cpu::onInvalidInstruction(uc_struct *, void *self) {
    static_cast<Cpu *>(self)->trapped_ = true;
    return false;  // stop; the outer loop decodes the word at pc
}

bool Cpu::onBadMemory(uc_struct *, int type, uint64_t address, int size, int64_t, void *self) {
    auto *cpu = static_cast<Cpu *>(self);
    const char *what = "access";
    switch (type) {
    case UC_MEM_READ_UNMAPPED: case UC_MEM_READ_PROT: what = "read"; break;
    case UC_MEM_WRITE_UNMAPPED: case UC_MEM_WRITE_PROT: what = "write"; break;
    case UC_MEM_FETCH_UNMAPPED: case UC_MEM_FETCH_PROT: what = "instruction fetch"; break;
    default: break;
    }
    cpu->fault_ = std::string("bad memory ") + what + " of " + std::to_string(size) + " bytes at " + hexAddress(address);
    cpu->fetchFault_ = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    return false;
}

void Cpu::onInstruction(uc_struct *uc, uint64_t, uint32_t, void *self) {
    // Called before each instruction; stopping here leaves it unexecuted, with pc on it.
    auto *cpu = static_cast<Cpu *>(self);
    if (cpu->executed_ >= cpu->stopAt_) {
        cpu->budgetUsed_ = true;
        uc_emu_stop(uc);
        return;
    }
    ++cpu->executed_;
}

// Called before the block runs: stopping here leaves pc on its first instruction.
void Cpu::onTranslated(uc_struct *uc, uc_tb *block, uc_tb *, void *self) {
    auto *cpu = static_cast<Cpu *>(self);
    if (!cpu->translations_.translated(block->icount)) return;
    cpu->flushDue_ = true;
    uc_emu_stop(uc);
}

std::string Cpu::thumbInstruction(uint32_t pc) const {
    uint16_t first = 0, second = 0;
    if (!memory_->readU16(pc, first)) return "at an unreadable address (Thumb)";
    char buf[32];
    // 0b11101, 0b11110 and 0b11111 in the top bits start a 32-bit instruction.
    if ((first >> 11) >= 0x1D && memory_->readU16(pc + 2, second))
        std::snprintf(buf, sizeof buf, "0x%04x 0x%04x (Thumb)", first, second);
    else
        std::snprintf(buf, sizeof buf, "0x%04x (Thumb)", first);
    return buf;
}

// This core runs a Thumb bl or blx as two halfwords: when the first is the last of its page, it has
// run by the time the second cannot be fetched, and has set lr. The fault is the whole instruction's.
uint32_t Cpu::faultPc(uint32_t pc) const {
    uint16_t first = 0;
    if (!thumb() || (pc & 0xFFF) != 0 || !memory_->readU16(pc - 2, first) || (first >> 11) != 0x1E) return pc;
    const uint32_t offset = uint32_t(int32_t(uint32_t(first) << 21) >> 9);  // its 11 bits, signed, << 12
    return reg(14) == pc + 2 + offset ? pc - 2 : pc;
}

int Cpu::emulate(uint32_t pc, bool thumb) {
    for (;;) {
        trapped_ = false;
        fault_.clear();
        fetchFault_ = false;
        budgetUsed_ = false;
        flushDue_ = false;
        stopAt_ = budgetEnd_ ? budgetEnd_ : UINT64_MAX;
        uc_err err = uc_emu_start(uc_, thumb ? (pc | 1) : pc, 0xFFFFFFFFull, 0, 0);
        if (!flushDue_ || budgetUsed_ || trapped_ || !fault_.empty() || err != UC_ERR_OK) return err;
        emptyTranslationBuffer();
        ++buffersEmptied_;
        pc = reg(15);
        thumb = this->thumb();
    }
}

CpuStop Cpu::run(uint32_t pc, bool thumb, uint64_t maxInstructions) {
    if (maxInstructions != 0 && !counting_) startCounting();
    budgetEnd_ = budgetEnd(executed_, maxInstructions);
    auto err = static_cast<uc_err>(emulate(pc, thumb));
    CpuStop stop;
    stop.pc = reg(15);
    if (budgetUsed_) {
        stop.kind = StopKind::Limit;
        return stop;
    }
    if (trapped_) {
        uint32_t word = 0;
        if (!this->thumb() && memory_->readU32(stop.pc, word) && isTrapWord(word)) {
            stop.kind = StopKind::Trap;
            stop.trapWord = word;
            return stop;
        }
        stop.kind = StopKind::Fault;
        stop.message = "undefined instruction " + (this->thumb() ? thumbInstruction(stop.pc) : hexAddress(word));
        return stop;
    }
    if (!fault_.empty()) {
        stop.kind = StopKind::Fault;
        stop.message = fault_;
        if (fetchFault_) stop.pc = faultPc(stop.pc);
        return stop;
    }
    if (err != UC_ERR_OK) {
        stop.kind = StopKind::Fault;
        stop.message = uc_strerror(err);
        return stop;
    }
    // The engine stopped on its own (e.g. a wait for an interrupt that never comes).
    stop.kind = StopKind::Fault;
    stop.message = "the processor stopped with no kernel call or fault";
    return stop;
}

bool Cpu::selfTest(std::string &error) {
    // A scratch page: a big-endian load of a known word, a branch and a trap, then a second run
    // to another trap. The engine reports neither the first block it runs nor any other until a
    // block has run to its end; the two after that must be reported.
    constexpr uint32_t base = 0x7FFE0000;
    if (!memory_->map(base, 0x1000, "self-test")) {
        error = "self-test: cannot map scratch memory";
        return false;
    }
    const uint32_t code[] = {
        0xE59F0008,   // ldr r0, [pc, #8]   -> the data word below
        0xEAFFFFFF,   // b (the next word)
        trapWord(0x7F),
        trapWord(0x7E),
        0x11223344,   // data
    };
    for (size_t i = 0; i < 5; ++i) memory_->writeU32(base + 4 * i, code[i]);
    const uint64_t reported = translations_.reported();
    CpuStop stop = run(base, false);
    bool ok = stop.kind == StopKind::Trap && stop.pc == base + 8 && trapNumber(stop.trapWord) == 0x7F &&
              reg(0) == 0x11223344;
    if (ok) {
        stop = run(base + 12, false);
        ok = stop.kind == StopKind::Trap && stop.pc == base + 12 && trapNumber(stop.trapWord) == 0x7E;
    }
    if (!ok) {
        error = "self-test: the emulator does not run big-endian ARM code with traps as expected (stop at " +
                hexAddress(stop.pc) + ", r0 " + hexAddress(reg(0)) + ")";
    } else if (translations_.reported() - reported < 2) {
        error = "self-test: the emulator does not report the blocks it translates, so its translation buffer "
                "could fill";
        ok = false;
    }
    memory_->unmap(base);
    return ok;
}

}  // namespace krnsim
