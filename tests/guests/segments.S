@ SEGMENTS one-page segments in a row, each a copy of `mov r0, #7; bx lr`; the first is the entry.
#include "elf.inc"
    elf_header 0x20000000, SEGMENTS
    .set page, 0
    .rept SEGMENTS
    elf_segment 0x20000000 + page * 0x1000, code, code_end, 0x1000
    .set page, page + 1
    .endr
code:
    mov r0, #7
    bx lr
code_end:
