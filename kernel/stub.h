/* A call stub: the trap word carrying the call number, then the return.
 * The trap word is emitted as data so that no assembler ever re-encodes it. */
#ifndef KERNEL_STUB_H
#define KERNEL_STUB_H

#define KRN_TRAP_WORD(n) (0xE6000010 | ((n) << 5))

#define KRN_STUB(n, name)        \
    .section .text.stubs, "ax";  \
    .arm;                        \
    .balign 4;                   \
    .global name;                \
    .type name, %function;       \
name:                            \
    .word KRN_TRAP_WORD(n);      \
    bx lr;                       \
    .size name, . - name;

#endif
