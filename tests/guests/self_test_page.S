@ Code on the page where the engine's start-up check runs its own code: `mov r0, #5; bx lr`.
#include "elf.inc"
    elf_header 0x7ffe0000, 1
    elf_segment 0x7ffe0000, code, code_end, 0x1000
code:
    mov r0, #5
    bx lr
code_end:
