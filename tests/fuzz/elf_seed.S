@ A minimal process image for the ELF reader's seed corpus: one code segment, one data segment.
    .text
    .global _start
_start:
    ldr r0, =value
    ldr r0, [r0]
    bx lr
    .data
value:
    .word 0x11223344
    .bss
    .space 64
