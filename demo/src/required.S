# The 25 guest functions the program's game module must export by address. Each sits at
# exactly its address (the linker script places every section); the program hooks them, and
# their bodies only return, except func_80023AC4, which stores the level object's position in
# the hero record as the game's hero-drawing routine does.
    .set noreorder

    .section .text.func_800168DC, "ax", @progbits
    .globl func_800168DC
    .type func_800168DC, @function
    .ent func_800168DC
func_800168DC:
    jr $ra
    move $v0, $zero
    .end func_800168DC
    .size func_800168DC, . - func_800168DC

    .section .text.func_800189F0, "ax", @progbits
    .globl func_800189F0
    .type func_800189F0, @function
    .ent func_800189F0
func_800189F0:
    jr $ra
    move $v0, $zero
    .end func_800189F0
    .size func_800189F0, . - func_800189F0

    .section .text.func_800190D4, "ax", @progbits
    .globl func_800190D4
    .type func_800190D4, @function
    .ent func_800190D4
func_800190D4:
    jr $ra
    move $v0, $zero
    .end func_800190D4
    .size func_800190D4, . - func_800190D4

    .section .text.func_8001C694, "ax", @progbits
    .globl func_8001C694
    .type func_8001C694, @function
    .ent func_8001C694
func_8001C694:
    jr $ra
    move $v0, $zero
    .end func_8001C694
    .size func_8001C694, . - func_8001C694

    .section .text.func_8001ED5C, "ax", @progbits
    .globl func_8001ED5C
    .type func_8001ED5C, @function
    .ent func_8001ED5C
func_8001ED5C:
    jr $ra
    move $v0, $zero
    .end func_8001ED5C
    .size func_8001ED5C, . - func_8001ED5C

    .section .text.func_8001F798, "ax", @progbits
    .globl func_8001F798
    .type func_8001F798, @function
    .ent func_8001F798
func_8001F798:
    jr $ra
    move $v0, $zero
    .end func_8001F798
    .size func_8001F798, . - func_8001F798

    .section .text.func_80020F34, "ax", @progbits
    .globl func_80020F34
    .type func_80020F34, @function
    .ent func_80020F34
func_80020F34:
    jr $ra
    move $v0, $zero
    .end func_80020F34
    .size func_80020F34, . - func_80020F34

    .section .text.func_80022A2C, "ax", @progbits
    .globl func_80022A2C
    .type func_80022A2C, @function
    .ent func_80022A2C
func_80022A2C:
    jr $ra
    move $v0, $zero
    .end func_80022A2C
    .size func_80022A2C, . - func_80022A2C

    .section .text.func_80023AC4, "ax", @progbits
    .globl func_80023AC4
    .type func_80023AC4, @function
    .ent func_80023AC4
# (x, y, z) in a0..a2 -> the words at 0x80078A58, 0x80078A5C, 0x80078A60.
func_80023AC4:
    lui $t0, 0x8008
    sw $a0, -0x75A8($t0)
    sw $a1, -0x75A4($t0)
    sw $a2, -0x75A0($t0)
    jr $ra
    move $v0, $zero
    .end func_80023AC4
    .size func_80023AC4, . - func_80023AC4

    .section .text.func_800258F0, "ax", @progbits
    .globl func_800258F0
    .type func_800258F0, @function
    .ent func_800258F0
func_800258F0:
    jr $ra
    move $v0, $zero
    .end func_800258F0
    .size func_800258F0, . - func_800258F0

    .section .text.func_80034358, "ax", @progbits
    .globl func_80034358
    .type func_80034358, @function
    .ent func_80034358
func_80034358:
    jr $ra
    move $v0, $zero
    .end func_80034358
    .size func_80034358, . - func_80034358

    .section .text.func_8003DFA4, "ax", @progbits
    .globl func_8003DFA4
    .type func_8003DFA4, @function
    .ent func_8003DFA4
func_8003DFA4:
    jr $ra
    move $v0, $zero
    .end func_8003DFA4
    .size func_8003DFA4, . - func_8003DFA4

    .section .text.func_8004EBA8, "ax", @progbits
    .globl func_8004EBA8
    .type func_8004EBA8, @function
    .ent func_8004EBA8
func_8004EBA8:
    jr $ra
    move $v0, $zero
    .end func_8004EBA8
    .size func_8004EBA8, . - func_8004EBA8

    .section .text.func_8004F000, "ax", @progbits
    .globl func_8004F000
    .type func_8004F000, @function
    .ent func_8004F000
func_8004F000:
    jr $ra
    move $v0, $zero
    .end func_8004F000
    .size func_8004F000, . - func_8004F000

    .section .text.func_8004F4BC, "ax", @progbits
    .globl func_8004F4BC
    .type func_8004F4BC, @function
    .ent func_8004F4BC
func_8004F4BC:
    jr $ra
    move $v0, $zero
    .end func_8004F4BC
    .size func_8004F4BC, . - func_8004F4BC

    .section .text.func_8004FEA0, "ax", @progbits
    .globl func_8004FEA0
    .type func_8004FEA0, @function
    .ent func_8004FEA0
func_8004FEA0:
    jr $ra
    move $v0, $zero
    .end func_8004FEA0
    .size func_8004FEA0, . - func_8004FEA0

    .section .text.func_80050240, "ax", @progbits
    .globl func_80050240
    .type func_80050240, @function
    .ent func_80050240
func_80050240:
    jr $ra
    move $v0, $zero
    .end func_80050240
    .size func_80050240, . - func_80050240

    .section .text.func_80050BE0, "ax", @progbits
    .globl func_80050BE0
    .type func_80050BE0, @function
    .ent func_80050BE0
func_80050BE0:
    jr $ra
    move $v0, $zero
    .end func_80050BE0
    .size func_80050BE0, . - func_80050BE0

    .section .text.func_800573C8, "ax", @progbits
    .globl func_800573C8
    .type func_800573C8, @function
    .ent func_800573C8
func_800573C8:
    jr $ra
    move $v0, $zero
    .end func_800573C8
    .size func_800573C8, . - func_800573C8

    .section .text.func_800580F4, "ax", @progbits
    .globl func_800580F4
    .type func_800580F4, @function
    .ent func_800580F4
func_800580F4:
    jr $ra
    move $v0, $zero
    .end func_800580F4
    .size func_800580F4, . - func_800580F4

    .section .text.func_800584C4, "ax", @progbits
    .globl func_800584C4
    .type func_800584C4, @function
    .ent func_800584C4
func_800584C4:
    jr $ra
    move $v0, $zero
    .end func_800584C4
    .size func_800584C4, . - func_800584C4

    .section .text.func_80058864, "ax", @progbits
    .globl func_80058864
    .type func_80058864, @function
    .ent func_80058864
func_80058864:
    jr $ra
    move $v0, $zero
    .end func_80058864
    .size func_80058864, . - func_80058864

    .section .text.func_80058D64, "ax", @progbits
    .globl func_80058D64
    .type func_80058D64, @function
    .ent func_80058D64
func_80058D64:
    jr $ra
    move $v0, $zero
    .end func_80058D64
    .size func_80058D64, . - func_80058D64

    .section .text.func_80059A48, "ax", @progbits
    .globl func_80059A48
    .type func_80059A48, @function
    .ent func_80059A48
func_80059A48:
    jr $ra
    move $v0, $zero
    .end func_80059A48
    .size func_80059A48, . - func_80059A48

    .section .text.func_80059F8C, "ax", @progbits
    .globl func_80059F8C
    .type func_80059F8C, @function
    .ent func_80059F8C
func_80059F8C:
    jr $ra
    move $v0, $zero
    .end func_80059F8C
    .size func_80059F8C, . - func_80059F8C
