# Start-up: the loader has set sp, gp and the program counter and zeroed the BSS. The entry
# turns the GTE on (SR bit 30) and runs the game, which never returns.
    .set noreorder
    .section .text.start, "ax", @progbits
    .globl _start
    .type _start, @function
    .ent _start
_start:
    mfc0 $t0, $12
    lui $t1, 0x4000
    or $t0, $t0, $t1
    mtc0 $t0, $12
    nop
    jal __main
    nop
    jal main
    nop
1:  b 1b
    nop
    .end _start
    .size _start, . - _start
