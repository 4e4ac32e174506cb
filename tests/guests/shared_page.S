@ Two segments that meet inside one page.
#include "elf.inc"
    elf_header 0x20000000, 2
    elf_segment 0x20000000, code, code_end, 0x10
    elf_segment 0x20000800, code, code_end, 0x10
code:
    mov r0, #7
    bx lr
code_end:
