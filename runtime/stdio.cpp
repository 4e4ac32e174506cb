/* printf and friends for the image: the formatter of format.cpp, a bounded buffer on the stack, and
 * ARM semihosting SYS_WRITE0 to put each filled buffer on the debug console. */
#include "stdio.h"

#include <stdint.h>

#include "format.h"

namespace {

const uint32_t kSysWrite0 = 4;  // semihosting: r1 = address of a NUL-terminated string

void semihost_write0(const char *text) {
    register uint32_t operation asm("r0") = kSysWrite0;
    register const char *argument asm("r1") = text;
#if defined(__thumb__)
    asm volatile("svc 0xab" : "+r"(operation) : "r"(argument) : "memory");
#else
    asm volatile("svc 0x123456" : "+r"(operation) : "r"(argument) : "memory");
#endif
}

/* Text on its way to the console; flushed whenever full and at the end of each call. */
struct ConsoleBuffer {
    size_t used;
    char text[256];  // the last byte is kept for the NUL
};

void console_flush(ConsoleBuffer *buffer) {
    if (buffer->used == 0)
        return;
    buffer->text[buffer->used] = '\0';
    semihost_write0(buffer->text);
    buffer->used = 0;
}

void console_sink(void *context, const char *text, size_t length) {
    ConsoleBuffer *buffer = static_cast<ConsoleBuffer *>(context);
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\0')
            continue;
        buffer->text[buffer->used++] = text[i];
        if (buffer->used == sizeof buffer->text - 1)
            console_flush(buffer);
    }
}

}  // namespace

extern "C" int vprintf(const char *format, va_list args) {
    ConsoleBuffer buffer;
    buffer.used = 0;
    int count = vformat(console_sink, &buffer, format, args);
    console_flush(&buffer);
    return count;
}

extern "C" int printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int count = vprintf(format, args);
    va_end(args);
    return count;
}

extern "C" int snprintf(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int count = vformat_buffer(buffer, size, format, args);
    va_end(args);
    return count;
}
