// core/native/paths/verify/path_checks.cpp: the verification library's entries in the paths'
// check tables.
#include "core/native/paths/verify/path_checks.h"
#include "core/native/paths/hero/hero_checks.h"
#include "core/native/paths/moby/moby_checks.h"
#include "core/native/paths/terrain/terrain_checks.h"
#include "core/native/paths/verify/kelto_verify.h"
#include "core/native/paths/verify/moby_pass_diag.h"
#include "core/native/paths/verify/moby_verify.h"
#include "core/native/paths/verify/path_player_verify.h"
#include "core/native/paths/verify/terrain_diag.h"
#include "core/native/paths/verify/terrain_diag_build.h"
#include "core/native/paths/verify/terrain_diag_emit.h"
#include "core/native/paths/verify/terrain_verify.h"

// Connects the hero, moby and terrain render paths to this library's checks by giving each path a
// table of function pointers. Control then runs from path to library: a path calls through its
// table, and the functions named here do the checking and printing. Nothing is verified during the
// call itself, which just hands over three addresses. A repeated call hands over the same three
// tables, since their contents are constant.
void path_checks_install(void)
{
    // Designated initialisers must follow the member order of the struct, here and in the two
    // tables below. A member without a line would be a null pointer unless the struct gives it a
    // default. player_verify_call tests its own switch again, so with the switch off it returns at
    // once even if the caller did not ask player_verify_enabled first.
    static const HeroCheckOps HERO = {
        .kelto_verify_enabled = kelto_verify_enabled,
        .kelto_verify_frame = kelto_verify_frame,
        .player_verify_enabled = player_verify_enabled,
        .player_verify_call = player_verify_call,
    };
    // The last three entries are declared in moby_verify.h. The shaded check, shaded dump, wrong
    // count and test reset declared beside them are not handed over, so a path that wants one
    // through the table needs a new member in MobyCheckOps as well as a line here.
    static const MobyCheckOps MOBY = {
        .moby_native_diag_window = moby_native_diag_window,
        .moby_native_diag_tier = moby_native_diag_tier,
        .moby_native_diag_tier_reveal = moby_native_diag_tier_reveal,
        .moby_native_diag_build_check = moby_native_diag_build_check,
        .moby_native_diag_verify = moby_native_diag_verify,
        .moby_native_diag_shaded = moby_native_diag_shaded,
        .moby_native_diag_reveal_census = moby_native_diag_reveal_census,
        .moby_native_diag_inter = moby_native_diag_inter,
        .moby_native_diag_interp_miss = moby_native_diag_interp_miss,
        .moby_native_diag_gpf = moby_native_diag_gpf,
        .moby_native_diag_hold_probe = moby_native_diag_hold_probe,
        .moby_native_diag_traced = moby_native_diag_traced,
        .moby_native_diag_anim = moby_native_diag_anim,
        .moby_native_diag_world_screen = moby_native_diag_world_screen,
        .moby_native_occl_verify = moby_native_occl_verify,
        .moby_native_verify_set_pass = moby_native_verify_set_pass,
        .moby_native_boxes = moby_native_boxes,
    };
    // Functions are bound by address, so changing a signature in the terrain diagnostics means
    // changing the member's type in TerrainCheckOps too, or the build stops here.
    static const TerrainCheckOps TERRAIN = {
        .terrain_native_face_dump = terrain_native_face_dump,
        .terrain_native_tex_json = terrain_native_tex_json,
        .terrain_native_tile_rgba = terrain_native_tile_rgba,
        .terrain_native_list_format = terrain_native_list_format,
        .terrain_native_diag_build_begin = terrain_native_diag_build_begin,
        .terrain_native_vhash_census = terrain_native_vhash_census,
        .terrain_native_cal_reset = terrain_native_cal_reset,
        .terrain_native_diag_census_arm = terrain_native_diag_census_arm,
        .terrain_native_diag_visibility = terrain_native_diag_visibility,
        .terrain_native_diag_facemap_begin = terrain_native_diag_facemap_begin,
        .terrain_native_diag_emit_mask = terrain_native_diag_emit_mask,
        .terrain_native_diag_gpu_begin = terrain_native_diag_gpu_begin,
        .terrain_native_diag_gpu_rebake = terrain_native_diag_gpu_rebake,
        .terrain_native_diag_gpu_end = terrain_native_diag_gpu_end,
        .terrain_native_diag_timers_on = terrain_native_diag_timers_on,
        .terrain_native_diag_now_us = terrain_native_diag_now_us,
        .terrain_native_diag_timer_sector = terrain_native_diag_timer_sector,
        .terrain_native_diag_nearcen = terrain_native_diag_nearcen,
        .terrain_native_diag_build_end = terrain_native_diag_build_end,
        .terrain_native_cal_face = terrain_native_cal_face,
        .terrain_native_diag_fardbg_face = terrain_native_diag_fardbg_face,
        .terrain_native_diag_drop = terrain_native_diag_drop,
        .terrain_native_diag_facemap = terrain_native_diag_facemap,
        .terrain_native_diag_lpkeep = terrain_native_diag_lpkeep,
        .terrain_native_diag_near = terrain_native_diag_near,
        .terrain_native_diag_cull = terrain_native_diag_cull,
        .terrain_native_diag_bindbg = terrain_native_diag_bindbg,
        .terrain_native_bin_check = terrain_native_bin_check,
        .terrain_native_verify_step = terrain_native_verify_step,
    };
    // The setters receive pointers, so the tables have static storage: one on the stack would
    // leave a dangling pointer in a setter that keeps it.
    hero_checks_set_ops(&HERO);
    moby_checks_set_ops(&MOBY);
    terrain_checks_set_ops(&TERRAIN);
}
