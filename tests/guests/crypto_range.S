@ The kernel's crypto calls over a zero segment of 64 MiB and one page at 0x30000000: the SHA-1 of
@ all of it, then AES-128-CBC of its first 64 MiB in place (zero key and IV), then of one block
@ more than a call may encipher. The three results go to RESULTS, the digest to DIGEST.
#include "elf.inc"
    .set DATA, 0x20000800
    .set CONTEXT, DATA              @ 96 bytes
    .set DIGEST, DATA + 0x80        @ 20 bytes
    .set KEY, DATA + 0x100          @ 16 zero bytes
    .set IV, DATA + 0x120           @ 16 zero bytes
    .set HANDLE, DATA + 0x140
    .set RESULTS, DATA + 0x160      @ 3 words
    .set ZEROS, 0x30000000
    .set CIPHER_MAX, 0x04000000
    elf_header 0x20000000, 2
    elf_segment 0x20000000, code, code_end, 0x1000
    elf_segment ZEROS, code_end, code_end, CIPHER_MAX + 0x1000
    .macro trap n
    .word 0xE6000010 | ((\n) << 5)
    .endm
code:
    ldr sp, =0x20000F00
    mov r10, lr
    ldr r11, =RESULTS
    ldr r0, =CONTEXT                @ KRNC_GenerateHash(context, 0, 0, 0, 0)
    mov r1, #0
    mov r2, #0
    mov r3, #0
    str r3, [sp]
    trap 0x67
    ldr r0, =CONTEXT                @ KRNC_GenerateHash(context, ZEROS, all, 2, DIGEST)
    ldr r1, =ZEROS
    ldr r2, =CIPHER_MAX + 0x1000
    mov r3, #2
    ldr r4, =DIGEST
    str r4, [sp]
    trap 0x67
    str r0, [r11], #4
    ldr r0, =HANDLE                 @ KRNC_CreateObject(&handle, 0, 0)
    mov r1, #0
    mov r2, #0
    trap 0x5b
    ldr r0, =HANDLE                 @ KRNC_ImportSecretKey(handle, 0, 0, 0, 0, 0, KEY)
    ldr r0, [r0]
    mov r1, #0
    mov r2, #0
    mov r3, #0
    str r3, [sp]
    str r3, [sp, #4]
    ldr r4, =KEY
    str r4, [sp, #8]
    trap 0x5d
    ldr r5, =CIPHER_MAX
    bl encrypt
    ldr r5, =CIPHER_MAX + 16
    bl encrypt
    mov r0, #0
    mov lr, r10
    bx lr
@ KRNC_Encrypt(handle, IV, ZEROS, r5, ZEROS), its result stored at r11
encrypt:
    ldr r0, =HANDLE
    ldr r0, [r0]
    ldr r1, =IV
    ldr r2, =ZEROS
    mov r3, r5
    str r2, [sp]
    trap 0x69
    str r0, [r11], #4
    bx lr
    .ltorg
code_end:
