// core/native/paths/moby/moby_checks.cpp: the moby path's check table, idle until the
// verification library's entries are set.
#include "core/native/paths/moby/moby_checks.h"
#include "core/runtime/ops_take.h"

// Gives the moby path a full table of check callbacks to call without testing for null. Do-nothing
// functions fill it at start, and moby_checks_set_ops lays supplied entries over them, so a
// missing check costs an empty call. The path reads the table through moby_checks, and whoever
// installs entries must do so before the passes that should report through them.
static void no_window(const char *, uint32_t, uint32_t) {}
static void no_tier(const char *, int64_t) {}
static void no_step(void) {}
static void no_cpu(CPUState *) {}
static void no_verify(CPUState *, const char *, uint32_t, uint32_t) {}
static void no_shaded(CPUState *, uint32_t, uint32_t) {}
static void no_inter(int, int, int, int32_t, const int32_t[4]) {}
static void no_interp_miss(CPUState *, uint32_t, int) {}
static void no_gpf(uint32_t, int32_t, int32_t, double) {}
static void no_hold_probe(uint32_t, double, double, double, double, int32_t) {}
static int no_traced(uint32_t) { return 0; }
static void no_anim(const MobyTraceState &) {}
static void no_world_screen(CPUState *, const MobyTraceState &, const MobyProjVertex *, int32_t) {}
static void no_occl_verify(uint32_t, const MobyProjVertex *, int32_t) {}
static void no_set_pass(const char *) {}

// The initialisers are positional and must follow the member order of MobyCheckOps. Swapping two
// entries of the same signature would still compile. no_step stands in for both the reveal tier
// and the boxes entry, no_cpu for both the build check and the reveal census.
static const MobyCheckOps NO_CHECKS = {
    no_window, no_tier,        no_step, no_cpu,    no_verify,  no_shaded,
    no_cpu,    no_inter,       no_interp_miss,     no_gpf,     no_hold_probe,
    no_traced, no_anim,        no_world_screen,    no_occl_verify,
    no_set_pass, no_step,
};
// Starts as a copy of the idle table, so calls made before any install still land on a function.
static MobyCheckOps s_checks = NO_CHECKS;

const MobyCheckOps &moby_checks(void)
{
    return s_checks;
}

void moby_checks_set_ops(const MobyCheckOps *ops)
{
    // Starting from the idle table means a second call does not inherit entries from the first,
    // and a null table simply restores idle.
    s_checks = NO_CHECKS;
    if (!ops) return;
    MobyCheckOps &c = s_checks;
    ops_take(&c.moby_native_diag_window, ops->moby_native_diag_window);
    ops_take(&c.moby_native_diag_tier, ops->moby_native_diag_tier);
    ops_take(&c.moby_native_diag_tier_reveal, ops->moby_native_diag_tier_reveal);
    ops_take(&c.moby_native_diag_build_check, ops->moby_native_diag_build_check);
    ops_take(&c.moby_native_diag_verify, ops->moby_native_diag_verify);
    ops_take(&c.moby_native_diag_shaded, ops->moby_native_diag_shaded);
    ops_take(&c.moby_native_diag_reveal_census, ops->moby_native_diag_reveal_census);
    ops_take(&c.moby_native_diag_inter, ops->moby_native_diag_inter);
    ops_take(&c.moby_native_diag_interp_miss, ops->moby_native_diag_interp_miss);
    ops_take(&c.moby_native_diag_gpf, ops->moby_native_diag_gpf);
    ops_take(&c.moby_native_diag_hold_probe, ops->moby_native_diag_hold_probe);
    ops_take(&c.moby_native_diag_traced, ops->moby_native_diag_traced);
    ops_take(&c.moby_native_diag_anim, ops->moby_native_diag_anim);
    ops_take(&c.moby_native_diag_world_screen, ops->moby_native_diag_world_screen);
    ops_take(&c.moby_native_occl_verify, ops->moby_native_occl_verify);
    ops_take(&c.moby_native_verify_set_pass, ops->moby_native_verify_set_pass);
    ops_take(&c.moby_native_boxes, ops->moby_native_boxes);
}
