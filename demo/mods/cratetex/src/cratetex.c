/* cratetex: the sky stage's crates drawn with the mod's own texture 0x0C8A. Before each call of
 * the regular moby draw, the crate's class model (class 2 of the class table) is followed to its
 * animations' near and far face lists, and every textured face is pointed at the texture: its
 * texture-page half-word gets colour mode 3, which the native renderer reads as a mod texture
 * named by the CLUT half-word, and that half-word the id. The model data is the game's, so the faces stay changed for the run
 * once written; a face already pointing at the id is left alone. */
#include "tindrel_mod_api.h"
#include "tindrel_sdk_wrappers.h"

static const ModApi *g_api;
static ModRecord *g_mod;
#define TINDREL_API g_api
#define TINDREL_MOD g_mod

enum {
    CLASS_TABLE = 0x80076378u, /* the class table: a model pointer a class */
    CRATE_CLASS = 2,
    ANIMS = 56,                /* the class model's animation headers, from +56 */
    MAX_ANIMS = 8,
    NEAR_FACES = 20,           /* an animation header's near and far face lists */
    FAR_FACES = 28,
    TEXTURE_ID = 0x0C8A,
    MODE_RAW = 3u << 7,        /* the texture-page half-word's colour mode 3 */
    MAX_LIST = 4096,
};

static uint32_t s_faces;       /* textured faces pointed at the texture so far */

static uint32_t *words(uint32_t addr)
{
    return (addr >> 24) == 0x80 && !(addr & 3) ? (uint32_t *)g_api->guest(addr) : 0;
}

/* A face list: its byte length, then records of 8 bytes (a triangle) or 12 (a quad), each with
   three texture words more when bit 1 of its first word is set: {u0 v0 CLUT, u1 v1 page, ...}. */
static void retexture(uint32_t list)
{
    uint32_t *w = words(list);
    if (!w || w[0] < 4 || w[0] > MAX_LIST) return;
    const uint32_t end = w[0] / 4;
    for (uint32_t i = 1; i + 2 <= end;) {
        const uint32_t first = w[i], size = (first & 0x80000000u ? 3 : 2) + (first & 2u ? 3 : 0);
        if (i + size > end) return;
        if (first & 2u) {
            uint32_t *t = &w[i + size - 3];
            const uint32_t clut = (uint32_t)TEXTURE_ID << 16 | (t[0] & 0xFFFFu);
            const uint32_t page = (t[1] | MODE_RAW << 16);
            if (t[0] != clut || t[1] != page) {
                t[0] = clut;
                t[1] = page;
                s_faces++;
            }
        }
        i += size;
    }
}

static void retexture_crate(void)
{
    const uint32_t *table = words(CLASS_TABLE);
    if (!table) return;
    const uint32_t *model = words(table[CRATE_CLASS]);
    if (!model || (model[0] & 0x80000000u)) return;
    const uint32_t before = s_faces;
    for (int a = 0; a < MAX_ANIMS; a++) {
        const uint32_t *anim = words(model[ANIMS / 4 + a]);
        if (!anim) break;
        retexture(anim[NEAR_FACES / 4]);
        retexture(anim[FAR_FACES / 4]);
    }
    if (s_faces != before)
        TD_LOG(TD_MOD_INFO, "crate faces on texture 0x%04X: %u", TEXTURE_ID, (unsigned)s_faces);
}

/* the regular moby draw */
static void moby_draw_override(CPUState *cpu)
{
    retexture_crate();
    g_api->base(cpu);
}

int tindrel_mod_entry(const ModApi *api, ModRecord *mod)
{
    g_api = api;
    g_mod = mod;
    return api->override_addr(mod, 0x8001F798u, moby_draw_override) == 0 ? 0 : 1;
}
