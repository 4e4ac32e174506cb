// Bounds the test process's address space, for a death test's child that must show that the host
// holds no more than a little of what a request covers.
#pragma once

#include <cstdint>

namespace vrdtest {

// Limits the process to what it holds now and `headroom` bytes more; false when the limit cannot be set.
bool boundAddressSpace(uint64_t headroom);

}  // namespace vrdtest
