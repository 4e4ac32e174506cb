@ A minimal process image for the ELF reader's seed corpus: one code segment, one data segment, and
@ a symbol table (global and local symbols, a function with its size) for the reader to index.
    .text
    .global _start
    .global main
    .type main, %function
_start:
main:
    ldr r0, =value
    ldr r0, [r0]
    bx lr
    .size main, . - main
    .data
    .type value, %object
value:
    .word 0x11223344
    .size value, 4
    .bss
    .space 64
