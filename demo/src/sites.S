/* The call sites the program patches: each site_ function's first instructions are what
   demo-pack lists in channel_sites.txt, so in the compiled game they call the program's patch
   point instead. On the console they are plain arithmetic and stores; test_patch_points
   checks that the patched ones still compute what these instructions do, and that the
   guarded stores follow the latches the other sites set. */
    .set noreorder
    .text

    .macro site name
    .globl site_\name
    .type site_\name, @function
    .ent site_\name
site_\name:
    .endm
    .macro endsite name
    jr $ra
    nop
    .end site_\name
    .size site_\name, . - site_\name
    .endm

/* u32 site_cone_widen_permoby(u32 a, u32 b, u32 c, u32 d): a - b */
    site cone_widen_permoby
    subu $v0, $a0, $a1
    endsite cone_widen_permoby

/* u32 site_cone_widen_shaded(u32 a, u32 b): a - 102 */
    site cone_widen_shaded
    addiu $v0, $a0, -102
    endsite cone_widen_shaded

/* void site_dist_gate_lower(s32 x), site_dist_gate_upper(s32 x): the compare the game keeps
   elsewhere; here the site replaces an instruction without effect */
    site dist_gate_lower
    nop
    endsite dist_gate_lower

    site dist_gate_upper
    nop
    endsite dist_gate_upper

/* void site_mwasdrawn_clear_store(u8 *object, u32 value), site_mwasdrawn_store(...): the
   object's drawn byte at +0x2E */
    site mwasdrawn_clear_store
    sb $a1, 0x2E($a0)
    endsite mwasdrawn_clear_store

    site mwasdrawn_store
    sb $a1, 0x2E($a0)
    endsite mwasdrawn_store

/* void site_part_drawn_store(u8 *particle, u32 value) */
    site part_drawn_store
    sb $a1, 0($a0)
    endsite part_drawn_store

/* u32 site_part_cull_sx1(u32 a, u32 b), site_part_cull_sx2(...): a - b */
    site part_cull_sx1
    subu $v0, $a0, $a1
    endsite part_cull_sx1

    site part_cull_sx2
    subu $v0, $a0, $a1
    endsite part_cull_sx2

/* u32 site_part_cull_4vert(u32 a): a << 16 */
    site part_cull_4vert
    sll $v0, $a0, 16
    endsite part_cull_4vert

/* u32 site_sparkle_canon_sx(void): the latest screen X moved into the upper half (three
   instructions: the move from the GTE waits one slot) */
    site sparkle_canon_sx
    mfc2 $v0, $14
    nop
    sll $v0, $v0, 16
    endsite sparkle_canon_sx
