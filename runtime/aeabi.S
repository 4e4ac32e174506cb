/* Run-time helpers that gcc calls on ARMv5TE (no divide instruction) and in Thumb-1 code: division,
 * 64-bit shifts and multiplication, bit counting, byte swapping, and the switch-table dispatchers.
 *
 * Conventions (AAPCS, big-endian): a 64-bit value in a register pair has its HIGH word in the lower
 * register (r0 of r0:r1, r2 of r2:r3). Division by zero does not trap: the quotient is 0 and the
 * remainder is the dividend. Everything but the switch dispatchers is ARM code, reached from Thumb
 * through BLX (every symbol is typed %function, so the linker knows its state); returns use BX LR or
 * a POP of PC, both of which go back to Thumb callers. */
    .syntax unified

.macro arm_function name
    .text
    .arm
    .balign 4
    .global \name
    .type \name, %function
\name:
.endm

.macro thumb_function name
    .text
    .thumb
    .balign 2
    .global \name
    .type \name, %function
    .thumb_func
\name:
.endm

.macro end_function name
    .size \name, . - \name
.endm

/* rd = the bytes of rs in reverse order; rt is scratch. */
.macro bswap_word rd, rs, rt
    eor     \rt, \rs, \rs, ror #16
    bic     \rt, \rt, #0x00ff0000
    mov     \rd, \rs, ror #8
    eor     \rd, \rd, \rt, lsr #8
.endm

/* rd = top - leading zeros of the lowest set bit of rs: its index when top is 31; rt is scratch. */
.macro ctz_word rd, rs, rt, top
    rsb     \rt, \rs, #0
    and     \rd, \rs, \rt             @ lowest set bit
    clz     \rd, \rd
    rsb     \rd, \rd, #\top
.endm

/* ---- 32-bit division ------------------------------------------------------------------------ */

/* r0 / r1: quotient in r0, remainder in r1. Uses r0-r3 only (__aeabi_idivmod relies on r12). */
    arm_function __aeabi_uidivmod
    .global __aeabi_uidiv
    .type __aeabi_uidiv, %function
__aeabi_uidiv:
    subs    r2, r1, #1              @ carry clear only for a zero divisor
    cmphs   r0, r1
    blo     .Luidiv_zero            @ divisor 0, or dividend below divisor
    tst     r1, r2
    beq     .Luidiv_power           @ divisor a power of two
    clz     r2, r1
    clz     r3, r0
    sub     r2, r2, r3              @ divisor << r2 has the dividend's top bit
    mov     r1, r1, lsl r2
    mov     r3, #1
    mov     r3, r3, lsl r2          @ quotient bit for the shifted divisor
    mov     r2, #0                  @ quotient
1:  cmp     r0, r1
    subhs   r0, r0, r1
    orrhs   r2, r2, r3
    movs    r3, r3, lsr #1
    movne   r1, r1, lsr #1
    bne     1b
    mov     r1, r0
    mov     r0, r2
    bx      lr
.Luidiv_power:                      @ r2 = divisor - 1
    clz     r3, r1
    rsb     r3, r3, #31             @ log2(divisor)
    and     r1, r0, r2
    mov     r0, r0, lsr r3
    bx      lr
.Luidiv_zero:
    mov     r1, r0
    mov     r0, #0
    bx      lr
    end_function __aeabi_uidivmod
    .size __aeabi_uidiv, . - __aeabi_uidiv

/* Signed r0 / r1, rounding toward zero: quotient in r0, remainder (sign of the dividend) in r1. */
    arm_function __aeabi_idivmod
    .global __aeabi_idiv
    .type __aeabi_idiv, %function
__aeabi_idiv:
    eor     r12, r0, r1
    and     r12, r12, #0x80000000   @ bit 31: the quotient is negative
    orr     r12, r12, r0, lsr #31   @ bit 0: the remainder is negative
    cmp     r0, #0
    rsblt   r0, r0, #0
    cmp     r1, #0
    rsblt   r1, r1, #0
    push    {r4, lr}
    bl      __aeabi_uidivmod        @ keeps r12
    tst     r12, #0x80000000
    rsbne   r0, r0, #0
    tst     r12, #1
    rsbne   r1, r1, #0
    pop     {r4, pc}
    end_function __aeabi_idivmod
    .size __aeabi_idiv, . - __aeabi_idiv

/* ---- 64-bit division ------------------------------------------------------------------------ */

/* r0:r1 / r2:r3: quotient in r0:r1, remainder in r2:r3. */
    arm_function __aeabi_uldivmod
    orrs    r12, r0, r2
    beq     .Luldiv_32              @ both high words zero
    push    {r4-r8, lr}
    orrs    r12, r2, r3
    beq     .Luldiv_zero            @ divisor 0
    cmp     r0, r2
    cmpeq   r1, r3
    blo     .Luldiv_zero            @ dividend below divisor
    clz     r4, r2                  @ r4 = leading zeros of the divisor
    teq     r2, #0
    clzeq   r12, r3
    addeq   r4, r4, r12
    clz     r5, r0                  @ r5 = leading zeros of the dividend
    teq     r0, #0
    clzeq   r12, r1
    addeq   r5, r5, r12
    sub     r4, r4, r5              @ r4 = shift (0..63)
    subs    r12, r4, #32            @ divisor <<= shift
    bmi     1f
    mov     r2, r3, lsl r12
    mov     r3, #0
    b       2f
1:  rsb     r12, r4, #32
    mov     r2, r2, lsl r4
    orr     r2, r2, r3, lsr r12
    mov     r3, r3, lsl r4
2:  mov     r6, #0                  @ r6:r7 quotient
    mov     r7, #0
3:  subs    r12, r1, r3             @ dividend - divisor, carry set when it fits
    sbcs    r8, r0, r2
    movhs   r1, r12
    movhs   r0, r8
    adcs    r7, r7, r7              @ quotient = quotient * 2 + carry
    adc     r6, r6, r6
    movs    r2, r2, lsr #1          @ divisor >>= 1
    mov     r3, r3, rrx
    subs    r4, r4, #1
    bpl     3b
    mov     r2, r0                  @ remainder
    mov     r3, r1
    mov     r0, r6
    mov     r1, r7
    pop     {r4-r8, pc}
.Luldiv_zero:
    mov     r2, r0
    mov     r3, r1
    mov     r0, #0
    mov     r1, #0
    pop     {r4-r8, pc}
.Luldiv_32:
    push    {r4, lr}
    mov     r0, r1
    mov     r1, r3
    bl      __aeabi_uidivmod
    mov     r3, r1
    mov     r1, r0
    mov     r0, #0
    mov     r2, #0
    pop     {r4, pc}
    end_function __aeabi_uldivmod

/* Signed r0:r1 / r2:r3, rounding toward zero: quotient in r0:r1, remainder in r2:r3. */
    arm_function __aeabi_ldivmod
    push    {r4, lr}
    eor     r4, r0, r2
    and     r4, r4, #0x80000000     @ bit 31: the quotient is negative
    orr     r4, r4, r0, lsr #31     @ bit 0: the remainder is negative
    cmp     r0, #0
    bge     1f
    rsbs    r1, r1, #0
    rsc     r0, r0, #0
1:  cmp     r2, #0
    bge     2f
    rsbs    r3, r3, #0
    rsc     r2, r2, #0
2:  bl      __aeabi_uldivmod        @ keeps r4
    tst     r4, #0x80000000
    beq     3f
    rsbs    r1, r1, #0
    rsc     r0, r0, #0
3:  tst     r4, #1
    beq     4f
    rsbs    r3, r3, #0
    rsc     r2, r2, #0
4:  pop     {r4, pc}
    end_function __aeabi_ldivmod

/* ---- 64-bit shifts and multiplication: value in r0:r1, shift count (0..63) in r2 -------------- */

    arm_function __aeabi_llsl
    subs    r3, r2, #32
    bmi     1f
    mov     r0, r1, lsl r3
    mov     r1, #0
    bx      lr
1:  rsb     r12, r2, #32
    mov     r0, r0, lsl r2
    orr     r0, r0, r1, lsr r12
    mov     r1, r1, lsl r2
    bx      lr
    end_function __aeabi_llsl

    arm_function __aeabi_llsr
    subs    r3, r2, #32
    bmi     1f
    mov     r1, r0, lsr r3
    mov     r0, #0
    bx      lr
1:  rsb     r12, r2, #32
    mov     r1, r1, lsr r2
    orr     r1, r1, r0, lsl r12
    mov     r0, r0, lsr r2
    bx      lr
    end_function __aeabi_llsr

    arm_function __aeabi_lasr
    subs    r3, r2, #32
    bmi     1f
    mov     r1, r0, asr r3
    mov     r0, r0, asr #31
    bx      lr
1:  rsb     r12, r2, #32
    mov     r1, r1, lsr r2
    orr     r1, r1, r0, lsl r12
    mov     r0, r0, asr r2
    bx      lr
    end_function __aeabi_lasr

/* r0:r1 * r2:r3, the low 64 bits of the product in r0:r1. */
    arm_function __aeabi_lmul
    mul     r12, r0, r3             @ high(a) * low(b)
    mla     r12, r2, r1, r12        @ + high(b) * low(a)
    umull   r0, r2, r1, r3          @ low(a) * low(b): low word in r0, high in r2
    add     r2, r2, r12
    mov     r1, r0
    mov     r0, r2
    bx      lr
    end_function __aeabi_lmul

/* ---- bit counting and byte swapping (Thumb-1 has no CLZ) -------------------------------------- */

    arm_function __clzsi2
    clz     r0, r0
    bx      lr
    end_function __clzsi2

    arm_function __clzdi2
    cmp     r0, #0
    clzne   r0, r0
    clzeq   r0, r1
    addeq   r0, r0, #32
    bx      lr
    end_function __clzdi2

    arm_function __ctzsi2
    ctz_word r0, r0, r1, 31
    bx      lr
    end_function __ctzsi2

    arm_function __ctzdi2
    cmp     r1, #0
    beq     1f
    ctz_word r0, r1, r0, 31         @ in the low word
    bx      lr
1:  ctz_word r0, r0, r1, 63         @ in the high word
    bx      lr
    end_function __ctzdi2

    arm_function __popcountsi2
    ldr     r1, =0x55555555
    and     r2, r1, r0, lsr #1
    sub     r0, r0, r2              @ bit pairs
    ldr     r1, =0x33333333
    and     r2, r1, r0, lsr #2
    and     r0, r0, r1
    add     r0, r0, r2              @ nibbles
    add     r0, r0, r0, lsr #4
    ldr     r1, =0x0f0f0f0f
    and     r0, r0, r1              @ bytes
    add     r0, r0, r0, lsr #8
    add     r0, r0, r0, lsr #16
    and     r0, r0, #0x3f
    bx      lr
    end_function __popcountsi2
    .ltorg

    arm_function __popcountdi2
    push    {r4, lr}
    mov     r4, r1
    bl      __popcountsi2           @ high word
    mov     r3, r0
    mov     r0, r4
    bl      __popcountsi2           @ low word (keeps r3)
    add     r0, r0, r3
    pop     {r4, pc}
    end_function __popcountdi2

    arm_function __bswapsi2
    bswap_word r0, r0, r1
    bx      lr
    end_function __bswapsi2

    arm_function __bswapdi2
    bswap_word r3, r0, r2           @ the new low word: bswap(high)
    bswap_word r0, r1, r2           @ the new high word: bswap(low)
    mov     r1, r3
    bx      lr
    end_function __bswapdi2

/* ---- Thumb-1 switch dispatch -----------------------------------------------------------------
 * gcc calls these with BL, the case index in r0 and the jump table right after the call: so LR - 1
 * (LR has the Thumb bit set) is the table. The byte and halfword tables hold half the distance from
 * the table to the case; the word table, aligned to 4, holds the distance itself. Every register but
 * LR is kept. */

    thumb_function __gnu_thumb1_case_uqi
    push    {r1}
    mov     r1, lr
    subs    r1, r1, #1
    ldrb    r1, [r1, r0]
    lsls    r1, r1, #1
    add     lr, lr, r1
    pop     {r1}
    bx      lr
    end_function __gnu_thumb1_case_uqi

    thumb_function __gnu_thumb1_case_sqi
    push    {r1}
    mov     r1, lr
    subs    r1, r1, #1
    ldrsb   r1, [r1, r0]
    lsls    r1, r1, #1
    add     lr, lr, r1
    pop     {r1}
    bx      lr
    end_function __gnu_thumb1_case_sqi

    thumb_function __gnu_thumb1_case_uhi
    push    {r0, r1}
    mov     r1, lr
    subs    r1, r1, #1
    lsls    r0, r0, #1
    ldrh    r1, [r1, r0]
    lsls    r1, r1, #1
    add     lr, lr, r1
    pop     {r0, r1}
    bx      lr
    end_function __gnu_thumb1_case_uhi

    thumb_function __gnu_thumb1_case_shi
    push    {r0, r1}
    mov     r1, lr
    subs    r1, r1, #1
    lsls    r0, r0, #1
    ldrsh   r1, [r1, r0]
    lsls    r1, r1, #1
    add     lr, lr, r1
    pop     {r0, r1}
    bx      lr
    end_function __gnu_thumb1_case_shi

    thumb_function __gnu_thumb1_case_si
    push    {r0, r1}
    mov     r1, lr
    adds    r1, r1, #2              @ (LR - 1 + 3) rounded down to 4: the table
    lsrs    r1, r1, #2
    lsls    r1, r1, #2
    lsls    r0, r0, #2
    ldr     r0, [r1, r0]
    adds    r0, r0, r1
    adds    r0, r0, #1              @ stay in Thumb state
    mov     lr, r0
    pop     {r0, r1}
    bx      lr
    end_function __gnu_thumb1_case_si
