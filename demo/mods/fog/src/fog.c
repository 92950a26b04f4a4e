/* fog: one fog fit set at entry, applied to every far colour the native terrain fades towards:
 * each channel becomes channel x gain + offset (0..255), here a quarter of the game's colour
 * plus a dark red. Disabling the mod clears the fit (null triples) and enabling it sets it
 * again. */
#include "tindrel_mod_api.h"
#include "tindrel_sdk_wrappers.h"

static const ModApi *g_api;
static ModRecord *g_mod;
#define TINDREL_API g_api
#define TINDREL_MOD g_mod

static const float k_gain[3] = {0.25f, 0.25f, 0.25f}, k_offset[3] = {150.0f, 0.0f, 0.0f};

static void on_toggle(CPUState *cpu, int32_t enabled)
{
    (void)cpu;
    g_api->set_fog_fit(g_mod, enabled ? k_gain : 0, enabled ? k_offset : 0);
    TD_LOG(TD_MOD_INFO, "fog fit %s", enabled ? "set" : "cleared");
}

int tindrel_mod_entry(const ModApi *api, ModRecord *mod)
{
    g_api = api;
    g_mod = mod;
    if (api->set_fog_fit(mod, k_gain, k_offset) != 0) return 1;
    TD_LOG(TD_MOD_INFO, "fog fit: gain %.2f, offset %.0f %.0f %.0f", (double)k_gain[0], (double)k_offset[0],
           (double)k_offset[1], (double)k_offset[2]);
    api->register_toggle_hook(mod, on_toggle);
    return 0;
}
