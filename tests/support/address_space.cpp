#include "support/address_space.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace vrdtest {

bool boundAddressSpace(uint64_t headroom) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    if (pages <= 0) return false;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + rlim_t(headroom);
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace vrdtest
