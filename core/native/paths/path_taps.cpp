// core/native/paths/path_taps.cpp: the stand-in hooks of the render paths' feature rows.
#include "core/native/paths/path_taps.h"
#include "core/native/game_profile.h"
#include "core/native/paths/moby_capture.h"
#include "core/native/paths/path_cyclorama.h"
#include "core/native/paths/path_particle.h"
#include "core/native/paths/path_player.h"
#include "core/native/paths/path_portal.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/path_tracer.h"
#include "core/native/paths/path_transition.h"
#include "core/native/paths/render_paths.h"
#include "core/native/paths/terrain_driver.h"
#include <cstring>

// Runs the hooked function through the module's trampoline instead of its dispatch.
static void call_module(CPUState *cpu, uint32_t addr)
{
    path_module_calls()->call_required(cpu, addr);
}

static SrendState s_shadow, s_shadow_kelto, s_flame;

static const SrendDesc SHADOW = {.path = RP_SHADOW, .span = "shadow.srend", .state = &s_shadow};
static const SrendDesc SHADOW_KELTO = {.path = RP_SHADOW,
                                       .span = "shadow_kelto.srend",
                                       .srend = call_module,
                                       .state = &s_shadow_kelto};
static const SrendDesc FLAME = {.path = RP_FLAME, .span = "flame.srend", .state = &s_flame};

struct Tap {
    const char *module;
    uint32_t GameProfile::*field; // the profile's address, or null for addr
    uint32_t addr;
    const SrendDesc *desc; // run under the hook runner
};
static const Tap TAPS[] = {
    {"flame_native", &GameProfile::flame_hook, 0, &FLAME},
    {"shadow_native", &GameProfile::shadow_hook, 0, &SHADOW},
    {"shadow_kelto_native", nullptr, 0x80059A48u, &SHADOW_KELTO},
};
enum { TAP_COUNT = sizeof TAPS / sizeof TAPS[0] };

static uint32_t tap_addr(const Tap &t)
{
    return t.field ? game_profile().*t.field : t.addr;
}

static int tap_hook(CPUState *cpu, uint32_t addr)
{
    for (int i = 0; i < TAP_COUNT; i++) {
        const Tap &t = TAPS[i];
        if (tap_addr(t) != addr) continue;
        uint32_t begin, end, native_on, verify_on;
        if (!path_srend_run(cpu, addr, t.desc, &begin, &end, &native_on, &verify_on)) return 0;
        return path_srend_done(t.desc);
    }
    return 0;
}

enum { ROW_HOOKS = 5 }; // the most taps of one row, and the list's end
struct TapRow {
    const char *module;
    int from_profile;
    FeatureHook hooks[ROW_HOOKS + 1];
};
static TapRow s_rows[] = {
    {"flame_native", 1, {}},
    {"shadow_native", 1, {}},   {"shadow_kelto_native", 0, {}},
};
enum { ROW_COUNT = sizeof s_rows / sizeof s_rows[0] };

static void fill_row(TapRow &row)
{
    int n = 0;
    for (const Tap &t : TAPS) {
        if (strcmp(t.module, row.module) != 0) continue;
        const uint32_t addr = tap_addr(t);
        if (addr && n < ROW_HOOKS) row.hooks[n++] = {addr, tap_hook, 0};
    }
    for (; n <= ROW_HOOKS; n++)
        row.hooks[n] = {0, nullptr, 0};
}

template <int R> static void init_row(const HostOptions *)
{
    fill_row(s_rows[R]);
}
static void (*const ROW_INITS[ROW_COUNT])(const HostOptions *) = {
    init_row<0>, init_row<1>, init_row<2>,
};

// The tap rows, then the rows of the paths built so far.
static FeatureModule s_modules[ROW_COUNT + 8];

const FeatureModule *path_tap_modules(size_t *count)
{
    for (int r = 0; r < ROW_COUNT; r++) {
        fill_row(s_rows[r]);
        s_modules[r] = {s_rows[r].module, s_rows[r].from_profile ? ROW_INITS[r] : nullptr,
                        s_rows[r].hooks};
    }
    cyclorama_native_init(nullptr);
    transition_native_init(nullptr);
    s_modules[ROW_COUNT] = *cyclorama_native_module();
    s_modules[ROW_COUNT + 1] = *transition_native_module();
    s_modules[ROW_COUNT + 2] = *portal_native_module();
    terrain_native_init(nullptr);
    s_modules[ROW_COUNT + 3] = *terrain_native_module();
    moby_native_init(nullptr);
    s_modules[ROW_COUNT + 4] = *moby_native_module();
    s_modules[ROW_COUNT + 5] = *tracer_native_module();
    s_modules[ROW_COUNT + 6] = *particle_native_module();
    player_native_init(nullptr);
    s_modules[ROW_COUNT + 7] = *player_native_module();
    *count = ROW_COUNT + 8;
    return s_modules;
}
