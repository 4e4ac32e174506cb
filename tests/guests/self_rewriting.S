@ Code that rewrites its loads, makes a kernel call and runs them again, without end: coming back
@ from each call the engine translates them anew.
#include "elf.inc"
    elf_header 0x20000000, 1
    elf_segment 0x20000000, code, code_end, code_end - code
code:
    mov r6, #0x20000000
    add r4, r6, #(after - code)
    ldr r5, [r4]
loop:
    str r5, [r4]
    .word 0xE6000090                             @ KRN_GetProcessId
after:
    .rept 40
    ldmia r6, {r1-r3, r7-r12}
    .endr
    b loop
code_end:
