/* grade: one COMPOSITE post-effect, shaders/grade.frag, that turns the native picture grey by
 * config.toml's strength (0 as drawn, 1 fully grey). */
#include "tindrel_mod_api.h"
#include "tindrel_sdk_wrappers.h"

static const ModApi *g_api;
static ModRecord *g_mod;
#define TINDREL_API g_api
#define TINDREL_MOD g_mod

int tindrel_mod_entry(const ModApi *api, ModRecord *mod)
{
    g_api = api;
    g_mod = mod;
    const int32_t shader = api->shader_register(mod, "shaders/grade.frag");
    if (shader < 0) return 1;
    const int32_t pass = api->postfx_register(mod, shader, 0, 0); /* COMPOSITE */
    if (pass < 0) return 1;
    float strength = (float)TD_CONFIG_NUMBER("strength", 1.0);
    strength = strength < 0.0f ? 0.0f : strength > 1.0f ? 1.0f : strength;
    api->postfx_set_params(mod, pass, &strength, sizeof strength);
    api->postfx_set_enabled(mod, pass, 1);
    TD_LOG(TD_MOD_INFO, "grey strength %.2f", (double)strength);
    return 0;
}
