// The kernel-call layer: a few calls with numbers, registers and stack words from the input, over
// guest memory the input fills, with the simulator's own services behind "/dev/fs" and "/dev/es".
// A refused call must change no guest byte.
#include <array>
#include <memory>
#include <string>

#include "fuzz/fuzz_guest.h"
#include "sim/call_table.h"
#include "sim/es_service.h"
#include "sim/fs_service.h"
#include "sim/kernel.h"

namespace {

// The calls the kernel performs, tried more often than the rest.
constexpr uint32_t kImplemented[] = {
    krnsim::CALL_KRN_SetThreadPriority, krnsim::CALL_KRN_GetProcessId,     krnsim::CALL_KRN_CreateMessageQueue,
    krnsim::CALL_KRN_SendMessage,       krnsim::CALL_KRN_ReceiveMessage,   krnsim::CALL_KRN_CreateTimer,
    krnsim::CALL_KRN_DestroyTimer,      krnsim::CALL_KRN_Alloc,            krnsim::CALL_KRN_AllocAligned,
    krnsim::CALL_KRN_Free,              krnsim::CALL_KRN_RegisterResourceManager, krnsim::CALL_KRN_Open,
    krnsim::CALL_KRN_Close,             krnsim::CALL_KRN_Read,             krnsim::CALL_KRN_Write,
    krnsim::CALL_KRN_Seek,              krnsim::CALL_KRN_Ioctl,            krnsim::CALL_KRN_Ioctlv,
    krnsim::CALL_KRN_ResourceReply,     krnsim::CALL_KRNC_CreateObject,    krnsim::CALL_KRNC_DeleteObject,
    krnsim::CALL_KRNC_ImportSecretKey,  krnsim::CALL_KRNC_Encrypt,         krnsim::CALL_KRNC_GenerateHash,
    krnsim::CALL_KRNC_GenerateRand,
};

// A register: an address in the data region (or at its edges), a small number, or any word.
uint32_t word(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return fuzz::address(in);
    case 1: return fuzz::length(in);
    case 2: return in.ConsumeIntegralInRange<uint32_t>(0, 40);
    default: return in.ConsumeIntegral<uint32_t>();
    }
}

// The paths the services own, NUL-terminated in the upper half of the region (the input fills the
// lower half), so that calls reach open descriptors.
constexpr uint32_t kInputLimit = 0x2000;

// The part of the heap mapped in guest memory.
constexpr uint32_t kHeapMapped = 0x10000;

bool placePaths() {
    uint32_t offset = kInputLimit;
    for (const char *path : {"/dev/fs", "/dev/es", "/vrd/a", "/vrd"}) {
        std::string text(path);
        if (!fuzz::place(std::vector<uint8_t>(text.begin(), text.end() + 1), offset)) return false;
        offset += 64;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool placed = placePaths();
    FuzzedDataProvider in(data, size);
    krnsim::Cpu &cpu = fuzz::cpu();
    static const bool mapped = cpu.memory().map(krnsim::kHeapBase, kHeapMapped, "heap 0") &&
                               cpu.memory().map(krnsim::kKernelBase, krnsim::kKernelSize, "kernel");
    if (!mapped || !placed) std::abort();
    // Each input starts from the same guest memory, so that a finding reproduces from its input
    // alone: the heap and the kernel's region hold nothing of earlier inputs.
    if (!cpu.memory().fill(krnsim::kHeapBase, 0, kHeapMapped) ||
        !cpu.memory().fill(krnsim::kKernelBase, 0, krnsim::kKernelSize))
        std::abort();

    krnsim::SimConfig config;
    config.recordCalls = false;
    krnsim::Kernel kernel(cpu, config);
    auto fs = std::make_shared<krnsim::FsService>(config.identity.uid, uint16_t(config.identity.gid));
    fs->seedFile("/vrd/a", config.identity.uid, uint16_t(config.identity.gid), 3, 1, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    kernel.mount("/dev/fs", fs);
    kernel.setFileService(fs);
    std::array<uint8_t, 16> key{};
    kernel.mount("/dev/es", std::make_shared<krnsim::EsService>(key));

    struct Call {
        uint32_t number;
        uint32_t regs[4];
        uint32_t sp;
    };
    std::vector<Call> calls(in.ConsumeIntegralInRange(1, 8));
    for (Call &c : calls) {
        c.number = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegralInRange<uint32_t>(0, krnsim::kCallCount - 1)
                                                       : kImplemented[in.ConsumeIntegralInRange<size_t>(0, std::size(kImplemented) - 1)];
        for (uint32_t &r : c.regs) r = word(in);
        c.sp = fuzz::address(in);
    }
    if (in.ConsumeBool()) kernel.sendRequest({in.ConsumeIntegralInRange<uint32_t>(0, 7), in.ConsumeIntegral<uint32_t>(), "/dev/vrd", "fuzz"});
    fuzz::fillData(in.ConsumeRemainingBytes<uint8_t>(), kInputLimit);

    for (const Call &c : calls) {
        for (int i = 0; i < 4; ++i) cpu.setReg(i, c.regs[i]);
        cpu.setReg(13, c.sp);
        std::vector<uint8_t> before = fuzz::snapshot();
        krnsim::Kernel::Result r = kernel.dispatch(c.number);
        // A refused call changes no guest byte (a receive may first let timers post into queues).
        if (r.outcome == krnsim::Kernel::Outcome::Done && r.value < 0 && c.number != krnsim::CALL_KRN_ReceiveMessage)
            fuzz::expectChangesOnlyIn(before, {}, "a refused kernel call");
    }
    return 0;
}
