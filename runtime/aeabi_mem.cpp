/* The EABI memory helpers (__aeabi_memcpy and friends), which a compiler may call instead of the C
 * functions. The 4 and 8 variants promise aligned pointers; the C functions need no promise, so each
 * variant is another name of the plain helper.
 * Note the argument order of __aeabi_memset: (destination, length, value). */
#include <stddef.h>

#include "string.h"

#define RUNTIME_SAME_AS(name) __attribute__((alias(#name)))

extern "C" {

void __aeabi_memcpy(void *destination, const void *source, size_t length) {
    memcpy(destination, source, length);
}
void __aeabi_memcpy4(void *, const void *, size_t) RUNTIME_SAME_AS(__aeabi_memcpy);
void __aeabi_memcpy8(void *, const void *, size_t) RUNTIME_SAME_AS(__aeabi_memcpy);

void __aeabi_memmove(void *destination, const void *source, size_t length) {
    memmove(destination, source, length);
}
void __aeabi_memmove4(void *, const void *, size_t) RUNTIME_SAME_AS(__aeabi_memmove);
void __aeabi_memmove8(void *, const void *, size_t) RUNTIME_SAME_AS(__aeabi_memmove);

void __aeabi_memset(void *destination, size_t length, int value) {
    memset(destination, value, length);
}
void __aeabi_memset4(void *, size_t, int) RUNTIME_SAME_AS(__aeabi_memset);
void __aeabi_memset8(void *, size_t, int) RUNTIME_SAME_AS(__aeabi_memset);

void __aeabi_memclr(void *destination, size_t length) {
    memset(destination, 0, length);
}
void __aeabi_memclr4(void *, size_t) RUNTIME_SAME_AS(__aeabi_memclr);
void __aeabi_memclr8(void *, size_t) RUNTIME_SAME_AS(__aeabi_memclr);

}  // extern "C"
