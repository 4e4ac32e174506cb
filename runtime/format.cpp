/* The formatter (see format.h). No library calls: it builds for the image and for the host alike.
 * All integers go through one 64-bit path; values that fit in 32 bits are converted with 32-bit
 * arithmetic, and 64-bit decimal division is done in 16-bit steps, so the image never needs a
 * 64-bit division for printing. */
#include "format.h"

#include <stdint.h>

namespace {

// Walks a printf-style format and sends the resulting text piece by piece to a sink callback.
// vformat parses each directive into flags, width, precision and length modifier, fetches the
// argument in the type that the modifier implies, and hands it to the integer or the text writer.
// Those go through emit, which counts characters whether or not the sink keeps them.
// vformat_buffer supplies a sink that stores into a bounded buffer and adds the NUL, so its return
// value is the full length even when the text was cut.
struct Output {
    FormatSink sink;
    void *context;
    int count;
};

// Width 0 can stand for "none", since it pads nothing, but precision 0 has an effect of its own
// (no digits for a zero, no characters of a string), so its absence needs -1.
struct Directive {
    bool left;      // '-'
    bool zero;      // '0'
    bool plus;      // '+'
    bool space;     // ' '
    bool alternate; // '#'
    int width;      // 0: none
    int precision;  // -1: none
};

enum Length { kDefault, kChar, kShort, kLong, kLongLong, kSize, kMax, kPtrdiff };

const char kSpaces[] = "                ";
const char kZeros[] = "0000000000000000";
// The chunk is taken from kSpaces but used for kZeros too, so the two strings have to keep the
// same length.
const int kFillChunk = sizeof kSpaces - 1;
const char kLowerDigits[] = "0123456789abcdef";
const char kUpperDigits[] = "0123456789ABCDEF";

void emit(Output &out, const char *text, size_t length) {
    if (length == 0)
        return;
    out.sink(out.context, text, length);
    out.count += static_cast<int>(length);
}

void emit_fill(Output &out, const char *fill, int count) {
    while (count > 0) {
        int chunk = count < kFillChunk ? count : kFillChunk;
        emit(out, fill, static_cast<size_t>(chunk));
        count -= chunk;
    }
}

/* Divides *value by 10 and returns the remainder, with 32-bit divisions only. */
uint32_t divmod10(uint64_t *value) {
    uint32_t high = static_cast<uint32_t>(*value >> 32);
    uint32_t low = static_cast<uint32_t>(*value);
    // Long division in three steps, each remainder carried into the next 16 bits. For 4294967296
    // high is 1 and low is 0: the parts 65536 and 393216 give quotients 6553 and 39321 with
    // remainder 6, and 6553 << 16 | 39321 is 429496729.
    uint32_t quotientHigh = high / 10;
    uint32_t rest = high % 10;
    uint32_t part = (rest << 16) | (low >> 16);  // < 10 << 16
    uint32_t quotientMiddle = part / 10;
    rest = part % 10;
    part = (rest << 16) | (low & 0xFFFFu);
    uint32_t quotientLow = part / 10;
    rest = part % 10;
    *value = (static_cast<uint64_t>(quotientHigh) << 32) | (quotientMiddle << 16) | quotientLow;
    return rest;
}

/* Writes the digits of `value` backwards from `end`; returns the first digit. Zero gives none. */
char *to_digits(char *end, uint64_t value, unsigned base, bool upper) {
    const char *digits = upper ? kUpperDigits : kLowerDigits;
    char *p = end;
    if (base == 10) {
        while ((value >> 32) != 0)
            *--p = static_cast<char>('0' + divmod10(&value));
        uint32_t word = static_cast<uint32_t>(value);
        while (word != 0) {
            *--p = static_cast<char>('0' + word % 10);
            word /= 10;
        }
    } else {
        unsigned shift = base == 16 ? 4 : 3;
        uint32_t mask = base - 1;
        while ((value >> 32) != 0) {
            *--p = digits[static_cast<uint32_t>(value) & mask];
            value >>= shift;
        }
        uint32_t word = static_cast<uint32_t>(value);
        while (word != 0) {
            *--p = digits[word & mask];
            word >>= shift;
        }
    }
    return p;
}

/* One integer conversion: `prefix` is the sign or "0x" (may be empty). */
void emit_integer(Output &out, const Directive &directive, uint64_t magnitude, unsigned base, bool upper,
                  const char *prefix) {
    char buffer[24];  // 22 octal digits at most
    char *end = buffer + sizeof buffer;
    char *digits = to_digits(end, magnitude, base, upper);
    // to_digits gives nothing for zero, so the single 0 is added here, except with precision 0,
    // where a zero prints no digits.
    if (magnitude == 0 && directive.precision != 0)
        *--digits = '0';
    int digitCount = static_cast<int>(end - digits);
    int minimum = directive.precision > digitCount ? directive.precision : digitCount;
    // 8 with %#o has the digits 10, so minimum becomes 3 and one zero goes in front: 010. A 0
    // already leading the digits, or zeros from the precision, satisfy the flag. digitCount is
    // tested first because with no digits digits[0] would lie past the buffer.
    if (directive.alternate && base == 8 && (digitCount == 0 || digits[0] != '0') && minimum <= digitCount)
        minimum = digitCount + 1;  // '#' with %o: a leading zero
    int prefixLength = 0;
    while (prefix[prefixLength] != '\0')
        ++prefixLength;
    int zeros = minimum - digitCount;
    // Zero padding gives way to '-' and to a precision. For -42 with %06d room is 6 - 1 - 2 = 3,
    // so the zeros go between sign and digits: -00042.
    if (directive.zero && !directive.left && directive.precision < 0) {
        int room = directive.width - prefixLength - digitCount;
        if (room > zeros)
            zeros = room;
    }
    // This may be zero or negative, in which case emit_fill prints nothing. For 7 with %8.3d it is
    // 8 - 0 - 2 - 1 = 5 spaces before 007.
    int padding = directive.width - prefixLength - zeros - digitCount;
    if (!directive.left)
        emit_fill(out, kSpaces, padding);
    emit(out, prefix, static_cast<size_t>(prefixLength));
    emit_fill(out, kZeros, zeros);
    emit(out, digits, static_cast<size_t>(digitCount));
    if (directive.left)
        emit_fill(out, kSpaces, padding);
}

/* Text (a %s or %c), justified in the field width. */
void emit_text(Output &out, const Directive &directive, const char *text, size_t length) {
    int padding = directive.width - static_cast<int>(length);
    if (!directive.left)
        emit_fill(out, kSpaces, padding);
    emit(out, text, length);
    if (directive.left)
        emit_fill(out, kSpaces, padding);
}

int64_t fetch_signed(va_list *args, Length length) {
    switch (length) {
    case kChar:
        // Variadic arguments narrower than int arrive as int, so char and short are fetched as int
        // and then cut back: 300 with %hhd prints 44.
        return static_cast<signed char>(va_arg(*args, int));
    case kShort:
        return static_cast<short>(va_arg(*args, int));
    case kLong:
        return va_arg(*args, long);
    case kLongLong:
        return va_arg(*args, long long);
    case kSize:
    case kPtrdiff:
        return va_arg(*args, ptrdiff_t);
    case kMax:
        return va_arg(*args, intmax_t);
    case kDefault:
        break;
    }
    return va_arg(*args, int);
}

uint64_t fetch_unsigned(va_list *args, Length length) {
    switch (length) {
    case kChar:
        return static_cast<unsigned char>(va_arg(*args, unsigned));
    case kShort:
        return static_cast<unsigned short>(va_arg(*args, unsigned));
    case kLong:
        return va_arg(*args, unsigned long);
    case kLongLong:
        return va_arg(*args, unsigned long long);
    case kSize:
    case kPtrdiff:
        return va_arg(*args, size_t);
    case kMax:
        return va_arg(*args, uintmax_t);
    case kDefault:
        break;
    }
    return va_arg(*args, unsigned);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int parse_number(const char **cursor) {
    int value = 0;
    const char *p = *cursor;
    while (is_digit(*p)) {
        // Digits past the limit are skipped, so the cursor still ends behind the number. The
        // largest value is 99999999 * 10 + 9 = 999999999, which fits an int. With no digit at all
        // the result is 0, so %.s means precision 0.
        if (value < 100000000)  // widths beyond this are nonsense; keep it from overflowing
            value = value * 10 + (*p - '0');
        ++p;
    }
    *cursor = p;
    return value;
}

struct BufferSink {
    char *buffer;
    size_t size;
    size_t used;  // characters stored, always < size when size > 0
};

void buffer_sink(void *context, const char *text, size_t length) {
    BufferSink *sink = static_cast<BufferSink *>(context);
    if (sink->size == 0)
        return;
    // One byte is held back for the NUL. Size 0 has returned above, since size - 1 would wrap to a
    // huge room.
    size_t room = sink->size - 1 - sink->used;
    size_t count = length < room ? length : room;
    for (size_t i = 0; i < count; ++i)
        sink->buffer[sink->used + i] = text[i];
    sink->used += count;
}

}  // namespace

int vformat(FormatSink sink, void *context, const char *format, va_list argsIn) {
    Output out = {sink, context, 0};
    va_list args;  // a local copy, so that helpers can take its address on every ABI
    va_copy(args, argsIn);
    const char *p = format;
    while (*p != '\0') {
        const char *run = p;
        while (*p != '\0' && *p != '%')
            ++p;
        emit(out, run, static_cast<size_t>(p - run));
        if (*p == '\0')
            break;

        const char *start = p++;
        Directive directive = {false, false, false, false, false, 0, -1};
        // Flags may come in any order and repeat. A leading 0 is taken here, so it is never read
        // as part of the width: %08x gives the zero flag and width 8.
        for (;; ++p) {
            if (*p == '-')
                directive.left = true;
            else if (*p == '0')
                directive.zero = true;
            else if (*p == '+')
                directive.plus = true;
            else if (*p == ' ')
                directive.space = true;
            else if (*p == '#')
                directive.alternate = true;
            else
                break;
        }
        if (*p == '*') {
            ++p;
            int width = va_arg(args, int);
            if (width < 0) {
                directive.left = true;
                // INT32_MIN has no positive counterpart in an int, so it becomes width 0 rather
                // than being negated.
                width = width == INT32_MIN ? 0 : -width;
            }
            directive.width = width;
        } else {
            directive.width = parse_number(&p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                int precision = va_arg(args, int);
                // A negative precision from the arguments counts as none given, so the zero flag
                // still works with it.
                directive.precision = precision < 0 ? -1 : precision;
            } else {
                directive.precision = parse_number(&p);
            }
        }
        Length length = kDefault;
        if (*p == 'h') {
            ++p;
            length = kShort;
            if (*p == 'h') {
                ++p;
                length = kChar;
            }
        } else if (*p == 'l') {
            ++p;
            length = kLong;
            if (*p == 'l') {
                ++p;
                length = kLongLong;
            }
        } else if (*p == 'z') {
            ++p;
            length = kSize;
        } else if (*p == 'j') {
            ++p;
            length = kMax;
        } else if (*p == 't') {
            ++p;
            length = kPtrdiff;
        }

        char conversion = *p;
        if (conversion == '\0') {  // an open '%' at the end: print it as it stands
            emit(out, start, static_cast<size_t>(p - start));
            break;
        }
        ++p;
        if (conversion == 'd' || conversion == 'i') {
            int64_t value = fetch_signed(&args, length);
            // Negating in unsigned arithmetic also covers the most negative value: INT64_MIN gives
            // 2^63, where -value would overflow.
            uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
            const char *sign = value < 0 ? "-" : directive.plus ? "+" : directive.space ? " " : "";
            emit_integer(out, directive, magnitude, 10, false, sign);
        } else if (conversion == 'u' || conversion == 'x' || conversion == 'X' || conversion == 'o') {
            uint64_t value = fetch_unsigned(&args, length);
            unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
            const char *prefix = "";
            // Zero gets no prefix with '#', while %p below passes "0x" regardless, so a pointer of
            // value 0 prints 0x0.
            if (directive.alternate && value != 0 && base == 16)
                prefix = conversion == 'X' ? "0X" : "0x";
            emit_integer(out, directive, value, base, conversion == 'X', prefix);
        } else if (conversion == 'p') {
            uintptr_t value = reinterpret_cast<uintptr_t>(va_arg(args, void *));
            emit_integer(out, directive, value, 16, false, "0x");
        } else if (conversion == 's') {
            const char *text = va_arg(args, const char *);
            if (text == nullptr)
                text = "(null)";
            size_t textLength = 0;
            // The precision is tested before the character is read, so text without a NUL works if
            // the precision bounds it. "(null)" is cut too: %.3s gives (nu.
            while ((directive.precision < 0 || textLength < static_cast<size_t>(directive.precision)) &&
                   text[textLength] != '\0')
                ++textLength;
            emit_text(out, directive, text, textLength);
        } else if (conversion == 'c') {
            char c = static_cast<char>(va_arg(args, int));
            emit_text(out, directive, &c, 1);
        } else if (conversion == '%') {
            emit(out, "%", 1);
        } else {  // unknown: print the whole directive as written, take no argument
            emit(out, start, static_cast<size_t>(p - start));
        }
    }
    va_end(args);
    return out.count;
}

int vformat_buffer(char *buffer, size_t size, const char *format, va_list args) {
    BufferSink sink = {buffer, size, 0};
    int count = vformat(buffer_sink, &sink, format, args);
    // used is at most size - 1 here, so the NUL fits. With size 4 and the text hello the buffer
    // holds hel and the return value is 5; with size 0 the buffer is not touched.
    if (size > 0)
        buffer[sink.used] = '\0';
    return count;
}
