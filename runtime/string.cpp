/* Memory and string functions for the image. The memory functions move whole aligned words (several
 * per loop turn) and use bytes only for the unaligned head and tail: in the emulator every guest
 * store costs the same whatever its width. When the two blocks are not aligned alike, memcpy and
 * memcmp still read aligned words from the source and join neighbouring words; memmove falls back to
 * bytes only for a backward (overlapping) copy between differently aligned blocks.
 *
 * Word accesses go through a may_alias type, and never touch a word that holds no byte of the
 * blocks, so they cannot fault where a byte loop would not. */
#include "string.h"

#include <stdint.h>

/* Even with -ffreestanding gcc may replace a fill or copy loop by a call of memset or memcpy (and a
 * search loop by strlen): inside those very functions that would be a call of themselves. */
#define RUNTIME_NO_LIBCALLS __attribute__((optimize("no-tree-loop-distribute-patterns")))
/* The word loops are compiled as ARM code: in Thumb-1 gcc runs out of low registers and spills to
 * the stack inside the loops (measured: 1.5 to 2 stores per word copied instead of 1). */
#if defined(__arm__)
#define RUNTIME_ARM_CODE __attribute__((target("arm")))
#else
#define RUNTIME_ARM_CODE  // the host build, for the tests
#endif

namespace {

typedef uint32_t __attribute__((may_alias)) Word;
typedef unsigned char Byte;

/* Below this length the alignment work costs more than it saves. */
const size_t kWordThreshold = 8;

inline bool word_aligned(const void *p) {
    return (reinterpret_cast<uintptr_t>(p) & 3) == 0;
}

/* The word that starts `shift` bits (8, 16 or 24) into `first`, continued by `second` (the next
 * aligned word in memory). */
inline uint32_t join_words(uint32_t first, uint32_t second, unsigned shift) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return (first << shift) | (second >> (32 - shift));
#else
    return (first >> shift) | (second << (32 - shift));
#endif
}

/* Ascending copy; also right for overlapping blocks when destination < source (memmove). Every
 * word is loaded before any store that could overwrite it. */
RUNTIME_NO_LIBCALLS RUNTIME_ARM_CODE void copy_forward(Byte *d, const Byte *s, size_t n) {
    if (n >= kWordThreshold) {
        while (!word_aligned(d)) {
            *d++ = *s++;
            --n;
        }
        Word *dw = reinterpret_cast<Word *>(d);
        unsigned offset = reinterpret_cast<uintptr_t>(s) & 3;
        if (offset == 0) {
            const Word *sw = reinterpret_cast<const Word *>(s);
            while (n >= 16) {
                uint32_t w0 = sw[0], w1 = sw[1], w2 = sw[2], w3 = sw[3];
                dw[0] = w0;
                dw[1] = w1;
                dw[2] = w2;
                dw[3] = w3;
                sw += 4;
                dw += 4;
                n -= 16;
            }
            while (n >= 4) {
                *dw++ = *sw++;
                n -= 4;
            }
            s = reinterpret_cast<const Byte *>(sw);
        } else {
            /* Each aligned source word read holds at least one byte still to be copied. */
            const Word *sw = reinterpret_cast<const Word *>(s - offset);
            unsigned shift = offset * 8;
            uint32_t current = *sw;
            while (n >= 4) {
                uint32_t next = sw[1];
                *dw++ = join_words(current, next, shift);
                current = next;
                ++sw;
                n -= 4;
            }
            s = reinterpret_cast<const Byte *>(sw) + offset;
        }
        d = reinterpret_cast<Byte *>(dw);
    }
    while (n != 0) {
        *d++ = *s++;
        --n;
    }
}

/* Descending copy, for overlapping blocks with destination > source. */
RUNTIME_NO_LIBCALLS RUNTIME_ARM_CODE void copy_backward(Byte *d, const Byte *s, size_t n) {
    d += n;
    s += n;
    if (n >= kWordThreshold &&
        ((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & 3) == 0) {
        while (!word_aligned(d)) {
            *--d = *--s;
            --n;
        }
        Word *dw = reinterpret_cast<Word *>(d);
        const Word *sw = reinterpret_cast<const Word *>(s);
        while (n >= 16) {
            dw -= 4;
            sw -= 4;
            uint32_t w3 = sw[3], w2 = sw[2], w1 = sw[1], w0 = sw[0];
            dw[3] = w3;
            dw[2] = w2;
            dw[1] = w1;
            dw[0] = w0;
            n -= 16;
        }
        while (n >= 4) {
            *--dw = *--sw;
            n -= 4;
        }
        d = reinterpret_cast<Byte *>(dw);
        s = reinterpret_cast<const Byte *>(sw);
    }
    while (n != 0) {
        *--d = *--s;
        --n;
    }
}

}  // namespace

extern "C" RUNTIME_NO_LIBCALLS RUNTIME_ARM_CODE void *memcpy(void *__restrict destination, const void *__restrict source,
                                            size_t length) {
    copy_forward(static_cast<Byte *>(destination), static_cast<const Byte *>(source), length);
    return destination;
}

extern "C" RUNTIME_NO_LIBCALLS RUNTIME_ARM_CODE void *memmove(void *destination, const void *source, size_t length) {
    Byte *d = static_cast<Byte *>(destination);
    const Byte *s = static_cast<const Byte *>(source);
    if (d == s || length == 0)
        return destination;
    /* Unsigned distance: d below s, or d at or past the end of the source. */
    if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) >= length)
        copy_forward(d, s, length);
    else
        copy_backward(d, s, length);
    return destination;
}

extern "C" RUNTIME_NO_LIBCALLS RUNTIME_ARM_CODE void *memset(void *destination, int value, size_t length) {
    Byte *d = static_cast<Byte *>(destination);
    Byte byte = static_cast<Byte>(value);
    size_t n = length;
    if (n >= kWordThreshold) {
        while (!word_aligned(d)) {
            *d++ = byte;
            --n;
        }
        uint32_t pattern = byte * 0x01010101u;
        Word *dw = reinterpret_cast<Word *>(d);
        while (n >= 32) {
            dw[0] = pattern;
            dw[1] = pattern;
            dw[2] = pattern;
            dw[3] = pattern;
            dw[4] = pattern;
            dw[5] = pattern;
            dw[6] = pattern;
            dw[7] = pattern;
            dw += 8;
            n -= 32;
        }
        while (n >= 4) {
            *dw++ = pattern;
            n -= 4;
        }
        d = reinterpret_cast<Byte *>(dw);
    }
    while (n != 0) {
        *d++ = byte;
        --n;
    }
    return destination;
}

extern "C" RUNTIME_NO_LIBCALLS RUNTIME_ARM_CODE int memcmp(const void *left, const void *right, size_t length) {
    const Byte *a = static_cast<const Byte *>(left);
    const Byte *b = static_cast<const Byte *>(right);
    size_t n = length;
    if (n >= kWordThreshold) {
        while (!word_aligned(a)) {
            if (*a != *b)
                return *a - *b;
            ++a;
            ++b;
            --n;
        }
        /* Skip equal words; the byte loop below then finds the first difference. */
        const Word *wa = reinterpret_cast<const Word *>(a);
        unsigned offset = reinterpret_cast<uintptr_t>(b) & 3;
        if (offset == 0) {
            const Word *wb = reinterpret_cast<const Word *>(b);
            while (n >= 16 && wa[0] == wb[0] && wa[1] == wb[1] && wa[2] == wb[2] && wa[3] == wb[3]) {
                wa += 4;
                wb += 4;
                n -= 16;
            }
            while (n >= 4 && *wa == *wb) {
                ++wa;
                ++wb;
                n -= 4;
            }
            b = reinterpret_cast<const Byte *>(wb);
        } else {
            const Word *wb = reinterpret_cast<const Word *>(b - offset);
            unsigned shift = offset * 8;
            uint32_t current = *wb;
            while (n >= 4) {
                uint32_t next = wb[1];
                if (*wa != join_words(current, next, shift))
                    break;
                current = next;
                ++wa;
                ++wb;
                n -= 4;
            }
            b = reinterpret_cast<const Byte *>(wb) + offset;
        }
        a = reinterpret_cast<const Byte *>(wa);
    }
    while (n != 0) {
        if (*a != *b)
            return *a - *b;
        ++a;
        ++b;
        --n;
    }
    return 0;
}

extern "C" RUNTIME_NO_LIBCALLS size_t strlen(const char *text) {
    const char *p = text;
    while (*p != '\0')
        ++p;
    return static_cast<size_t>(p - text);
}

extern "C" RUNTIME_NO_LIBCALLS int strcmp(const char *left, const char *right) {
    const Byte *a = reinterpret_cast<const Byte *>(left);
    const Byte *b = reinterpret_cast<const Byte *>(right);
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a - *b;
}

extern "C" RUNTIME_NO_LIBCALLS int strncmp(const char *left, const char *right, size_t length) {
    const Byte *a = reinterpret_cast<const Byte *>(left);
    const Byte *b = reinterpret_cast<const Byte *>(right);
    for (size_t i = 0; i < length; ++i) {
        if (a[i] != b[i])
            return a[i] - b[i];
        if (a[i] == '\0')
            break;
    }
    return 0;
}

extern "C" RUNTIME_NO_LIBCALLS char *strncpy(char *__restrict destination, const char *__restrict source,
                                             size_t length) {
    size_t i = 0;
    for (; i < length && source[i] != '\0'; ++i)
        destination[i] = source[i];
    if (i < length)
        memset(destination + i, 0, length - i);
    return destination;
}
