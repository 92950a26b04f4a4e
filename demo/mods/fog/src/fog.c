/* fog: one fog fit set at entry, applied to every far colour the native terrain fades towards:
 * each channel becomes channel x gain + offset (0..255), here a quarter of the game's colour
 * plus a dark red. The fit stays for the run; a mod clears it with null triples. */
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
    static const float gain[3] = {0.25f, 0.25f, 0.25f}, offset[3] = {150.0f, 0.0f, 0.0f};
    if (api->set_fog_fit(mod, gain, offset) != 0) return 1;
    TD_LOG(TD_MOD_INFO, "fog fit: gain %.2f, offset %.0f %.0f %.0f", (double)gain[0], (double)offset[0],
           (double)offset[1], (double)offset[2]);
    return 0;
}
