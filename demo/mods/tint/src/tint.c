/* tint: every frame's clear colour from config.toml's [clear] r, g, b, by overriding the
 * demo's gfx_begin(r, g, b) and handing the new arguments to the original. */
#include "tindrel_mod_api.h"
#include "tindrel_sdk_wrappers.h"

static const ModApi *g_api;
static ModRecord *g_mod;
#define TINDREL_API g_api
#define TINDREL_MOD g_mod

static uint32_t s_rgb[3];

static void clear_override(CPUState *cpu)
{
    for (int i = 0; i < 3; i++) TD_ARG(cpu, i) = s_rgb[i];
    g_api->base(cpu);
}

static void on_toggle(CPUState *cpu, int32_t enabled)
{
    (void)cpu;
    TD_LOG(TD_MOD_INFO, "toggle -> %d", (int)enabled);
}

static uint32_t channel(const char *key)
{
    const int64_t v = TD_CONFIG_INT(key, 0);
    return v < 0 ? 0u : v > 255 ? 255u : (uint32_t)v;
}

int tindrel_mod_entry(const ModApi *api, ModRecord *mod)
{
    g_api = api;
    g_mod = mod;
    s_rgb[0] = channel("clear.r");
    s_rgb[1] = channel("clear.g");
    s_rgb[2] = channel("clear.b");
    TD_LOG(TD_MOD_INFO, "clear colour %d,%d,%d", (int)s_rgb[0], (int)s_rgb[1], (int)s_rgb[2]);
    api->register_toggle_hook(mod, on_toggle);
    return api->override_name(mod, "gfx_begin", clear_override) == 0 ? 0 : 1;
}
