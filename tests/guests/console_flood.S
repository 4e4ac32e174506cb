@ Prints one line of 64 KiB - 1 characters, the longest a SYS_WRITE0 string may be, without end.
#include "elf.inc"
    elf_header 0x20000000, 2
    elf_segment 0x20000000, code, code_end, 0x1000
    elf_segment 0x20100000, text, text_end, 0x10000
code:
    ldr r4, =0x20100000
loop:
    mov r0, #4                   @ SYS_WRITE0
    mov r1, r4
    svc 0x123456
    b loop
    .ltorg
code_end:
text:
    .fill 0xFFFE, 1, 'x'
    .byte '\n', 0
text_end:
