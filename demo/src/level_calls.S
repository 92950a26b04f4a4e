# The level entry 0x8003385C and the credits routine 0x8002D228 at their addresses, each one
# call of its C body (src/level_entry.c; a0 passed on as it came); so are the Tumbro demo's
# load-and-execute routine 0x80056B28 and its restore 0x8002BAB8 (src/tumbro_exec.c). The slot
# routine 0x8005A470, the level-word routine 0x8001364C and the portal-name routine 0x8003C358
# answer what their C body returns (src/level_names.c; a0 and a1 passed on as they came).
    .set noreorder

# answers 1: v0 is the body's result, else 0.
.macro entry addr, body, answers=0
    .section .text.func_\addr, "ax", @progbits
    .globl func_\addr
    .type func_\addr, @function
    .ent func_\addr
func_\addr:
    addiu $sp, $sp, -24
    sw $ra, 16($sp)
    jal \body
    nop
    lw $ra, 16($sp)
.if \answers
    jr $ra
    addiu $sp, $sp, 24
.else
    addiu $sp, $sp, 24
    jr $ra
    move $v0, $zero
.endif
    .end func_\addr
    .size func_\addr, . - func_\addr
.endm

    entry 8002D228, credits_function
    entry 8003385C, level_entry_function
    entry 8002BAB8, tumbro_restore_function
    entry 80056B28, tumbro_loadexec_function

    entry 8001364C, level_word_function, 1
    entry 8003C358, portal_name_function, 1
    entry 8005A470, level_slot_function, 1
