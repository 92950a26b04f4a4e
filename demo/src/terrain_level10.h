/* Level 10's floor in the terrain stage's formats: a square of 25 x 25 one-cell sectors at the
   terrain stage's file address, LP gouraud faces except a band across the middle of HP faces
   on one LQ tile with its 16 fog CLUT rows, drawn by the terrain hook 0x800258F0. Level 10's
   own coordinates (x right, y down, z ahead, as the level file has them) are laid into the
   game's world at L10_ORIGIN, L10_SCALE world units a level unit: the square is 800 level
   units a side, 300 below the origin, and LP sectors around it carry its edge colours out
   past the picture's sides and ahead to a far line. The scale keeps the cube, which is near the eye, many
   of the moby view's 4-unit steps away, so its floored view position costs no more than a
   pixel. */
#pragma once
#include "demo/src/terrain.h"

/* The game's world position (world units) of level 10's origin: its x axis is the game's -Y,
   its y axis (down) the game's -Z and its z axis the game's X. The game's Y lies far from 0,
   so the floor's sectors, whose origins are unsigned, reach far to the level's right. */
#define L10_SCALE 4
#define L10_ORIGIN_X 2048
#define L10_ORIGIN_Y 18432
#define L10_ORIGIN_Z 1712
#define L10_FLOOR_Y (300 * L10_SCALE)      /* the floor's depth below the origin, world units */
#define L10_FLOOR_HALF (400 * L10_SCALE)   /* its half side */
#define L10_FLOOR_CELLS 25   /* sectors a side, one cell each */
#define L10_HP_FIRST 11      /* the HP band: sector rows 11 to 13 along z */
#define L10_HP_LAST 13
/* The LP sectors around the square, after its own: cells that grow with the distance, the
   square's edge colours carried outwards. */
#define L10_FLOOR_OUTER 34

/* Lays the floor's file out, uploads its tile and points the terrain state at it. */
void terrain_level10_generate(void);

/* The camera for a camera turned by yaw and pitch (256ths of a turn) that looks at the origin
   from distance world units (the level file's distance times L10_SCALE), in the game's world,
   through the camera routine; both matrices the rotation the camera block then holds. Then the visibility bytes: a sector is visible when each of
   its corners lies at least 160 units in front of the camera and inside
   twice the screen,
   so the hook never projects a vertex the GTE cannot hold. */
void terrain_level10_camera(int yaw, int pitch, s32 distance);

/* The floor's colour at grid corner (i, j) of L10_FLOOR_CELLS + 1 a side: the gouraud floor's
   two triangles, 0x203020 at (0, 0), 0x406040 on the diagonal, 0x80C080 at the far corner. */
u32 terrain_level10_colour(int i, int j);
