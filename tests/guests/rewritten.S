@ A function the host overwrites between two calls: `mov r0, #1; bx lr` at 0x20000000.
#include "elf.inc"
    elf_header 0x20000000, 1
    elf_segment 0x20000000, code, code_end, 0x1000
code:
    mov r0, #1
    bx lr
code_end:
