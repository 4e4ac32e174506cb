/* The image's console output: the printf family of runtime/, writing through ARM semihosting.
 * Only what the program uses; see format.h for the conversions.
 *
 * For the freestanding image only: should runtime/ ever be on the include path of a hosted build,
 * this header hands over to the host's own. */
#if __STDC_HOSTED__
#include_next <stdio.h>
#else

#ifndef RUNTIME_STDIO_H
#define RUNTIME_STDIO_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Print to the debug console (semihosting SYS_WRITE0); return the number of characters produced.
 * A NUL character produced by %c cannot be carried by SYS_WRITE0 and is left out. */
int printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int vprintf(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

/* Store at most size - 1 characters and a NUL (nothing when size is 0); return the full length. */
int snprintf(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif

#endif  /* __STDC_HOSTED__ */
