@ Enters Thumb state and runs an undefined halfword (0xde2a).
#include "elf.inc"
    elf_header 0x20000000, 1
    elf_segment 0x20000000, code, code_end, 0x1000
code:
    add r0, pc, #1                               @ thumb_code | 1 (pc reads 8 ahead)
    bx r0
    .thumb
thumb_code:
    .short 0xde2a
    .short 0
code_end:
