// The image's formatter (runtime/format.cpp), compiled for the host: a table of conversions, each
// checked against the expected text and, where the C library agrees by definition, against the
// host's snprintf too; then snprintf-style truncation and a sweep of 64-bit values.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/format.h"

namespace {

// The context is the std::string that run_format passes. The length is used as given, so the text
// need not end in a NUL, and the pieces pile up in call order.
void append_sink(void *context, const char *text, size_t length) {
    static_cast<std::string *>(context)->append(text, length);
}

// One format call rendered by both entry points, so a test can demand that text and count agree
// between them.
struct Formatted {
    std::string text;  // through vformat and a sink
    int count;         // vformat's result
    std::string buffered;  // through vformat_buffer with room to spare
    int bufferedCount;
};

// Walks the same arguments twice, once per entry point. The caller keeps ownership of args: it
// started the list and must end it.
Formatted run_format(const char *format, va_list args) {
    Formatted result;
    va_list copy;
    // Copied before vformat consumes args; a va_list that has been walked cannot be walked again,
    // so the second call needs its own.
    va_copy(copy, args);
    result.count = vformat(append_sink, &result.text, format, args);
    // The longest text sent through here is the 1002 characters of LongOutputIsNotCut, which fits
    // with its NUL.
    char buffer[1024];
    result.bufferedCount = vformat_buffer(buffer, sizeof buffer, format, copy);
    va_end(copy);
    result.buffered = buffer;
    return result;
}

Formatted ours(const char *format, ...) __attribute__((format(printf, 1, 2)));
Formatted ours(const char *format, ...) {
    va_list args;
    va_start(args, format);
    Formatted result = run_format(format, args);
    va_end(args);
    return result;
}

std::string libc(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string libc(const char *format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// snprintf's path in the image: vformat_buffer behind a variadic call.
int format_buffer(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int format_buffer(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int count = vformat_buffer(buffer, size, format, args);
    va_end(args);
    return count;
}

struct Case {
    const char *call;   // the arguments as written, for the failure message
    const char *want;
    Formatted got;
    bool checkLibc;     // false where our output is ours to define (%p of NULL, NULL with precision, ...)
    std::string libcText;
};

// Our text for a format and its arguments is the C library's.
#define ASSERT_AGREES(...) ASSERT_EQ(ours(__VA_ARGS__).text, libc(__VA_ARGS__))

// FORMAT_CASE: the C library must agree. OWN_CASE: behaviour of our own definition.
#define FORMAT_CASE(want, ...) Case{#__VA_ARGS__, want, ours(__VA_ARGS__), true, libc(__VA_ARGS__)}
// Does not call the C library at all: passing it a NULL for %s or an unknown conversion has no
// defined result to compare.
#define OWN_CASE(want, ...) Case{#__VA_ARGS__, want, ours(__VA_ARGS__), false, std::string()}

// Unknown conversions and a trailing '%' are part of the table on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-truncation"
#pragma GCC diagnostic ignored "-Wformat-overflow"  // NULL for %s, which our formatter defines
std::vector<Case> format_cases() {
    const char *nullText = nullptr;
    // The length modifiers narrow the promoted int: 300 as a signed char is 300 - 256 = 44, and
    // 70000 as a short is 70000 - 65536 = 4464. The %ld case uses INT32_MIN so that its text is
    // the same whether long has 32 or 64 bits. A precision switches off the zero flag, which is
    // why %08.3d of 5 gives five spaces and 005.
    return {
        // What the program prints.
        FORMAT_CASE("deadbeef/00001234", "%08x/%08x", 0xdeadbeefu, 0x1234u),
        FORMAT_CASE("  7", "%3d", 7),
        FORMAT_CASE(" -7", "%3d", -7),
        FORMAT_CASE("1234", "%3d", 1234),
        FORMAT_CASE("123456789abcdef0", "%llx", 0x123456789abcdef0ull),
        FORMAT_CASE("rv=-22", "rv=%d", -22),
        FORMAT_CASE("0x1f", "0x%x", 0x1fu),
        FORMAT_CASE("text\n", "%s\n", "text"),
        FORMAT_CASE("plain text", "plain text"),
        FORMAT_CASE("", ""),

        // Signed and unsigned decimal.
        FORMAT_CASE("0", "%d", 0),
        FORMAT_CASE("-1", "%d", -1),
        FORMAT_CASE("42", "%i", 42),
        FORMAT_CASE("-2147483648", "%d", INT_MIN),
        FORMAT_CASE("2147483647", "%d", INT_MAX),
        FORMAT_CASE("4294967295", "%u", 4294967295u),
        FORMAT_CASE("4000000000", "%u", 4000000000u),
        FORMAT_CASE("-2147483648", "%ld", static_cast<long>(INT32_MIN)),
        FORMAT_CASE("-9223372036854775808", "%lld", static_cast<long long>(INT64_MIN)),
        FORMAT_CASE("9223372036854775807", "%lld", static_cast<long long>(INT64_MAX)),
        FORMAT_CASE("18446744073709551615", "%llu", static_cast<unsigned long long>(UINT64_MAX)),
        FORMAT_CASE("-1", "%lld", -1ll),
        FORMAT_CASE("4294967296", "%llu", 4294967296ull),
        FORMAT_CASE("10000000000000000000", "%llu", 10000000000000000000ull),

        // Hex and octal, with 64-bit values split across the words.
        FORMAT_CASE("abcdef", "%x", 0xabcdefu),
        FORMAT_CASE("ABCDEF", "%X", 0xabcdefu),
        FORMAT_CASE("ffffffff", "%x", 0xffffffffu),
        FORMAT_CASE("100000000", "%llx", 0x100000000ull),
        FORMAT_CASE("ffffffff00000000", "%llx", 0xffffffff00000000ull),
        FORMAT_CASE("00000000ffffffff", "%016llx", 0xffffffffull),
        FORMAT_CASE("FEEDFACECAFEBEEF", "%llX", 0xfeedfacecafebeefull),
        FORMAT_CASE("0", "%llx", 0ull),
        FORMAT_CASE("feedface", "%lx", 0xfeedfaceul),
        FORMAT_CASE("17", "%o", 15u),
        FORMAT_CASE("1777777777777777777777", "%llo", static_cast<unsigned long long>(UINT64_MAX)),

        // Width, zero pad, left justification.
        FORMAT_CASE("   42", "%5d", 42),
        FORMAT_CASE("42   |", "%-5d|", 42),
        FORMAT_CASE("00042", "%05d", 42),
        FORMAT_CASE("-0042", "%05d", -42),
        FORMAT_CASE("42   |", "%-05d|", 42),
        FORMAT_CASE("0000beef", "%08x", 0xbeefu),
        FORMAT_CASE("12345678", "%04x", 0x12345678u),
        FORMAT_CASE("                                      -1", "%40d", -1),
        FORMAT_CASE("     1|2     |3     |", "%*d|%-*d|%*d|", 6, 1, 6, 2, -6, 3),

        // Sign flags, precision of integers, '#'.
        FORMAT_CASE("+7", "%+d", 7),
        FORMAT_CASE("-7", "%+d", -7),
        FORMAT_CASE(" 7", "% d", 7),
        FORMAT_CASE("+0007", "%+05d", 7),
        FORMAT_CASE("005", "%.3d", 5),
        FORMAT_CASE("    -005", "%8.3d", -5),
        FORMAT_CASE("     005", "%08.3d", 5),
        FORMAT_CASE("", "%.0d", 0),
        FORMAT_CASE("     ", "%5.0d", 0),
        FORMAT_CASE("0009", "%.*d", 4, 9),
        FORMAT_CASE("0xff", "%#x", 0xffu),
        FORMAT_CASE("0XFF", "%#X", 0xffu),
        FORMAT_CASE("0", "%#x", 0u),
        FORMAT_CASE("0x0000ff", "%#08x", 0xffu),
        FORMAT_CASE("010", "%#o", 8u),

        // Length modifiers.
        FORMAT_CASE("44", "%hhd", 300),
        FORMAT_CASE("-1", "%hhd", 255),
        FORMAT_CASE("255", "%hhu", -1),
        FORMAT_CASE("4464", "%hd", 70000),
        FORMAT_CASE("65535", "%hu", -1),
        FORMAT_CASE("2345", "%hx", 0x12345u),
        FORMAT_CASE("12345", "%zu", static_cast<size_t>(12345)),
        FORMAT_CASE("-5", "%jd", static_cast<intmax_t>(-5)),
        FORMAT_CASE("-3", "%td", static_cast<ptrdiff_t>(-3)),

        // Strings and characters.
        FORMAT_CASE("   ab", "%5s", "ab"),
        FORMAT_CASE("ab   |", "%-5s|", "ab"),
        FORMAT_CASE("ab", "%.2s", "abcdef"),
        FORMAT_CASE("", "%.0s", "abcdef"),
        FORMAT_CASE("short", "%.10s", "short"),
        FORMAT_CASE("    x", "%5.1s", "xyz"),
        FORMAT_CASE("abc", "%.*s", 3, "abcdef"),
        FORMAT_CASE("A", "%c", 'A'),
        FORMAT_CASE("  A", "%3c", 'A'),
        FORMAT_CASE("A  |", "%-3c|", 'A'),
        FORMAT_CASE("%", "%%"),
        FORMAT_CASE("100%", "100%%"),
        FORMAT_CASE("a%b", "a%%b"),

        // Ours to define.
        OWN_CASE("0x1234", "%p", reinterpret_cast<void *>(0x1234)),
        OWN_CASE("0x0", "%p", static_cast<void *>(nullptr)),
        OWN_CASE("  0xab", "%6p", reinterpret_cast<void *>(0xab)),
        OWN_CASE("(null)", "%s", nullText),
        OWN_CASE("(nu", "%.3s", nullText),
        OWN_CASE("  (null)", "%8s", nullText),
        OWN_CASE("[%k]", "[%k]", 1),
        OWN_CASE("[%5k]", "[%5k]", 1),
        OWN_CASE("end%", "end%"),
        OWN_CASE("end%-5", "end%-5"),
        OWN_CASE("1 %y 2", "%d %y %d", 1, 2),  // an unknown conversion takes no argument
    };
}
#pragma GCC diagnostic pop

TEST(Format, Table) {
    for (const Case &c : format_cases()) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(c.got.text, c.want);
        // The count leaves out the NUL, and comparing it with the text's size catches characters
        // counted but not delivered, or the reverse.
        EXPECT_EQ(c.got.count, static_cast<int>(c.got.text.size()));
        EXPECT_EQ(c.got.buffered, c.got.text);
        EXPECT_EQ(c.got.bufferedCount, c.got.count);
        // Held against the expected text and not against ours, so a wrong table entry shows up as
        // a disagreement of its own.
        if (c.checkLibc) {
            EXPECT_EQ(c.libcText, c.want) << "the C library disagrees with the expected text";
        }
    }
}

TEST(Format, PointerMatchesTheCLibraryForNonNull) {
    // The address differs between runs, so the C library's text is the only expectation available.
    // NULL is left to the table, where 0x0 is our own choice.
    int object = 0;
    void *pointer = &object;
    EXPECT_EQ(ours("%p", pointer).text, libc("%p", pointer));
}

TEST(Format, LongOutputIsNotCut) {
    std::string longText(700, 'q');
    Formatted result = ours("<%s>%300d", longText.c_str(), -5);
    // Two angle brackets, 700 letters and a field of 300. The -5 takes two places of that field,
    // leaving 298 spaces.
    EXPECT_EQ(result.count, 2 + 700 + 300);
    EXPECT_EQ(result.text, "<" + longText + ">" + std::string(298, ' ') + "-5");
}

// snprintf semantics of format_buffer: at most size - 1 characters and a NUL, the full length
// returned, nothing past `size` touched.
TEST(FormatBuffer, Truncates) {
    struct TruncationCase {
        size_t size;
        const char *want;
    };
    // The full text has 9 characters. Size 9 has room for 8 of them and the NUL, so the 5 is lost;
    // size 10 is the first that holds everything.
    const TruncationCase cases[] = {
        {1, ""}, {2, "a"}, {5, "abc-"}, {9, "abc-1234"}, {10, "abc-12345"}, {11, "abc-12345"}, {64, "abc-12345"},
    };
    for (const TruncationCase &c : cases) {
        SCOPED_TRACE(c.size);
        // Larger than the largest size tried, 64, so that bytes past the limit remain to be
        // checked in each case.
        char buffer[80];
        std::memset(buffer, 'Z', sizeof buffer);
        int count = format_buffer(buffer, c.size, "%s-%d", "abc", 12345);
        // The same for each size: the length the text would have had, which is how a caller
        // detects the cut.
        EXPECT_EQ(count, 9);
        EXPECT_STREQ(buffer, c.want);
        for (size_t i = c.size; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], 'Z') << "byte " << i << " written";
    }
}

TEST(FormatBuffer, SizeZeroWritesNothing) {
    char buffer[4] = {'Z', 'Z', 'Z', 'Z'};
    // With no room at all there is no NUL either, yet the count is still 3.
    EXPECT_EQ(format_buffer(buffer, 0, "%s", "abc"), 3);
    EXPECT_EQ(buffer[0], 'Z');
    // A null buffer is accepted with size 0, which lets a caller measure first and allocate
    // afterwards.
    EXPECT_EQ(format_buffer(nullptr, 0, "%d", 123456), 6);
}

TEST(FormatBuffer, TruncatesInsidePaddingAndNumbers) {
    char buffer[8];
    // Two fields of 8 make 16. The cut falls inside the first one, after 7 zeros and before its
    // final 1.
    EXPECT_EQ(format_buffer(buffer, sizeof buffer, "%08x%08x", 1u, 2u), 16);
    EXPECT_STREQ(buffer, "0000000");
    EXPECT_EQ(format_buffer(buffer, sizeof buffer, "%20s", "x"), 20);
    EXPECT_STREQ(buffer, "       ");
    // A sign and 13 digits make 14; size 4 keeps the sign, two digits and the NUL.
    EXPECT_EQ(format_buffer(buffer, 4, "%lld", -1234567890123ll), 14);
    EXPECT_STREQ(buffer, "-12");
}

// 64-bit decimal conversion uses 16-bit steps: sweep values of every size against the C library.
TEST(Format, SweepOfSixtyFourBitValues) {
    // A fixed seed repeats the same values in each run. It must not be 0, since shifts and xors
    // would then yield 0 for ever.
    uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 4000; ++i) {
        // The shift runs from 0 to 63, so the values range from full 64-bit numbers down to a
        // single bit.
        uint64_t value = next() >> (i % 64);
        // Odd rounds are negated. Their shift is at least 1, so the value fits in 63 bits and the
        // negation cannot overflow; a shift of 0 occurs only in even rounds, where the factor is
        // 1.
        long long signedValue = static_cast<long long>(next() >> (i % 64)) * ((i & 1) ? -1 : 1);
        unsigned long long u = value;
        ASSERT_AGREES("%llu", u) << u;
        ASSERT_AGREES("%llx", u) << u;
        ASSERT_AGREES("%llo", u) << u;
        ASSERT_AGREES("%lld", signedValue) << signedValue;
        // The longest signed value takes 20 characters, so a width of 24 pads in each round, and
        // the bar shows that output resumes after the padding.
        ASSERT_AGREES("%-24lld|", signedValue) << signedValue;
        ASSERT_AGREES("%024llX", u) << u;
        unsigned word = static_cast<unsigned>(value);
        int signedWord = static_cast<int>(word);
        ASSERT_AGREES("%u %d %x %08X %o", word, signedWord, word, word, word) << word;
    }
}

}  // namespace
