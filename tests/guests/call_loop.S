@ Asks for its process ID without end.
#include "elf.inc"
    elf_header 0x20000000, 1
    elf_segment 0x20000000, code, code_end, 0x1000
code:
    .word 0xE6000010 | (0x04 << 5)               @ KRN_GetProcessId
    b code
code_end:
