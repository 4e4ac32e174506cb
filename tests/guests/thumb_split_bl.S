@ Enters Thumb state at the last halfword of its page: the first half of a `bl`, whose second half
@ would lie on the next page, which is not mapped.
#include "elf.inc"
    elf_header 0x20000000, 1
    elf_segment 0x20000000, code, code_end, 0x1000
code:
    ldr r0, target
    bx r0
target:
    .word 0x20000FFF                             @ the first half | 1
    .space 0xFFE - (. - code)
    .short 0xF000                                @ bl, first half
code_end:
