@ Loads of 13 registers one after another: the instruction that translates to the most host code,
@ so that a few thousand of them fill a small translation buffer.
#include "elf.inc"
    elf_header 0x20000000, 1
    elf_segment 0x20000000, code, code_end, code_end - code
code:
    mov r0, #0x20000000
    .rept 20000
    ldmia r0, {r1-r12, lr}
    .endr
code_end:
