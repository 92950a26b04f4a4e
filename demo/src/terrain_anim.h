/* The terrain stage's animation: a few sectors whose vertex words the stage rewrites every
   frame, listed in the game's two vertex-animation lists, and two animated LQ tiles, one
   whose record is rewritten to another tile's texels and CLUT every few frames and one that
   scrolls: its descriptor in the texture-animation list steps the phase by 4 a frame and its
   records follow the phase by whole texels, so no frame carries a sub-texel offset. */
#pragma once
#include "demo/src/terrain.h"

/* The stage's tiles with the two animated ones after them. */
#define TERRAIN_ANIM_SCROLL_TILE TERRAIN_TILES
#define TERRAIN_ANIM_SWAP_TILE (TERRAIN_TILES + 1)
#define TERRAIN_ANIM_TILES (TERRAIN_TILES + 2)
/* The animated sectors: the second to the fourth of the fifth row, ahead of the anim view. */
#define TERRAIN_ANIM_SECTORS 3
#define TERRAIN_ANIM_FIRST (4 * TERRAIN_GRID + 1)

/* After terrain_generate: the LQ table grown by the two animated tiles (at rest: the scroll
   tile at phase 0 shows tile 0's pattern, the swap tile tile 1's), the textured cells of
   tiles 0 and 1 moved to them, the animation records and the scroll tile's texels; the lists
   stay empty until terrain_anim_start. */
void terrain_anim_generate(void);
/* Fills the list heads; from then on terrain_anim_frame animates, counting from this frame. */
void terrain_anim_start(u32 frame);
/* One frame of the animation (before the terrain hook): nothing before terrain_anim_start. */
void terrain_anim_frame(u32 frame);

/* The height offset (world/16 units) of vertex (i, j) of an animated sector at a frame: 0 on
   the sector's edges, so its neighbours meet it. */
int terrain_anim_lift(int i, int j, u32 frame);
/* The V of the scroll tile's records at a phase word: the phase's whole texels. */
u32 terrain_anim_scroll_v(u32 phase);
