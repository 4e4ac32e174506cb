@ A segment of zeros, entry at its start: the engine translates code it never saw, without end.
#include "elf.inc"
    elf_header 0x20000000, 1
    elf_segment 0x20000000, code, code_end, 0x01000000
code:
    .word 0                                      @ andeq r0, r0, r0, and so on through the zeros
code_end:
