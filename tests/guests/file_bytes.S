@ Code that returns 7 at the start of one segment of BYTES file bytes: the loader holds them all.
#include "elf.inc"
    elf_header 0x20000000, 1
    elf_segment 0x20000000, code, code_end, BYTES
code:
    mov r0, #7
    bx lr
    .fill BYTES - 8, 1, 0
code_end:
