// A fake host service that records every request with the guest bytes it points at, at call time,
// and answers from a script: per request, a result and bytes to write into outputs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/service.h"

namespace vrdtest {

struct RecordedVector {
    uint32_t addr = 0;
    uint32_t length = 0;
    std::vector<uint8_t> bytes;  // the guest bytes at call time (empty when unreadable or length 0)
};

struct RecordedRequest {
    enum Kind { Open, Close, Read, Write, Seek, Ioctl, Ioctlv } kind = Open;
    int32_t handle = -1;
    std::string path;            // open
    uint32_t mode = 0;           // open
    uint32_t command = 0;        // ioctl, ioctlv
    uint32_t inputCount = 0;     // ioctlv
    uint32_t outputCount = 0;    // ioctlv
    // ioctl: [0] input, [1] output; ioctlv: the vectors in order; read/write: [0] the buffer.
    std::vector<RecordedVector> vectors;
    int32_t offset = 0;          // seek
    uint32_t whence = 0;         // seek
};

// What the fake does for one request: write `outputs` (index into the request's vectors) and
// return `result`.
struct ScriptedAnswer {
    int32_t result = 0;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> outputs;
};

class RecordingService : public krnsim::Service {
public:
    // Answers used in order, one per request; when the script is empty, `defaultResult`
    // (open returns `openHandle`).
    std::deque<ScriptedAnswer> script;
    int32_t defaultResult = 0;
    int32_t openHandle = 3;
    // Optional: decides the answer itself (takes precedence over the script when set).
    std::function<ScriptedAnswer(const RecordedRequest &)> responder;

    std::vector<RecordedRequest> requests;

    int32_t open(krnsim::RequestContext &ctx, const std::string &path, uint32_t mode) override;
    int32_t close(krnsim::RequestContext &ctx, int32_t handle) override;
    int32_t read(krnsim::RequestContext &ctx, int32_t handle, uint32_t addr, uint32_t length) override;
    int32_t write(krnsim::RequestContext &ctx, int32_t handle, uint32_t addr, uint32_t length) override;
    int32_t seek(krnsim::RequestContext &ctx, int32_t handle, int32_t offset, uint32_t whence) override;
    int32_t ioctl(krnsim::RequestContext &ctx, int32_t handle, uint32_t command, uint32_t in, uint32_t inLength,
                  uint32_t out, uint32_t outLength) override;
    int32_t ioctlv(krnsim::RequestContext &ctx, int32_t handle, uint32_t command, uint32_t inputCount,
                   uint32_t outputCount, const std::vector<krnsim::IoVec> &vectors) override;

    // Requests other than open and close, in order.
    std::vector<RecordedRequest> transfers() const;

private:
    int32_t answer(krnsim::RequestContext &ctx, RecordedRequest request);
};

}  // namespace vrdtest
