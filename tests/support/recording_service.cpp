/*
 * Packs each service call into a RecordedRequest and hands it to answer(), which picks a reply,
 * writes its bytes into guest memory, logs the request and returns the reply's result. Guest bytes
 * are captured before the reply is written, so the log shows memory as the caller left it. Handles
 * are recorded but not checked against earlier opens.
 */
#include "support/recording_service.h"

#include <algorithm>

namespace vrdtest {

using krnsim::IoVec;
using krnsim::RequestContext;

namespace {

RecordedVector capture(RequestContext &ctx, uint32_t addr, uint32_t length) {
    RecordedVector v{addr, length, {}};
    if (length) ctx.memory.readBytes(addr, length, v.bytes);
    return v;
}

}  // namespace

// A set responder wins and leaves the script untouched. An open takes a script entry like any
// other request, so a script for a caller that opens first must begin with the open's answer.
int32_t RecordingService::answer(RequestContext &ctx, RecordedRequest request) {
    ScriptedAnswer reply;
    if (responder) {
        reply = responder(request);
    } else if (!script.empty()) {
        reply = script.front();
        script.pop_front();
    } else {
        reply.result = request.kind == RecordedRequest::Open ? openHandle : defaultResult;
    }
    for (const auto &out : reply.outputs) {
        // Open, close and seek carry no vectors, so outputs scripted for them are dropped here.
        if (out.first >= request.vectors.size()) continue;
        const RecordedVector &v = request.vectors[out.first];
        // Cuts the reply to the guest's buffer: 8 scripted bytes for a 4-byte vector write 4. A
        // shorter reply leaves the rest of the buffer unchanged.
        size_t n = std::min<size_t>(out.second.size(), v.length);
        ctx.memory.write(v.addr, out.second.data(), uint32_t(n));
    }
    // The move has to follow the loop, which still reads the request's vectors. A responder that
    // looks at requests sees the earlier ones, not its own.
    requests.push_back(std::move(request));
    return reply.result;
}

int32_t RecordingService::open(RequestContext &ctx, const std::string &path, uint32_t mode) {
    RecordedRequest r;
    r.kind = RecordedRequest::Open;
    r.path = path;
    r.mode = mode;
    return answer(ctx, std::move(r));
}

int32_t RecordingService::close(RequestContext &ctx, int32_t handle) {
    RecordedRequest r;
    r.kind = RecordedRequest::Close;
    r.handle = handle;
    return answer(ctx, std::move(r));
}

int32_t RecordingService::read(RequestContext &ctx, int32_t handle, uint32_t addr, uint32_t length) {
    RecordedRequest r;
    r.kind = RecordedRequest::Read;
    r.handle = handle;
    // No bytes are captured for a read; the address and length are what answer() needs to fill the
    // buffer.
    r.vectors.push_back(RecordedVector{addr, length, {}});
    return answer(ctx, std::move(r));
}

int32_t RecordingService::write(RequestContext &ctx, int32_t handle, uint32_t addr, uint32_t length) {
    RecordedRequest r;
    r.kind = RecordedRequest::Write;
    r.handle = handle;
    r.vectors.push_back(capture(ctx, addr, length));
    return answer(ctx, std::move(r));
}

int32_t RecordingService::seek(RequestContext &ctx, int32_t handle, int32_t offset, uint32_t whence) {
    RecordedRequest r;
    r.kind = RecordedRequest::Seek;
    r.handle = handle;
    r.offset = offset;
    r.whence = whence;
    return answer(ctx, std::move(r));
}

int32_t RecordingService::ioctl(RequestContext &ctx, int32_t handle, uint32_t command, uint32_t in, uint32_t inLength,
                                uint32_t out, uint32_t outLength) {
    RecordedRequest r;
    r.kind = RecordedRequest::Ioctl;
    r.handle = handle;
    r.command = command;
    r.vectors.push_back(capture(ctx, in, inLength));
    r.vectors.push_back(capture(ctx, out, outLength));
    return answer(ctx, std::move(r));
}

int32_t RecordingService::ioctlv(RequestContext &ctx, int32_t handle, uint32_t command, uint32_t inputCount,
                                 uint32_t outputCount, const std::vector<IoVec> &vectors) {
    RecordedRequest r;
    r.kind = RecordedRequest::Ioctlv;
    r.handle = handle;
    r.command = command;
    r.inputCount = inputCount;
    r.outputCount = outputCount;
    for (const IoVec &v : vectors) r.vectors.push_back(capture(ctx, v.addr, v.length));
    return answer(ctx, std::move(r));
}

std::vector<RecordedRequest> RecordingService::transfers() const {
    std::vector<RecordedRequest> out;
    for (const auto &r : requests)
        if (r.kind != RecordedRequest::Open && r.kind != RecordedRequest::Close) out.push_back(r);
    return out;
}

}  // namespace vrdtest
