// core/runtime/feature_modules.cpp: the fixed module list and the hook dispatch. A module
// whose feature is not built yet stands in the list with no init and no hooks, so the order
// of start-up and dispatch is the final one from the start; the program fills a row's init and
// hooks by name at boot.
#include "core/runtime/feature_modules_internal.h"
#include "core/host/base/log.h"
#include "core/host/base/profiler.h"
#include <cstdio>
#include <cstring>

// Names and order are fixed; init and hooks are written only by feature_module_fill at boot.
static FeatureModule MODULES[FEATURE_MODULE_COUNT] = {
    {"render_paths", nullptr, nullptr},
    {"cyclorama_native", nullptr, nullptr},
    {"moby_native", nullptr, nullptr},
    {"player_native", nullptr, nullptr},
    {"flame_native", nullptr, nullptr},
    {"shadow_native", nullptr, nullptr},
    {"shadow_kelto_native", nullptr, nullptr},
    {"particle_native", nullptr, nullptr},
    {"tracer_native", nullptr, nullptr},
    {"terrain_native", nullptr, nullptr},
    {"ui_sprite_native", nullptr, nullptr},
    {"portal_native", nullptr, nullptr},
    {"transition_native", nullptr, nullptr},
    {"cheats", nullptr, nullptr},
    {"credits-skip", nullptr, nullptr},
    {"levelwarp", nullptr, nullptr},
    {"text_moby_id", nullptr, nullptr},
    {"tumbro-demo-woah", nullptr, nullptr},
    {"polybuf_guard", nullptr, nullptr},
};

enum { SPAN_IDS = 64 };
struct HookState { // simulation thread
    uint32_t (*condition)(void);
    int span_ids[SPAN_IDS]; // profiler name of "hook.<module>" per module index; -1 unknown
    int spans_ready;
};
static HookState s_hooks;

const FeatureModule *feature_modules(size_t *count)
{
    *count = FEATURE_MODULE_COUNT;
    return MODULES;
}

int feature_module_fill(const char *name, void (*init)(const HostOptions *opts),
                        const FeatureHook *hooks)
{
    for (FeatureModule &m : MODULES) {
        if (!name || strcmp(m.name, name) != 0) continue;
        m.init = init;
        m.hooks = hooks;
        return 0;
    }
    tindrel_logf(TD_LOG_ERROR, "boot", "no feature module is named %s", name ? name : "(null)");
    return -1;
}

void feature_modules_init(const HostOptions *opts)
{
    for (const FeatureModule &m : MODULES)
        if (m.init) m.init(opts);
}

void feature_hooks_set_condition(uint32_t (*callback)(void)) { s_hooks.condition = callback; }

static int hook_matches(const FeatureHook &h, uint32_t addr)
{
    if (h.guest_addr != addr) return 0;
    if (h.condition == 0) return 1;
    return s_hooks.condition && s_hooks.condition() == h.condition;
}

static int span_id(const FeatureModule &m, size_t index)
{
    if (!s_hooks.spans_ready) {
        for (int &id : s_hooks.span_ids) id = -1;
        s_hooks.spans_ready = 1;
    }
    if (index >= SPAN_IDS) return -1;
    if (s_hooks.span_ids[index] < 0) {
        char name[96];
        snprintf(name, sizeof name, "hook.%s", m.name ? m.name : "?");
        s_hooks.span_ids[index] = td_prof_name_id(name);
    }
    return s_hooks.span_ids[index];
}

// Runs one handler, timed into its module's span while the profiler records.
static int run_hook(const FeatureModule &m, size_t index, const FeatureHook &h, CPUState *cpu,
                    uint32_t addr)
{
    if (!td_prof_enabled()) return h.handler(cpu, addr);
    const uint64_t t0 = td_prof_now_us();
    const int r = h.handler(cpu, addr);
    const int id = span_id(m, index);
    if (id >= 0) td_prof_accum(id, td_prof_now_us() - t0);
    return r;
}

int feature_hooks_dispatch_list(const FeatureModule *modules, size_t count, CPUState *cpu,
                                uint32_t addr)
{
    for (size_t i = 0; i < count; i++) {
        if (!modules[i].hooks) continue;
        for (const FeatureHook *h = modules[i].hooks; h->guest_addr; h++)
            if (hook_matches(*h, addr) && run_hook(modules[i], i, *h, cpu, addr)) return 1;
    }
    return 0;
}

int feature_hooks_dispatch(CPUState *cpu, uint32_t addr)
{
    return feature_hooks_dispatch_list(MODULES, FEATURE_MODULE_COUNT, cpu, addr);
}

void feature_hooks_claims_list(const FeatureModule *modules, size_t count, PsxClaimMark mark)
{
    for (size_t i = 0; i < count; i++)
        for (const FeatureHook *h = modules[i].hooks; h && h->guest_addr; h++) mark(h->guest_addr);
}

void feature_hooks_claims(PsxClaimMark mark) { feature_hooks_claims_list(MODULES, FEATURE_MODULE_COUNT, mark); }
