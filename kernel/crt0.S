/* Process entry: own stack, thread priority, then a jump to main. */
    .section .text.entry, "ax"
    .arm
    .balign 4
    .global _start
    .type _start, %function
_start:
    ldr     r2, =_initStackSize
    ldr     r2, [r2]
    ldr     sp, =_initStack
    add     sp, sp, r2              @ stack grows down from the end of the area
    mov     r4, r0                  @ entry argument
    mov     r5, lr                  @ entrant's return address
    mov     r0, #0                  @ thread 0: the caller
    ldr     r1, =_initPriority
    ldr     r1, [r1]
    bl      KRN_SetThreadPriority   @ result ignored
    mov     r0, r4
    mov     lr, r5
    ldr     r12, =main
    bx      r12                     @ jump, not call: main returns to the entrant
    .size _start, . - _start
    .ltorg
