# The Tumbro demo's overlay header (magic 48, its step and its self-test), and its sound routine
# at 0x8007AAD4, 0x9C bytes into the overlay: a0 the sound, passed on to its C body
# (overlays/tumbro.c).
    .set noreorder
    .section .ovl_header, "ax", @progbits
    .globl k_tumbro_header
k_tumbro_header:
    .word 48, tumbro_step, tumbro_selftest

    .org 0x9C
    .globl func_8007AAD4
    .type func_8007AAD4, @function
    .ent func_8007AAD4
func_8007AAD4:
    addiu $sp, $sp, -24
    sw $ra, 16($sp)
    jal tumbro_sound
    nop
    lw $ra, 16($sp)
    addiu $sp, $sp, 24
    jr $ra
    move $v0, $zero
    .end func_8007AAD4
    .size func_8007AAD4, . - func_8007AAD4
