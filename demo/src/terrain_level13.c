/* The second terrain level's ground (src/terrain_level13.h). */
#include "demo/src/terrain_level13.h"

#define GROUND 150           /* the mean height, the sectors' centre height */

int terrain_level13_height(int x, int y)
{
    return GROUND + (icos(x * 3 / 128) * 32 >> 12) + (isin((x + y * 4) / 128) * 24 >> 12);
}

u32 terrain_level13_colour(u32 colour)
{
    return (colour >> 16 & 0xFF) | (colour & 0xFF00) | (colour & 0xFF) << 16;
}

/* A block of vertex words at the sector origin (ox, oy): z from level 13's ground. */
static void lift(u32 *verts, int count, int ox, int oy)
{
    for (int k = 0; k < count; k++) {
        const int x = (int)(verts[k] >> 21), y = (int)(verts[k] >> 10 & 0x7FF);
        verts[k] = (verts[k] & ~0x3FFu) | (u32)terrain_level13_height(ox + x, oy + y);
    }
}

static void recolour(u32 *colours, int count)
{
    for (int k = 0; k < count; k++)
        colours[k] = (colours[k] & 0xFF000000u) | terrain_level13_colour(colours[k] & 0xFFFFFF);
}

void terrain_level13_generate(void)
{
    const u32 *table = (const u32 *)g_terrain.sectors;
    for (u32 s = 0; s < g_terrain.count; s++) {
        u8 *h = (u8 *)table[s];
        u16 *half = (u16 *)h;
        const int ox = half[5], oy = half[4];
        half[3] = GROUND;
        u32 *lp = (u32 *)(h + 28), *hp = lp + h[23];
        lift(lp, h[16], ox, oy);
        recolour(lp + h[16], h[17]);
        lift(hp, h[20], ox, oy);
        recolour(hp + h[20], h[21]);
    }
}
