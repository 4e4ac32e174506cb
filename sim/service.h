// A host service that the simulated kernel routes resource requests to ("/dev/fs", "/dev/es", fakes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/guest_memory.h"

namespace krnsim {

// Kernel-wide error codes, returned by the kernel itself and usable by services.
enum KernelError : int32_t {
    KRN_ERR_ACCESS = -1,        // access denied
    KRN_ERR_EXISTS = -2,
    KRN_ERR_INVALID = -4,       // bad argument: pointer, handle, length
    KRN_ERR_QUEUE_FULL = -8,
    KRN_ERR_NOT_FOUND = -6,     // no such path or object
    KRN_ERR_NO_RESOURCE = -22,  // table full, out of memory
    KRN_ERR_UNSUPPORTED = -100, // a call the simulator does not implement
};

// The requesting process, as the kernel knows it.
struct Requester {
    uint32_t pid = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
};

struct IoVec {
    uint32_t addr = 0;
    uint32_t length = 0;
};

// What a service gets with every request: the guest's memory and who asks.
struct RequestContext {
    GuestMemory &memory;
    Requester requester;
};

// Each call returns a result code (>= 0 success, negative error). `handle` is the service's own
// handle returned by open(). The kernel has checked nothing but the handle: a service checks every
// guest address and length it is given through RequestContext::memory.
class Service {
public:
    virtual ~Service() = default;
    // `path` is the whole path passed to KRN_Open (the device path itself, or a path below a
    // file system the service owns).
    virtual int32_t open(RequestContext &ctx, const std::string &path, uint32_t mode) = 0;
    virtual int32_t close(RequestContext &ctx, int32_t handle) = 0;
    virtual int32_t read(RequestContext &, int32_t, uint32_t, uint32_t) { return KRN_ERR_UNSUPPORTED; }
    virtual int32_t write(RequestContext &, int32_t, uint32_t, uint32_t) { return KRN_ERR_UNSUPPORTED; }
    virtual int32_t seek(RequestContext &, int32_t, int32_t, uint32_t) { return KRN_ERR_UNSUPPORTED; }
    virtual int32_t ioctl(RequestContext &, int32_t, uint32_t /*command*/, uint32_t /*in*/, uint32_t /*inLength*/,
                          uint32_t /*out*/, uint32_t /*outLength*/) {
        return KRN_ERR_UNSUPPORTED;
    }
    virtual int32_t ioctlv(RequestContext &, int32_t, uint32_t /*command*/, uint32_t /*inputCount*/,
                           uint32_t /*outputCount*/, const std::vector<IoVec> & /*vectors*/) {
        return KRN_ERR_UNSUPPORTED;
    }
};

}  // namespace krnsim
