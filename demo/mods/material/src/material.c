/* material: one material over every terrain draw (selector channel 2, the rest -1), its
 * fragment shader shaders/stripes.frag, its parameter the stripes' colour, magenta. */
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
    const int32_t shader = api->shader_register(mod, "shaders/stripes.frag");
    if (shader < 0) return 1;
    const MaterialSelector terrain = {sizeof(MaterialSelector), 2, -1, -1, -1, -1, 0};
    const int32_t material = api->material_register(mod, &terrain, shader);
    if (material < 0) return 1;
    static const float magenta[4] = {1.0f, 0.0f, 1.0f, 1.0f};
    api->material_set_params(mod, material, magenta, sizeof magenta);
    TD_LOG(TD_MOD_INFO, "terrain material %d", (int)material);
    return 0;
}
