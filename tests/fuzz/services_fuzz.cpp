// The services' request decoding on guest memory: a few requests to "/dev/fs" and "/dev/es" with
// commands, vectors, buffers and lengths from the input, over guest memory the input fills.
// A refused request must change no guest byte; any request may change bytes only inside its
// output buffers.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_guest.h"
#include "sim/es_service.h"
#include "sim/fs_service.h"

namespace {

using fuzz::Range;

enum class Op { Open, Close, Read, Write, Seek, Ioctl, Ioctlv, Count };

struct Target {
    std::shared_ptr<krnsim::Service> service;
    std::vector<int32_t> handles;  // what its opens returned
};

int32_t handle(FuzzedDataProvider &in, const Target &t) {
    if (t.handles.empty() || in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeIntegral<int32_t>();
    return t.handles[in.ConsumeIntegralInRange<size_t>(0, t.handles.size() - 1)];
}

std::string path(FuzzedDataProvider &in) {
    static const char *const known[] = {"/dev/fs", "/dev/es", "/", "/vrd", "/vrd/a", "/vrd/d", "/vrd/d/b"};
    if (in.ConsumeBool()) return known[in.ConsumeIntegralInRange<size_t>(0, std::size(known) - 1)];
    return in.ConsumeRandomLengthString(80);
}

// The commands the two services serve (the file system's 1 to 14, the ticket service's), then
// any small number or any word.
constexpr uint32_t kCommands[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                  18, 19, 23, 24, 44, 45, 47, 52, 53, 60, 61};

uint32_t command(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return in.ConsumeIntegral<uint32_t>();
    case 1: return in.ConsumeIntegralInRange(0, 64);
    default: return kCommands[in.ConsumeIntegralInRange<size_t>(0, std::size(kCommands) - 1)];
    }
}

// The build's certificate chain, a ticket and a TMD lie in the upper half of the region (the input
// fills the lower half), so that imports, views and stream keys are reachable; the key is the
// build's too.
constexpr uint32_t kInputLimit = 0x2000;

std::optional<std::array<uint8_t, 16>> placeRecords() {
    const std::string dir = VRD_VECTORS_DIR;
    if (!fuzz::placeFile(dir + "/cert.bin", 0x2000) || !fuzz::placeFile(dir + "/ticket1_1.bin", 0x3000) ||
        !fuzz::placeFile(dir + "/stream_tmd.bin", 0x3300)) {
        std::fprintf(stderr, "fuzz: the test vectors are missing in %s\n", dir.c_str());
        std::abort();
    }
    std::string error;
    return krnsim::EsService::loadKeyFile(dir + "/es.key", error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::optional<std::array<uint8_t, 16>> key = placeRecords();
    FuzzedDataProvider in(data, size);
    krnsim::GuestMemory &memory = fuzz::cpu().memory();
    auto fs = std::make_shared<krnsim::FsService>(0x1000, 1);
    fs->seedFile("/vrd/a", 0x1000, 1, 3, 1, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    fs->seedDir("/vrd/d", 0x1000, 1, 3, 1, 1);
    Target targets[] = {{fs, {}}, {std::make_shared<krnsim::EsService>(key), {}}};
    krnsim::RequestContext ctx{memory, {19, in.ConsumeBool() ? 0x1000u : in.ConsumeIntegral<uint32_t>(), 1}};
    targets[0].handles.push_back(fs->open(ctx, "/dev/fs", 0));
    targets[1].handles.push_back(targets[1].service->open(ctx, "/dev/es", 0));

    struct Step {
        Target *target;
        Op op;
        std::string path;
        int32_t handle;
        uint32_t command, a, b, c, d;
        uint32_t inputs;
        std::vector<krnsim::IoVec> vectors;
    };
    std::vector<Step> steps(in.ConsumeIntegralInRange(1, 6));
    for (Step &s : steps) {
        s.target = &targets[in.ConsumeIntegralInRange(0, 1)];
        s.op = Op(in.ConsumeIntegralInRange(0, int(Op::Count) - 1));
        s.path = path(in);
        s.handle = handle(in, *s.target);
        s.command = command(in);
        Range first = fuzz::buffer(in), second = fuzz::buffer(in);
        s.a = first.addr;
        s.b = first.length;
        s.c = second.addr;
        s.d = second.length;
        s.inputs = in.ConsumeIntegralInRange(0, 5);
        uint32_t outputs = in.ConsumeIntegralInRange(0, 4);
        for (uint32_t i = 0; i < s.inputs + outputs; ++i) {
            Range r = fuzz::buffer(in);
            s.vectors.push_back({r.addr, r.length});
        }
    }
    fuzz::fillData(in.ConsumeRemainingBytes<uint8_t>(), kInputLimit);

    for (Step &s : steps) {
        krnsim::Service &service = *s.target->service;
        std::vector<uint8_t> before = fuzz::snapshot();
        std::vector<Range> outputs;
        int32_t result = 0;
        switch (s.op) {
        case Op::Open:
            result = service.open(ctx, s.path, s.command & 3);
            if (result >= 0) s.target->handles.push_back(result);
            break;
        case Op::Close: result = service.close(ctx, s.handle); break;
        case Op::Read:
            result = service.read(ctx, s.handle, s.a, s.b);
            outputs.push_back({s.a, s.b});
            break;
        case Op::Write: result = service.write(ctx, s.handle, s.a, s.b); break;
        case Op::Seek: result = service.seek(ctx, s.handle, int32_t(s.a), s.command & 3); break;
        case Op::Ioctl:
            result = service.ioctl(ctx, s.handle, s.command, s.a, s.b, s.c, s.d);
            outputs.push_back({s.c, s.d});
            break;
        case Op::Ioctlv:
        case Op::Count:
            result = service.ioctlv(ctx, s.handle, s.command, s.inputs, uint32_t(s.vectors.size()) - s.inputs,
                                    s.vectors);
            for (size_t i = s.inputs; i < s.vectors.size(); ++i) outputs.push_back({s.vectors[i].addr, s.vectors[i].length});
            break;
        }
        if (result < 0) outputs.clear();
        fuzz::expectChangesOnlyIn(before, outputs, result < 0 ? "a refused request" : "a request");
    }
    return 0;
}
