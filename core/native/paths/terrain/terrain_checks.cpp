// core/native/paths/terrain/terrain_checks.cpp: the terrain's check table, idle until the
// verification library's entries are set.
#include "core/native/paths/terrain/terrain_checks.h"
#include "core/runtime/ops_take.h"

// Do-nothing functions stand in for the terrain's diagnostics until real ones are copied over
// them, so the build and the emission can call through the table without testing an entry for
// null. terrain_checks_set_ops puts the idle table back and then takes the given entries one by
// one, and terrain_checks hands out a reference to that one shared table. The copy takes no lock,
// so setting has to be finished before another thread reads the table.
static void no_face_dump(CPUState *, uint32_t, uint32_t) {}
static void no_tex_json(CPUState *, FILE *, const char *, uint32_t) {}
static void no_tile_rgba(const uint16_t *, const TerrainTexAttr *, int32_t, int32_t, uint8_t *,
                         int32_t, int32_t, int32_t)
{
}
static void no_list_format(char *buf, size_t size, const uint32_t *, const uint32_t *)
{
    // A caller may print the buffer straight away, so it has to hold a terminated string even when
    // idle. With size 0 there is no byte to write, hence the test.
    if (size) buf[0] = 0;
}
static void no_step(void) {}
// The count pointer behind the second argument is left as it was, so a caller has to give it a
// value before the call. The emission tests both the census and its count before it records a
// sector.
static TerrainSectorCensus *no_census(uint32_t, std::atomic<uint32_t> **) { return nullptr; }
static void no_visibility(CPUState *, const TerrainVisChoice &) {}
static int no_facemap_begin(uint32_t) { return 0; }
// A mask of 0 has none of the TERRAIN_DIAG_ bits set, which is what keeps the per-face diagnostic
// blocks of the emission from running.
static uint32_t no_emit_mask(uint32_t, int, int, uint32_t) { return 0; }
static void no_rebake(uint32_t) {}
static void no_gpu_end(int) {}
static int no_timers(void) { return 0; }
static int64_t no_now(void) { return 0; }
static void no_timer_sector(int32_t, uint32_t) {}
static void no_nearcen(const TerrainBuildStats &) {}
static void no_build_end(const TerrainDiagBuildEnd &) {}
static void no_cal_face(int, double, double) {}
static void no_fardbg_face(const TerrainFaceDiag &, int, int, int32_t, int, int, int,
                           const TerrainTexAttr &, const uint32_t[4][3])
{
}
static void no_drop(const TerrainFaceDiag &, const char *) {}
static void no_facemap(const TerrainFaceDiag &, int, int, int, int, int) {}
static void no_lpkeep(const TerrainFaceDiag &, int, const int32_t[4][3]) {}
static void no_near(int, int, int, int) {}
static void no_cull(const TerrainFaceDiag &, int, int, uint32_t, double, int, const double[4]) {}
static void no_bindbg(uint32_t, uint32_t, double, int32_t, double, double, int32_t, int, int, int)
{
}
static void no_bin_check(CPUState *, uint32_t, uint32_t, uint32_t, uint32_t, double, int, int) {}
static void no_verify_step(CPUState *, int32_t) {}

// The initialiser goes by position, so its order has to follow the members of TerrainCheckOps
// exactly. A new member needs its idle function at the same place: entries that share a signature,
// such as the four no_step ones, can be swapped without a compile error, and a missing last one
// would be null.
static const TerrainCheckOps NO_CHECKS = {
    no_face_dump,   no_tex_json,      no_tile_rgba,   no_list_format,  no_step,
    no_step,        no_step,          no_census,      no_visibility,   no_facemap_begin,
    no_emit_mask,   no_step,          no_rebake,      no_gpu_end,      no_timers,
    no_now,         no_timer_sector,  no_nearcen,     no_build_end,    no_cal_face,
    no_fardbg_face, no_drop,          no_facemap,     no_lpkeep,       no_near,
    no_cull,        no_bindbg,        no_bin_check,   no_verify_step,
};
static TerrainCheckOps s_checks = NO_CHECKS;

const TerrainCheckOps &terrain_checks(void)
{
    // The reference is to the live table, not a snapshot, so one taken before
    // terrain_checks_set_ops sees the new entries afterwards.
    return s_checks;
}

void terrain_checks_set_ops(const TerrainCheckOps *ops)
{
    // Starting from the idle table on each call means that entries of an earlier table do not
    // survive where the new one has null, and that a null table alone switches everything back to
    // idle.
    s_checks = NO_CHECKS;
    if (!ops) return;
    TerrainCheckOps &c = s_checks;
    // Entries are taken by name, one line each. A member added to the struct but not to this list
    // would stay idle without any error.
    ops_take(&c.terrain_native_face_dump, ops->terrain_native_face_dump);
    ops_take(&c.terrain_native_tex_json, ops->terrain_native_tex_json);
    ops_take(&c.terrain_native_tile_rgba, ops->terrain_native_tile_rgba);
    ops_take(&c.terrain_native_list_format, ops->terrain_native_list_format);
    ops_take(&c.terrain_native_diag_build_begin, ops->terrain_native_diag_build_begin);
    ops_take(&c.terrain_native_vhash_census, ops->terrain_native_vhash_census);
    ops_take(&c.terrain_native_cal_reset, ops->terrain_native_cal_reset);
    ops_take(&c.terrain_native_diag_census_arm, ops->terrain_native_diag_census_arm);
    ops_take(&c.terrain_native_diag_visibility, ops->terrain_native_diag_visibility);
    ops_take(&c.terrain_native_diag_facemap_begin, ops->terrain_native_diag_facemap_begin);
    ops_take(&c.terrain_native_diag_emit_mask, ops->terrain_native_diag_emit_mask);
    ops_take(&c.terrain_native_diag_gpu_begin, ops->terrain_native_diag_gpu_begin);
    ops_take(&c.terrain_native_diag_gpu_rebake, ops->terrain_native_diag_gpu_rebake);
    ops_take(&c.terrain_native_diag_gpu_end, ops->terrain_native_diag_gpu_end);
    ops_take(&c.terrain_native_diag_timers_on, ops->terrain_native_diag_timers_on);
    ops_take(&c.terrain_native_diag_now_us, ops->terrain_native_diag_now_us);
    ops_take(&c.terrain_native_diag_timer_sector, ops->terrain_native_diag_timer_sector);
    ops_take(&c.terrain_native_diag_nearcen, ops->terrain_native_diag_nearcen);
    ops_take(&c.terrain_native_diag_build_end, ops->terrain_native_diag_build_end);
    ops_take(&c.terrain_native_cal_face, ops->terrain_native_cal_face);
    ops_take(&c.terrain_native_diag_fardbg_face, ops->terrain_native_diag_fardbg_face);
    ops_take(&c.terrain_native_diag_drop, ops->terrain_native_diag_drop);
    ops_take(&c.terrain_native_diag_facemap, ops->terrain_native_diag_facemap);
    ops_take(&c.terrain_native_diag_lpkeep, ops->terrain_native_diag_lpkeep);
    ops_take(&c.terrain_native_diag_near, ops->terrain_native_diag_near);
    ops_take(&c.terrain_native_diag_cull, ops->terrain_native_diag_cull);
    ops_take(&c.terrain_native_diag_bindbg, ops->terrain_native_diag_bindbg);
    ops_take(&c.terrain_native_bin_check, ops->terrain_native_bin_check);
    ops_take(&c.terrain_native_verify_step, ops->terrain_native_verify_step);
}
