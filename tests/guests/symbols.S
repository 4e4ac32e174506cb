@ A symbol table of NAMES global objects, each named by LENGTH bytes ("AAA...a" with a tag of four
@ letters that tells it from the others), and code that returns 7.
#include "elf.inc"
    elf_header 0x20000000, 1, sections - elf_file, 3
    elf_segment 0x20000000, code, code_end, 0x1000
    .balign 4
code:
    mov r0, #7
    bx lr
code_end:
symbols:
    .word 0, 0, 0, 0                             @ the null symbol
    .set i, 0
    .rept NAMES
    .word 1 + i * (LENGTH + 1), 0x20000000, 4
    .byte 0x11, 0                                @ global object
    .short 0xfff1                                @ absolute
    .set i, i + 1
    .endr
symbols_end:
strings:
    .byte 0
    .set i, 0
    .rept NAMES
    .fill LENGTH - 4, 1, 'A'
    .byte 'a' + i / 17576 % 26, 'a' + i / 676 % 26, 'a' + i / 26 % 26, 'a' + i % 26, 0
    .set i, i + 1
    .endr
strings_end:
    .balign 4
sections:
    .word 0, 0, 0, 0, 0, 0, 0, 0, 0, 0          @ the null section
    elf_section 2, symbols, symbols_end, 2, 16   @ SHT_SYMTAB, names in section 2
    elf_section 3, strings, strings_end          @ SHT_STRTAB
