/* The second terrain level (level 13): the terrain stage's file made over into another
   ground at the same addresses, so the native side sees a level change with the same record
   layout: new heights on every sector and the colours' red and blue swapped. */
#pragma once
#include "demo/src/terrain.h"

/* After terrain_generate: every sector's LP and HP vertices lifted to level 13's ground, its
   centre height moved to the ground's mean and its LP colours and colour array A recoloured;
   colour array B (the sky's colour) stays. */
void terrain_level13_generate(void);

/* Level 13's ground height (world/16 units) at a point, and a colour made over. */
int terrain_level13_height(int x, int y);
u32 terrain_level13_colour(u32 colour);
