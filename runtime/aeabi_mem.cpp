/* The EABI memory helpers (__aeabi_memcpy and friends), which a compiler may call instead of the C
 * functions. The 4 and 8 variants promise aligned pointers; the C functions need no promise.
 * Note the argument order of __aeabi_memset: (destination, length, value). */
#include <stddef.h>

#include "string.h"

extern "C" {

void __aeabi_memcpy(void *destination, const void *source, size_t length) {
    memcpy(destination, source, length);
}
void __aeabi_memcpy4(void *destination, const void *source, size_t length) {
    memcpy(destination, source, length);
}
void __aeabi_memcpy8(void *destination, const void *source, size_t length) {
    memcpy(destination, source, length);
}

void __aeabi_memmove(void *destination, const void *source, size_t length) {
    memmove(destination, source, length);
}
void __aeabi_memmove4(void *destination, const void *source, size_t length) {
    memmove(destination, source, length);
}
void __aeabi_memmove8(void *destination, const void *source, size_t length) {
    memmove(destination, source, length);
}

void __aeabi_memset(void *destination, size_t length, int value) {
    memset(destination, value, length);
}
void __aeabi_memset4(void *destination, size_t length, int value) {
    memset(destination, value, length);
}
void __aeabi_memset8(void *destination, size_t length, int value) {
    memset(destination, value, length);
}

void __aeabi_memclr(void *destination, size_t length) {
    memset(destination, 0, length);
}
void __aeabi_memclr4(void *destination, size_t length) {
    memset(destination, 0, length);
}
void __aeabi_memclr8(void *destination, size_t length) {
    memset(destination, 0, length);
}

}  // extern "C"
