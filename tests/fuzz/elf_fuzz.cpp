// The ELF reader: any file must be read or refused with a message, never crash or run away.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/elf_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // One in-memory file for the whole run, rewritten for each input.
    static const int fd = memfd_create("elf-fuzz", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) std::abort();
    krnsim::ElfImage image;
    std::string error;
    if (!image.read(path, error)) {
        if (error.empty()) {
            std::fprintf(stderr, "fuzz: a refused file without a message\n");
            std::abort();
        }
        return 0;
    }
    for (const krnsim::Segment &s : image.segments()) {
        if (s.bytes.size() > s.memSize) {
            std::fprintf(stderr, "fuzz: a segment with more bytes than its memory size\n");
            std::abort();
        }
    }
    image.symbol("main");
    return 0;
}
