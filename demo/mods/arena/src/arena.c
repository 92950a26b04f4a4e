/* arena: at entry, "ARENA OK" is written into a block of the guest arena (marked IMMUTABLE, as
 * it never changes); an override of the demo's gfx_hud_text hands that block's guest address to
 * the game in place of level 10's "LEVEL 10", so guest code reads and draws the mod's memory. */
#include "tindrel_mod_api.h"
#include "tindrel_sdk_wrappers.h"

static const ModApi *g_api;
static ModRecord *g_mod;
#define TINDREL_API g_api
#define TINDREL_MOD g_mod

enum { ARENA_IMMUTABLE = 1u };

static const char k_stock[] = "LEVEL 10", k_mine[] = "ARENA OK";
static uint32_t s_text; /* the guest address of the mod's text */

/* 1 when the guest text at addr is exactly k_stock. */
static int is_stock(uint32_t addr)
{
    const char *text = (const char *)g_api->guest(addr);
    if (!text) return 0;
    for (unsigned i = 0; i < sizeof k_stock; i++)
        if (text[i] != k_stock[i]) return 0;
    return 1;
}

/* gfx_hud_text(x, y, text, r, g, b) */
static void hud_text_override(CPUState *cpu)
{
    if (is_stock(TD_ARG(cpu, 2))) TD_ARG(cpu, 2) = s_text;
    g_api->base(cpu);
}

int tindrel_mod_entry(const ModApi *api, ModRecord *mod)
{
    g_api = api;
    g_mod = mod;
    void *host = 0;
    s_text = api->guest_alloc(mod, sizeof k_mine, 4, ARENA_IMMUTABLE, &host);
    if (!s_text || !host) return 1;
    char *text = (char *)host;
    for (unsigned i = 0; i < sizeof k_mine; i++) text[i] = k_mine[i];
    TD_LOG(TD_MOD_INFO, "\"%s\" at guest 0x%08X", k_mine, (unsigned)s_text);
    return api->override_name(mod, "gfx_hud_text", hud_text_override) == 0 ? 0 : 1;
}
