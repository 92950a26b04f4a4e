/* The level slots' identity and the levels' names, in the game's tables. A level's index is
   (id mod 10) + 6 x (id div 10) - 6; the free slot 65 is index 35, which no level of the disc
   uses. The slot routine 0x8005A470 answers the level whose code the current level runs: the
   level word itself, for the free slot too (it borrows a level's code, and the level entry
   asks which). The level-word routine 0x8001364C answers the current level's word of the
   per-level word table 0x8006EF9C: its HUD name's colour, 0x00RRGGBB. The portal-name routine
   0x8003C358 shows a level's name from the level-name table 0x8006F7F0: the demo's levels name
   themselves in their overlays, so the table names only a level the program has retitled. */
#include "demo/src/demo.h"

#define LEVEL_INDEXES 36
#define NAME_CHARS 39
#define YELLOW 0xFFFF00u

#define Y YELLOW
u32 g_level_words[LEVEL_INDEXES] __attribute__((section(".profile_8006EF9C"))) = {
    Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y,
    Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, 0};
#undef Y
/* One name pointer an index, and one more the game keeps after them. */
u32 g_level_names[LEVEL_INDEXES + 1] __attribute__((section(".profile_8006F7F0")));

static int s_named_index = -1;
static u32 s_named_at;

int level_index(u32 level)
{
    return level >= 10 && level <= 65 && level % 10 <= 5 ? (int)(level % 10 + 6 * (level / 10) - 6) : -1;
}

u32 level_slot_function(void) { return DEMO_LEVEL_WORD; }

u32 level_word_function(void)
{
    const int index = level_index(DEMO_LEVEL_WORD);
    return index < 0 ? 0 : g_level_words[index];
}

int portal_name_function(const LevelText *text, u32 at)
{
    if (!text || !text->index || *text->index >= LEVEL_INDEXES || !at)
        return 0;
    const u32 index = *text->index, name = g_level_names[index];
    if (!name)
        return 0;
    const char *from = (const char *)name;
    char shown[NAME_CHARS + 1];
    int n = 0;
    for (; n < NAME_CHARS && from[n]; n++)
        shown[n] = from[n];
    shown[n] = 0;
    if (s_named_index != (int)index || s_named_at != name) {
        s_named_index = (int)index;
        s_named_at = name;
        printf("demo: level index %u named \"%s\"\n", (unsigned)index, shown);
    }
    gfx_hud_text((int)(at & 0xFFFFu), (int)(at >> 16), shown, (u8)(text->colour >> 16),
                 (u8)(text->colour >> 8), (u8)text->colour);
    return 1;
}
