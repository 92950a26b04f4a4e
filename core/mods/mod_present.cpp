// core/mods/mod_present.cpp: see mod_present.h.
#include "core/mods/mod_present.h"
#include "core/host/base/containers.h"
#include "core/host/base/log.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mods.h"
#include "core/mods/mods_internal.h"
#include <cstring>

enum { TIMER_WINDOW = 512 };

struct PresentHookRow {
    ModPresentFunc fn;
    const char *owner;
    uint32_t disabled;
};

// Simulation thread.
struct PresentState {
    ModVec hooks; // PresentHookRow, "present_hooks"
    int ready;
    uint32_t tick;   // the mod tick counter
    uint32_t window; // ticks in the timer window
};
static PresentState s_pr;

void mod_present_reset(void)
{
    if (s_pr.ready) mod_vec_free(&s_pr.hooks);
    s_pr = PresentState{};
}

uint32_t mods_tick_counter(void) { return s_pr.tick; }

void mods_present_step(CPUState *cpu, int tick_flag)
{
    if (!tick_flag || mods_count() == 0) return;
    mods_tick(cpu, ++s_pr.tick);
    if (++s_pr.window >= TIMER_WINDOW) {
        mod_timers_report(TIMER_WINDOW);
        s_pr.window = 0;
    }
}

int mod_present_hook_add(ModPresentFunc fn, const char *owner)
{
    if (!fn) return -1;
    if (!s_pr.ready) {
        mod_vec_init(&s_pr.hooks, sizeof(PresentHookRow), 16, "present_hooks", 16);
        s_pr.ready = 1;
    }
    PresentHookRow *row = (PresentHookRow *)mod_vec_push(&s_pr.hooks);
    if (!row) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "present-hook table allocation failed — cannot add %s",
                     owner ? owner : "?");
        return -1;
    }
    *row = PresentHookRow{fn, owner, owner && mod_find(owner) && !mod_enabled(owner) ? 1u : 0u};
    return 0;
}

void mod_present_hooks_remove_owner(const char *owner)
{
    if (!owner || !s_pr.ready) return;
    for (size_t i = mod_vec_count(&s_pr.hooks); i-- > 0;) {
        const PresentHookRow *r = (const PresentHookRow *)mod_vec_get(&s_pr.hooks, i);
        if (r->owner && !strcmp(r->owner, owner)) mod_vec_remove(&s_pr.hooks, i);
    }
}

void mod_present_hooks_set_owner_enabled(const char *owner, int enabled)
{
    if (!owner || !s_pr.ready) return;
    for (size_t i = 0; i < mod_vec_count(&s_pr.hooks); i++) {
        PresentHookRow *r = (PresentHookRow *)mod_vec_get(&s_pr.hooks, i);
        if (r->owner && !strcmp(r->owner, owner)) r->disabled = enabled ? 0u : 1u;
    }
}

size_t mod_present_hook_count(void) { return s_pr.ready ? mod_vec_count(&s_pr.hooks) : 0; }

size_t mod_present_hook_enabled_count(void)
{
    size_t n = 0;
    for (size_t i = 0; i < mod_present_hook_count(); i++)
        n += ((const PresentHookRow *)mod_vec_get(&s_pr.hooks, i))->disabled ? 0 : 1;
    return n;
}
