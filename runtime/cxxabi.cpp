/* The few C++ run-time names a freestanding image may still reference.
 *
 * There is no operator new (the image allocates from the kernel's heaps), so no delete can ever be
 * reached; the operator delete definitions only satisfy the deleting destructors that gcc emits for
 * classes with a virtual destructor. They are weak, so a real allocator may replace them. */
#include <stddef.h>

#include "stdio.h"

extern "C" void __cxa_pure_virtual() {
    printf("runtime: pure virtual function called\n");
    __builtin_trap();
}

__attribute__((weak)) void operator delete(void *) noexcept {}
__attribute__((weak)) void operator delete(void *, size_t) noexcept {}
