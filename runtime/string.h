/* The image's memory and string functions (runtime/string.cpp). memcpy, memmove, memset and memcmp
 * work a word at a time wherever the alignment allows.
 *
 * For the freestanding image only: should runtime/ ever be on the include path of a hosted build,
 * this header hands over to the host's own. */
#if __STDC_HOSTED__
#include_next <string.h>
#else

#ifndef RUNTIME_STRING_H
#define RUNTIME_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *__restrict destination, const void *__restrict source, size_t length);
void *memmove(void *destination, const void *source, size_t length);
void *memset(void *destination, int value, size_t length);
int memcmp(const void *left, const void *right, size_t length);

size_t strlen(const char *text);
int strcmp(const char *left, const char *right);
int strncmp(const char *left, const char *right, size_t length);
/* C semantics: copies at most `length` characters and pads the rest of `length` with NULs; the
 * result is not NUL-terminated when `source` is `length` characters or longer. */
char *strncpy(char *__restrict destination, const char *__restrict source, size_t length);

#ifdef __cplusplus
}
#endif

#endif

#endif  /* __STDC_HOSTED__ */
