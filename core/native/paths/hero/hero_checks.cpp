// core/native/paths/hero/hero_checks.cpp: the hero path's check table, idle until the
// verification library's entries are set.
#include "core/native/paths/hero/hero_checks.h"
#include "core/runtime/ops_take.h"

// Keeps the table of callbacks behind the hero path's checks. It starts out with functions that
// return 0 or do nothing, so a caller can use an entry without a null test.
static int no_switch(void) { return 0; }
static void no_frame(CPUState *, uint32_t, uint32_t) {}
static void no_call(CPUState *, uint32_t, uint32_t, int, int) {}

static const HeroCheckOps NO_CHECKS = {no_switch, no_frame, no_switch, no_call};
static HeroCheckOps s_checks = NO_CHECKS;

const HeroCheckOps &hero_checks(void)
{
    return s_checks;
}

void hero_checks_set_ops(const HeroCheckOps *ops)
{
    // Back to idle first, so an entry left null in the new table does not keep an earlier table's
    // function.
    s_checks = NO_CHECKS;
    if (!ops) return;
    ops_take(&s_checks.kelto_verify_enabled, ops->kelto_verify_enabled);
    ops_take(&s_checks.kelto_verify_frame, ops->kelto_verify_frame);
    ops_take(&s_checks.player_verify_enabled, ops->player_verify_enabled);
    ops_take(&s_checks.player_verify_call, ops->player_verify_call);
}
