// core/native/paths/path_srend.cpp: the hook runner and the module-calls seam.
#include "core/native/paths/path_srend.h"
#include "core/host/base/ops_idle.h"
#include "core/host/base/profiler.h"
#include "core/native/game_profile.h"
#include "core/native/native_settings.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/ops_take.h"
#include "recomp/src/psx_cpu.h"

// Lets the game's own draw run between two reads of its primitive cursor, so that whatever the
// draw appended becomes one address range recorded for the path. A hook calls path_srend_run,
// works on the range, then calls path_srend_done; the busy flag in the descriptor's state ties the
// two calls together. A separate call table, idle until ops are set, serves direct calls.
static int no_call(CPUState *, uint32_t)
{
    return 0;
}
static const PathModuleCalls NO_CALLS = {no_call};
static PathModuleCalls s_calls = NO_CALLS;

void path_module_calls_set_ops(const PathModuleCalls *ops)
{
    // Resetting first drops whatever an earlier call installed, so a null ops leaves the idle
    // table in force.
    s_calls = NO_CALLS;
    if (ops) ops_take(&s_calls.call_required, ops->call_required);
}

void path_module_calls_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_calls, NO_CALLS, call_required);
}

const PathModuleCalls *path_module_calls(void)
{
    return &s_calls;
}

// The game's pointer to the next free byte of its primitive buffer.
static uint32_t prim_cursor(CPUState *cpu)
{
    return cpu->read32(cpu, game_profile().prim_alloc);
}

int path_srend_run(CPUState *cpu, uint32_t guest_addr, const SrendDesc *desc, uint32_t *begin,
                   uint32_t *end, uint32_t *native_on, uint32_t *verify_on)
{
    const uint32_t verify = desc->verify_enabled && desc->verify_enabled() ? 1u : 0u;
    const uint32_t native = native_owns_display() ? 1u : 0u;
    const int iso = (desc->flags & SREND_NO_ISOLATION_RUN) ? 0 : render_path_isolating();
    const int extra = desc->extra_enabled && desc->extra_enabled();
    if (!verify && !native && !iso && !extra) return 0;
    SrendState *st = desc->state;
    if (st->busy) return 0;
    // From here on the run returns 1, and path_srend_done must follow: until it clears the flag,
    // later runs on this state return 0.
    st->busy = 1;
    *native_on = native;
    *verify_on = verify;
    if (desc->pre_call) desc->pre_call(cpu, native, verify);

    const uint32_t first = prim_cursor(cpu);
    const int timing = td_prof_enabled();
    int span = -1;
    uint64_t t0 = 0;
    if (timing) {
        // The id is kept plus one so that zeroed state reads as not yet interned: id 0 is stored
        // as 1 and comes back as span 0.
        if (st->prof_id_p1 == 0) st->prof_id_p1 = td_prof_name_id(desc->span) + 1;
        span = st->prof_id_p1 - 1;
        t0 = td_prof_now_us();
    }
    if (desc->srend)
        desc->srend(cpu, guest_addr);
    else
        psx_recomp_module()->dispatch_fn(cpu, guest_addr);
    if (timing && span >= 0) td_prof_accum(span, td_prof_now_us() - t0);

    const uint32_t last = prim_cursor(cpu);
    *begin = first;
    *end = last;
    render_path_add_interval(desc->path, first, last);
    return 1;
}

int path_srend_done(const SrendDesc *desc)
{
    desc->state->busy = 0;
    return 1;
}

int path_should_feed(uint32_t path)
{
    return native_owns_display() && render_path_enabled(path) && render_path_drawn_canon(path);
}
