// AES-128-CBC over guest memory in bounded chunks, for the kernel's and the ticket service's cipher
// calls: host memory does not grow with the length, and the result is as if the whole source were
// read before anything is written, however source and destination overlap.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/es_crypto.h"
#include "sim/guest_memory.h"

namespace krnsim {

// One chunk's cipher step: transforms `length` bytes (a multiple of 16) in place and advances
// `chain` to the chaining value of what follows (as es::cbcEncrypt and es::cbcDecrypt do).
using CbcStep = std::function<bool(es::Block &chain, uint8_t *data, size_t length)>;

// Transforms [src, src + length) into [dst, dst + length); `chain` starts as the IV and ends as the
// chaining value after the last block. Both ranges must have been checked as valid, so that a
// refused call has written nothing; false only when a step or an access fails all the same.
bool cbcThroughGuest(GuestMemory &memory, uint32_t src, uint32_t dst, uint32_t length, es::Block &chain,
                     const CbcStep &step);

}  // namespace krnsim
