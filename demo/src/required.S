# The 28 guest functions the program's game module must export by address, the camera routine
# the program's free camera replaces and the game's pad-read routine. Each sits at exactly its
# address (the linker script places every section); the program hooks them. Two with no drawing
# role only return, and the player reset re-seats the stage's hero. Every other one writes its
# known packet (the plumbing stage, src/plumbing.c) through the game's primitive cursor;
# 0x80023AC4 first stores the level object's position in the hero record as the game's
# hero-drawing routine does, the level-transition routine 0x8001C694 goes on to its edge fill
# 0x8004F000 from inside its own body, and the portal renderer 0x80050BE0 to its three portal
# draws (src/portal.c, which on the portal stage draws the stage's gates through them instead).
# On the sky stage (a sky count other than 0) the sky draw, the edge fill and the
# level-transition routine draw the stage's sky instead of their packets (src/sky.c); while the
# moby pool pointer is set (the moby stage) the three moby draws draw the stage's objects, or
# end the list (src/moby.c); while the text cursor is set (the title) the text functions spawn
# characters (src/text.c); while the particle class table's first entry is set (the sky stage)
# the particle, glow, sparkle, star and tracer routines draw the stage's effects
# (src/effects.c).
    .set noreorder

# A function that only returns.
.macro bare addr
    .section .text.func_\addr, "ax", @progbits
    .globl func_\addr
    .type func_\addr, @function
    .ent func_\addr
func_\addr:
    jr $ra
    move $v0, $zero
    .end func_\addr
    .size func_\addr, . - func_\addr
.endm

# The start of a drawing function: a frame for the return address, then its known packet.
.macro draw_begin addr
    .section .text.func_\addr, "ax", @progbits
    .globl func_\addr
    .type func_\addr, @function
    .ent func_\addr
func_\addr:
    addiu $sp, $sp, -24
    sw $ra, 16($sp)
    lui $a0, (0x\addr >> 16)
    jal plumbing_packet
    ori $a0, $a0, (0x\addr & 0xFFFF)
.endm

.macro draw_end addr
    lw $ra, 16($sp)
    addiu $sp, $sp, 24
    jr $ra
    move $v0, $zero
    .end func_\addr
    .size func_\addr, . - func_\addr
.endm

.macro draw addr
    draw_begin \addr
    draw_end \addr
.endm

# A function whose body is one call of the demo's C entry (a0-a3 passed on as they came).
.macro calls addr, entry
    .section .text.func_\addr, "ax", @progbits
    .globl func_\addr
    .type func_\addr, @function
    .ent func_\addr
func_\addr:
    addiu $sp, $sp, -24
    sw $ra, 16($sp)
    jal \entry
    nop
    draw_end \addr
.endm

# The routine that adds one interface primitive: a0 = 0 names none (the plumbing stage's call,
# which writes its known packet), else the packet at a0 joins the interface's entry after the
# ones added before it (src/gfx.c).
    .section .text.func_800168DC, "ax", @progbits
    .globl func_800168DC
    .type func_800168DC, @function
    .ent func_800168DC
func_800168DC:
    addiu $sp, $sp, -24
    sw $ra, 16($sp)
    bnez $a0, 1f
    nop
    lui $a0, 0x8001
    jal plumbing_packet
    ori $a0, $a0, 0x68DC
    b 2f
    nop
1:  jal gfx_hud_link
    nop
2:
    draw_end 800168DC

# The two text functions (a0 the string, a1 the first character's position, a2 the step, a3
# the animation byte) and the text frame mark (src/text.c): on the title they spawn and free
# the characters' level objects, elsewhere they write their known packets.
    calls 80017FE4, text_function_a
    calls 800181AC, text_function_b
    calls 80018880, text_mark_function
    calls 800189F0, tracer_function
    draw 800190D4

# The level-transition routine: its packet (or, on the sky stage, the freeze colour), then its
# edge fill, called from inside its own body.
    .section .text.func_8001C694, "ax", @progbits
    .globl func_8001C694
    .type func_8001C694, @function
    .ent func_8001C694
func_8001C694:
    addiu $sp, $sp, -24
    sw $ra, 16($sp)
    jal sky_freeze_enter
    nop
    jal func_8004F000
    nop
    jal sky_freeze_leave
    nop
    draw_end 8001C694

    bare 8001ED5C

# The three moby draws: the regular, the special and the shaded one (src/moby.c), each its
# known packet off the moby stage.
    calls 8001F798, moby_function
    calls 80020F34, moby_spec_function
    calls 80022A2C, moby_shaded_function

# (x, y, z) in a0..a2 -> the words at 0x80078A58, 0x80078A5C, 0x80078A60, then the hero
# (src/hero.c), or the known packet off the hero stage.
    .section .text.func_80023AC4, "ax", @progbits
    .globl func_80023AC4
    .type func_80023AC4, @function
    .ent func_80023AC4
func_80023AC4:
    lui $t0, 0x8008
    sw $a0, -0x75A8($t0)
    sw $a1, -0x75A4($t0)
    sw $a2, -0x75A0($t0)
    addiu $sp, $sp, -24
    sw $ra, 16($sp)
    jal hero_function
    nop
    draw_end 80023AC4

    bare 80034358
# The player reset: the hero stage walks its hero on from where its record was placed
# (src/hero.c).
    calls 8003DFA4, hero_reset_function
# The camera routine (a0 the scene's subject, or 0): not one of the 28, but the program replaces
# it while its free camera flies (src/camera.c).
    calls 80037BD4, camera_function
# The per-frame routine, first in every frame: not one of the 28 either; the program's
# primitive-buffer guard watches the last frame's cursor at it (src/dense.c).
    bare 80016784
# The pad-read routine, once a frame after the level entry: not one of the 28 either; it reads
# the pads through the SDK's buffers (pad_update, src/system.c), and the program's pad-read
# probe times its entry against the VBL.
    calls 80053C68, pad_update
# The sky draw (a0 the group, a1 and a2 the two camera matrices) and the edge fill: on the sky
# stage they draw the sky (src/sky.c), elsewhere their known packet; the hero shadow, the object
# shadows and the flame likewise draw on the hero stage (src/hero.c, src/shadow.c, src/flame.c).

    calls 8004EBA8, sky_function
# The terrain hook (a0 the group): on the terrain stage it draws the terrain (src/terrain.c).
    calls 800258F0, terrain_function
    calls 8004F000, sky_fill_function
# The portal renderer and its three draws (a0 what the draw fills the opening from): on the
# portal stage (a portal count other than 0) they draw the stage's gates (src/portal.c);
# elsewhere the renderer writes its known packet and calls the three, which write theirs.
    calls 8004F4BC, portal_secondary_function
    calls 8004FEA0, portal_close_function
    calls 80050240, portal_blended_function
    calls 80050BE0, portal_render_function

    calls 800573C8, particle_function
    calls 800580F4, glow_function
    calls 800584C4, sparkle_function
    calls 80058864, star_function
    calls 80058D64, flame_function
    calls 80059A48, hero_shadow_function
    calls 80059F8C, moby_shadow_function
