// Host files the simulator is given (the image, the ticket service's key): opened for reading
// only when they are regular files, without ever blocking on a FIFO or a device.
#pragma once

#include <cstdint>
#include <string>

namespace krnsim {

// The descriptor of `path` opened read-only, with its size; -1 with `why` when it cannot be opened
// or is not a regular file. The caller closes the descriptor.
int openRegularFile(const std::string &path, uint64_t &size, std::string &why);

}  // namespace krnsim
