/* The formatter behind printf and snprintf. Plain portable C++ with no library calls, so that the
 * host tests compile and check the very code the image runs.
 *
 * Conversions: %d %i %u %x %X %o %s %c %p %%.
 * Flags: '-' (left-justify), '0' (zero pad), '+', ' ', '#' (0x/0X prefix, leading 0 for %o).
 * Width and precision: digits or '*' (taken from the arguments; a negative width means '-').
 * Precision: the most characters of a %s, the fewest digits of an integer.
 * Length modifiers: hh h l ll z j t.
 * A NULL %s prints "(null)" (cut by the precision like any string). %p prints "0x" and the address
 * in lower-case hex without leading zeros ("0x0" for NULL). An unknown conversion is printed as it
 * stands and takes no argument; so is a '%' left open at the end of the format.
 */
#ifndef RUNTIME_FORMAT_H
#define RUNTIME_FORMAT_H

#include <stdarg.h>
#include <stddef.h>

/* Receives the formatted text in pieces of `length` characters (not NUL-terminated). */
typedef void (*FormatSink)(void *context, const char *text, size_t length);

/* Formats into `sink` and returns the number of characters produced. */
int vformat(FormatSink sink, void *context, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

/* snprintf semantics: stores at most size - 1 characters and a NUL into `buffer` (nothing when
 * size is 0, and `buffer` may then be NULL); returns the full length the text would have. */
int vformat_buffer(char *buffer, size_t size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

#endif
