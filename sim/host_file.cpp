#include "sim/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace krnsim {

int openRegularFile(const std::string &path, uint64_t &size, std::string &why) {
    // Non-blocking: a FIFO must not hold the open; it is refused below as no regular file.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("cannot open the file: ") + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        why = std::string("cannot inspect the file: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else {
        size = uint64_t(st.st_size);
        return fd;
    }
    close(fd);
    return -1;
}

}  // namespace krnsim
